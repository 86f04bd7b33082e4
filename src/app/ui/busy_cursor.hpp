#pragma once
// The wait cursor over the whole program while a BusyCursor lives, for work that holds the event loop
// for a noticeable time: a refresh of a large journal, an export, the local website. Scopes nest; each
// one restores what it replaced. Nothing may ask the user anything while one lives: a box under a wait
// cursor looks as if it could not be answered yet, so a busy scope ends before any box opens.
#include <QGuiApplication>

namespace kelmora::ui {

class BusyCursor {
 public:
  BusyCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
  ~BusyCursor() { QGuiApplication::restoreOverrideCursor(); }
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;
};

}  // namespace kelmora::ui
