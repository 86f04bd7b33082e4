#pragma once
// The one scripted Dialogs of the app tests: it answers from queues and records every box, question,
// file dialog and opened URL or folder in the order they were asked for.
#include <QGuiApplication>
#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/dialogs/dialogs.hpp"
#include "core/error.hpp"

namespace kelmora::testing {

struct ShownDialog {
  // "question", "info", "warning", "error", "open" (one file), "open-files" (several), "save",
  // "folder-pick" (a folder chosen), "url", "folder" (a folder opened)
  QString kind;
  QWidget* owner = nullptr;
  QString title;
  QString text;  // the message, the URL, or the folder
  QList<app::FileFilter> filters;
  QString default_suffix;          // of a save dialog
  QString initial_name;            // of a save dialog
  bool under_wait_cursor = false;  // the program showed a wait cursor when it was asked for
};

class ScriptedDialogs : public app::Dialogs {
 public:
  std::deque<bool> answers;            // for ask_yes_no, in order; "no" when exhausted
  std::deque<QString> files;           // for open_file_name and save_file_name; cancelled when exhausted
  std::deque<QStringList> file_lists;  // for open_file_names; cancelled when exhausted
  std::deque<QString> folders;         // for existing_folder; cancelled when exhausted
  bool openers_fail = false;           // open_url and open_folder throw kelmora::Error("kein Browser")
  QString clipboard;
  std::vector<ShownDialog> shown;

  void information(QWidget* owner, const QString& title, const QString& text) override {
    record("info", owner, title, text);
  }
  void warning(QWidget* owner, const QString& title, const QString& text) override {
    record("warning", owner, title, text);
  }
  void error(QWidget* owner, const QString& title, const QString& text) override {
    record("error", owner, title, text);
  }
  bool ask_yes_no(QWidget* owner, const QString& title, const QString& text) override {
    record("question", owner, title, text);
    if (answers.empty()) return false;
    const bool answer = answers.front();
    answers.pop_front();
    return answer;
  }
  QString open_file_name(QWidget* owner, const QString& title,
                         const QList<app::FileFilter>& filters) override {
    record("open", owner, title).filters = filters;
    return next(files);
  }
  QStringList open_file_names(QWidget* owner, const QString& title,
                              const QList<app::FileFilter>& filters) override {
    record("open-files", owner, title).filters = filters;
    return next(file_lists);
  }
  QString save_file_name(QWidget* owner, const app::SaveDialogRequest& request) override {
    ShownDialog& entry = record("save", owner, request.title);
    entry.filters = request.filters;
    entry.default_suffix = request.default_suffix;
    entry.initial_name = request.initial_name;
    return next(files);
  }
  QString existing_folder(QWidget* owner, const QString& title) override {
    record("folder-pick", owner, title);
    return next(folders);
  }
  void set_clipboard_text(const QString& text) override { clipboard = text; }
  void open_url(const QString& url) override {
    record("url", nullptr, {}, url);
    if (openers_fail) throw Error("kein Browser");
  }
  void open_folder(const std::filesystem::path& folder) override {
    record("folder", nullptr, {}, QString::fromStdU16String(folder.u16string()));
    if (openers_fail) throw Error("kein Browser");
  }

  std::vector<ShownDialog> of_kind(const QString& kind) const {
    std::vector<ShownDialog> out;
    for (const auto& d : shown)
      if (d.kind == kind) out.push_back(d);
    return out;
  }

  // What was shown as UTF-8 lines, all or those of one kind: "info|title|text" for the boxes and
  // questions, "save|title", "open|title" and "folder-pick|title" for the file dialogs, "url|<url>" and
  // "folder|<path>".
  std::vector<std::string> lines(std::string_view kind = {}) const {
    std::vector<std::string> out;
    for (const auto& d : shown) {
      const std::string k = d.kind.toStdString();
      if (!kind.empty() && k != kind) continue;
      if (k == "url" || k == "folder")
        out.push_back(k + "|" + d.text.toStdString());
      else if (k == "open" || k == "open-files" || k == "save" || k == "folder-pick")
        out.push_back(k + "|" + d.title.toStdString());
      else
        out.push_back(k + "|" + d.title.toStdString() + "|" + d.text.toStdString());
    }
    return out;
  }

 private:
  ShownDialog& record(const char* kind, QWidget* owner, const QString& title, const QString& text = {}) {
    ShownDialog& entry = shown.emplace_back();
    entry.kind = QString::fromLatin1(kind);
    entry.owner = owner;
    entry.title = title;
    entry.text = text;
    entry.under_wait_cursor = QGuiApplication::overrideCursor() != nullptr;
    return entry;
  }

  template <typename T>
  static T next(std::deque<T>& queue) {
    if (queue.empty()) return {};
    T answer = std::move(queue.front());
    queue.pop_front();
    return answer;
  }
};

}  // namespace kelmora::testing
