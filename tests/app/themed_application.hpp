#pragma once
// The one QApplication of a widget test program, themed like Kelmora itself. It is created on first use
// and lives until the program ends, as a real program's would.
#include <QApplication>

#include "app/ui/theme.hpp"

namespace kelmora::testing {

inline QApplication& themed_application() {
  static int argc = 1;
  static char name[] = "kelmora-test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return existing;
    auto* created = new QApplication(argc, argv);
    ui::apply_theme(*created);
    return created;
  }();
  return *app;
}

}  // namespace kelmora::testing
