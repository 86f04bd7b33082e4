#pragma once
// What the set-up dialogs need from the main window: its window, the source root, its current records
// and capture status, its commands for folders and help, the quota plan's settings file, and the
// dialogs to ask through.
#include <QPointer>
#include <filesystem>
#include <functional>

#include "app/dialogs/dialogs.hpp"
#include "journal/record.hpp"
#include "wrapper/capture_status.hpp"

class QWidget;

namespace kelmora::app {

struct DialogContext {
  // The main window: parent of every dialog window and owner when no other one is given.
  QPointer<QWidget> main_window;
  std::filesystem::path source_root;
  // The records of the last refresh (read when the wrapper status is determined).
  std::function<const RecordList&()> records;
  // Replaces the main window's capture status after an installation.
  std::function<void(wrapper::CaptureStatus)> set_capture_status;
  // The main window's commands "open folder" (shows the folder in the file browser) and "open help".
  // Without a folder command the folder goes straight to Dialogs::open_folder.
  std::function<void(const std::filesystem::path&)> open_folder;
  std::function<void()> open_help;
  // Copies the shipped wrapper files and returns the installed script; empty uses
  // wrapper::install_wrapper_files().
  std::function<std::filesystem::path()> install_wrapper_files;
  // Kelmora's own settings file that holds the quota plan (azure/quota.hpp); empty means
  // azure::default_settings_file().
  std::filesystem::path quota_settings_file;
  // Told after the Azure dialog saved another plan, so that the main window measures anew.
  std::function<void()> plan_changed;
  // Message boxes, file dialogs, URLs and folders; never null.
  Dialogs* dialogs = &desktop_dialogs();

  const RecordList& current_records() const;
  // quota_settings_file, or the default one.
  std::filesystem::path settings_file() const;
};

}  // namespace kelmora::app
