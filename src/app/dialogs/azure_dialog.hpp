#pragma once
// The Azure configuration dialog and the start-up prompt that offers it. Only the regional endpoint, the
// code-signing account name and the certificate profile name are ever asked for or stored in the
// metadata file; the account's signing plan ("Kein Tarif", "Basic", "Premium" or "Eigenes Kontingent"
// with a number of signatures a month) goes into Kelmora's own settings file (azure/quota.hpp), never
// into the metadata file, which SignTool reads.
//
// Saving: the plan is checked first (a custom quota must be a whole number within the bound of
// azure/quota.hpp; otherwise an error box and nothing is written), then the metadata file is written
// and then the plan, when it differs from the saved one. With all three identifier fields empty only
// the plan is saved: a signing pipeline elsewhere needs no metadata file on this computer.
#include <QDialog>
#include <QString>
#include <optional>

#include "app/dialogs/dialog_context.hpp"
#include "azure/quota.hpp"

class QComboBox;
class QLabel;
class QLineEdit;

namespace kelmora::app {

inline constexpr const char* AZURE_DIALOG_TITLE = "Azure-Konfiguration · Kelmora";

// Once per program run (`azure_prompt_shown` is the main window's flag): when no readable metadata file
// exists, asks whether to set it up now and opens the configuration dialog on yes. The main window
// calls this from a one-shot timer 600 ms after its first refresh.
void prompt_for_azure_profile_if_missing(const DialogContext& context, bool& azure_prompt_shown);

// Runs the modal configuration dialog (owned by `owner`, or by the main window when null) in a nested
// event loop, so timers keep running. Returns true when the profile was saved.
bool show_azure_configuration(const DialogContext& context, QWidget* owner = nullptr);

// The dialog itself; show_azure_configuration() runs it.
class AzureConfigDialog : public QDialog {
  Q_OBJECT
 public:
  AzureConfigDialog(const DialogContext& context, QWidget* owner);

  // "Vorhandene JSON auswählen": fills the fields from a chosen metadata file (nothing is written).
  void select_json();
  // "Speichern": validates and writes the user's metadata file and the plan, then closes the dialog.
  void save();
  // True once the metadata file or the plan was written.
  bool saved() const { return saved_; }

  QComboBox* endpoint_field() const { return endpoint_; }
  QLineEdit* account_field() const { return account_; }
  QLineEdit* profile_field() const { return profile_; }
  QLabel* source_line() const { return source_; }
  // The plan's choices in the order "Kein Tarif", "Basic", "Premium", "Eigenes Kontingent"; the number
  // field is enabled only for the last.
  QComboBox* plan_field() const { return plan_; }
  QLineEdit* custom_quota_field() const { return custom_quota_; }

  // The plan as chosen; nullopt for "Kein Tarif". Throws azure::QuotaPlanError for a custom quota
  // that is not a whole number within the bound.
  std::optional<azure::QuotaPlan> chosen_plan() const;

 private:
  DialogContext context_;
  QComboBox* endpoint_ = nullptr;
  QLineEdit* account_ = nullptr;
  QLineEdit* profile_ = nullptr;
  QLabel* source_ = nullptr;
  QComboBox* plan_ = nullptr;
  QLineEdit* custom_quota_ = nullptr;
  std::optional<azure::QuotaPlan> saved_plan_;
  bool saved_ = false;
};

}  // namespace kelmora::app
