#pragma once
// A dialog provider with scripted answers that records every box and dialog it was asked to show.
#include <QList>
#include <QString>
#include <QWidget>
#include <deque>
#include <vector>

#include "app/dialogs/dialog_provider.hpp"

namespace kelmora::testing {

struct ShownBox {
  QString kind;  // "question", "info", "error", "open", "save", "url"
  QWidget* owner = nullptr;
  QString title;
  QString text;  // the message, the default suffix of a save dialog, or the URL
  QList<app::FileFilter> filters;
};

class ScriptedDialogs : public app::DialogProvider {
 public:
  std::deque<bool> answers;   // for ask_yes_no, in order; "no" when exhausted
  std::deque<QString> files;  // for open/save dialogs; cancelled when exhausted
  bool url_result = true;
  std::vector<ShownBox> shown;

  bool ask_yes_no(QWidget* owner, const QString& title, const QString& text) override {
    shown.push_back({QStringLiteral("question"), owner, title, text, {}});
    if (answers.empty()) return false;
    const bool answer = answers.front();
    answers.pop_front();
    return answer;
  }
  void show_info(QWidget* owner, const QString& title, const QString& text) override {
    shown.push_back({QStringLiteral("info"), owner, title, text, {}});
  }
  void show_error(QWidget* owner, const QString& title, const QString& text) override {
    shown.push_back({QStringLiteral("error"), owner, title, text, {}});
  }
  QString open_file_name(QWidget* owner, const QString& title,
                         const QList<app::FileFilter>& filters) override {
    shown.push_back({QStringLiteral("open"), owner, title, {}, filters});
    return next_file();
  }
  QString save_file_name(QWidget* owner, const QString& title, const QString& default_suffix,
                         const QList<app::FileFilter>& filters) override {
    shown.push_back({QStringLiteral("save"), owner, title, default_suffix, filters});
    return next_file();
  }
  bool open_url(const QString& url, QString& error) override {
    shown.push_back({QStringLiteral("url"), nullptr, {}, url, {}});
    if (!url_result) error = QStringLiteral("kein Browser");
    return url_result;
  }

  std::vector<ShownBox> of_kind(const QString& kind) const {
    std::vector<ShownBox> out;
    for (const auto& box : shown)
      if (box.kind == kind) out.push_back(box);
    return out;
  }

 private:
  QString next_file() {
    if (files.empty()) return {};
    QString file = files.front();
    files.pop_front();
    return file;
  }
};

}  // namespace kelmora::testing
