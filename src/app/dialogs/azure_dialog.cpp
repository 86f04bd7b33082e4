/*
 * Builds the form for the Azure signing metadata and the quota plan, and writes both when the user
 * saves. The constructor fills the fields from the detected profile and the settings file and
 * keeps the loaded plan in saved_plan_ as the baseline for later comparison. select_json() only
 * refills fields, while save() checks the plan, writes the profile, then writes the plan if it
 * differs from the baseline. saved_ records that something was written, and
 * show_azure_configuration() returns it after the modal loop. The start-up prompt leads into the
 * same dialog.
 */
#include "app/dialogs/azure_dialog.hpp"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <algorithm>
#include <exception>

#include "app/dialogs/dialog_parts.hpp"
#include "app/ui/text.hpp"
#include "app/ui/theme.hpp"
#include "app/ui/tooltip.hpp"
#include "azure/cost_estimate.hpp"
#include "azure/profile.hpp"
#include "azure/quota.hpp"
#include "core/unicode.hpp"
#include "platform/platform.hpp"

namespace kelmora::app {
namespace {

const QString ERROR_TITLE = QStringLiteral("Azure-Konfiguration");

using ui::qs;

// A field cell: 12 px left, 8 px right, 7 px above and below.
QWidget* field_cell(QWidget* field, QWidget* parent) {
  auto* cell = new QWidget(parent);
  auto* layout = new QHBoxLayout(cell);
  layout->setContentsMargins(12, 7, 8, 7);
  // addWidget() makes the cell the parent of the field, so a field created with the dialog as its
  // parent moves into the cell and is destroyed with it.
  layout->addWidget(field);
  return cell;
}

// The plan choices, in the order of the combo box.
enum PlanChoice { NO_PLAN = 0, BASIC = 1, PREMIUM = 2, CUSTOM = 3 };

// Turns a stored plan into its combo box index, the reverse of the switch in chosen_plan(). The
// enum, the order of the addItem() calls and both switches must change together, or a saved plan
// shows up as a different one.
int choice_of(const std::optional<azure::QuotaPlan>& plan) {
  if (!plan) return NO_PLAN;
  switch (plan->kind) {
    case azure::PlanKind::Basic:
      return BASIC;
    case azure::PlanKind::Premium:
      return PREMIUM;
    case azure::PlanKind::Custom:
      break;
  }
  return CUSTOM;
}

// Only a custom plan gets its number appended, because its label alone does not tell how many
// signatures it covers.
QString plan_text(const std::optional<azure::QuotaPlan>& plan) {
  if (!plan) return qs(azure::NO_PLAN_LABEL_DE);
  QString text = qs(azure::plan_label_de(plan->kind));
  if (plan->kind == azure::PlanKind::Custom)
    text += QStringLiteral(" (") + qs(azure::count_text_de(plan->signatures)) +
            QStringLiteral(" Signaturen im Monat)");
  return text;
}

// Regions and endpoints are matched by position, so both arrays must keep the same order. Without
// a "weu" entry the result is empty and the tooltip ends after "Beispiel: ".
QString weu_endpoint() {
  for (std::size_t i = 0; i < azure::AZURE_REGIONS.size(); ++i)
    if (azure::AZURE_REGIONS[i] == "weu") return QString::fromStdString(azure::AZURE_ENDPOINTS[i]);
  return {};
}

}  // namespace

AzureConfigDialog::AzureConfigDialog(const DialogContext& context, QWidget* owner)
    : QDialog(owner), context_(context) {
  setWindowTitle(QString::fromUtf8(AZURE_DIALOG_TITLE));
  resize(790, 610);
  setMinimumSize(700, 560);
  setSizeGripEnabled(true);

  const azure::AzureProfileStatus status = azure::detect_azure_profile(context_.source_root);

  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(18, 18, 18, 18);
  // No grid spacing: the gaps come from the cell margins of field_cell() and the style sheets of
  // the text labels.
  grid->setHorizontalSpacing(0);
  grid->setVerticalSpacing(0);
  grid->setColumnStretch(1, 1);

  auto* heading = new QLabel(QStringLiteral("Azure Artifact Signing lokal einrichten"), this);
  ui::set_style(heading, ui::Style::Plain);
  heading->setFont(ui::app_font(16, true));
  grid->addWidget(heading, 0, 0, 1, 2, Qt::AlignLeft);

  auto* explanation = text_label(
      QStringLiteral(
          "Gespeichert werden ausschließlich der regionale Endpoint, der Code-Signing-Kontoname und der "
          "Zertifikatsprofilname. Kennwörter, Tokens, Client-Secrets und einmalige Azure-Anmeldecodes "
          "werden weder abgefragt noch gespeichert. Die lokale oder öffentliche Webseite erhält diese "
          "Werte ebenfalls nicht."),
      740, this, vertical_margins(8, 14));
  grid->addWidget(explanation, 1, 0, 1, 2);

  // Kept as a member because select_json() replaces the text once another file has been chosen.
  source_ =
      text_label(status.readable ? QStringLiteral("Aktuelle Quelle: ") + QString::fromStdString(status.path)
                                 : QStringLiteral("Keine lesbare Konfiguration gefunden"),
                 740, this, QStringLiteral("margin-bottom: 12px;"));
  grid->addWidget(source_, 2, 0, 1, 2);

  endpoint_ = new QComboBox(this);
  endpoint_->setEditable(true);
  // Text typed by the user stays in the edit field and is not added to the list of known endpoints
  // when Enter is pressed.
  endpoint_->setInsertPolicy(QComboBox::NoInsert);
  for (const auto& endpoint : azure::AZURE_ENDPOINTS) endpoint_->addItem(QString::fromStdString(endpoint));
  // Room for 58 characters at the start size; the field may shrink with the window.
  endpoint_->setMinimumContentsLength(24);
  account_ = new QLineEdit(this);
  profile_ = new QLineEdit(this);
  // Width for about 61 average characters, capped at 480 px so that a wide font does not force a
  // wide window: at 7 px a character this gives 427, at 8 px it would be 488 and becomes 480.
  const int entry_width = account_->fontMetrics().averageCharWidth() * 61;
  account_->setMinimumWidth(std::min(entry_width, 480));
  profile_->setMinimumWidth(std::min(entry_width, 480));
  if (status.readable && status.profile) {
    endpoint_->setEditText(QString::fromStdString(status.profile->Endpoint));
    account_->setText(QString::fromStdString(status.profile->CodeSigningAccountName));
    profile_->setText(QString::fromStdString(status.profile->CertificateProfileName));
  } else {
    // The first addItem() made the first endpoint current, and its text would stand in the field.
    // Clearing it keeps a region from being saved that nobody chose, and lets save() see all three
    // fields as empty.
    endpoint_->setEditText(QString());
  }
  new ui::Tooltip(endpoint_, QStringLiteral("Beispiel: ") + weu_endpoint());
  new ui::Tooltip(account_, QStringLiteral("Name des Artifact-Signing-Kontos im Azure-Portal"));
  new ui::Tooltip(profile_, QStringLiteral("Name des Certificate Profile im Artifact-Signing-Konto"));

  // The plan lives in Kelmora's own settings file; an unreadable file shows as no plan.
  saved_plan_ = azure::load_quota_plan(context_.settings_file());
  plan_ = new QComboBox(this);
  plan_->setObjectName(QStringLiteral("plan_field"));
  plan_->addItem(qs(azure::NO_PLAN_LABEL_DE));
  for (const auto kind : {azure::PlanKind::Basic, azure::PlanKind::Premium, azure::PlanKind::Custom})
    plan_->addItem(qs(azure::plan_label_de(kind)));
  custom_quota_ = new QLineEdit(this);
  custom_quota_->setObjectName(QStringLiteral("custom_quota_field"));
  custom_quota_->setPlaceholderText(QStringLiteral("Signaturen im Monat"));
  // Room for the placeholder; a quota has at most nine digits.
  custom_quota_->setMinimumWidth(
      custom_quota_->fontMetrics().horizontalAdvance(custom_quota_->placeholderText()) + 24);
  // Set before the signal is connected, so opening the dialog on a custom plan does not pull the
  // focus into the number field. The enabled state is therefore set by hand once, below.
  plan_->setCurrentIndex(choice_of(saved_plan_));
  if (saved_plan_ && saved_plan_->kind == azure::PlanKind::Custom)
    custom_quota_->setText(QString::number(saved_plan_->signatures));
  custom_quota_->setEnabled(plan_->currentIndex() == CUSTOM);
  connect(plan_, &QComboBox::currentIndexChanged, this, [this](int index) {
    // Switching away only disables the field and keeps its number, so returning to the custom plan
    // brings the number back. chosen_plan() ignores the text meanwhile.
    custom_quota_->setEnabled(index == CUSTOM);
    if (index == CUSTOM) custom_quota_->setFocus();
  });
  new ui::Tooltip(plan_, qs(azure::quota_prices_de()));
  new ui::Tooltip(custom_quota_, qs(azure::custom_quota_rule_de()));
  auto* plan_box = new QWidget(this);
  auto* plan_layout = new QHBoxLayout(plan_box);
  plan_layout->setContentsMargins(0, 0, 0, 0);
  plan_layout->setSpacing(8);
  plan_layout->addWidget(plan_);
  plan_layout->addWidget(custom_quota_);
  plan_layout->addStretch(1);

  const std::pair<const char*, QWidget*> rows[] = {{"Regionaler Endpoint", endpoint_},
                                                   {"Code-Signing-Kontoname", account_},
                                                   {"Zertifikatsprofil", profile_},
                                                   {"Signaturtarif", plan_box}};
  // Rows 0 to 2 hold the heading, the explanation and the source line. The four fields take rows 3
  // to 6, and the fixed rows 7 to 10 below must move if a field is added.
  int row = 3;
  for (const auto& [caption, field] : rows) {
    auto* label = new QLabel(QString::fromUtf8(caption), this);
    ui::set_style(label, ui::Style::Plain);
    label->setContentsMargins(0, 7, 0, 7);
    grid->addWidget(label, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
    grid->addWidget(field_cell(field, this), row, 1);
    ++row;
  }

  auto* plan_note = text_label(
      QStringLiteral("Der Tarif wird in Kelmoras eigener Einstellungsdatei gespeichert, nie in der "
                     "Metadatendatei; ohne Tarif zeigt Kelmora nur die Anzahl der Signaturen. ") +
          qs(azure::QUOTA_SCOPE_NOTE_DE),
      740, this, vertical_margins(4, 0));
  grid->addWidget(plan_note, 7, 0, 1, 2);

  auto* prerequisites = text_label(
      QStringLiteral(
          "Voraussetzungen: Artifact-Signing-Konto und Zertifikatsprofil im Azure-Portal, Rolle "
          "\"Artifact Signing Certificate Profile Signer\", Windows SignTool, .NET 8 Runtime und die "
          "Artifact Signing Client Tools. Melden Sie sich separat mit \"az login\" an. Falls Azure einen "
          "einmaligen Gerätecode anzeigt, wird dieser ausschließlich im Microsoft-Browserdialog "
          "eingegeben und niemals in Kelmora."),
      740, this, vertical_margins(14, 12));
  grid->addWidget(prerequisites, 8, 0, 1, 2);

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 12, 0, 0);
  buttons->setSpacing(8);
  auto* choose = new QPushButton(QStringLiteral("Vorhandene JSON auswählen"), this);
  auto* guide = new QPushButton(QStringLiteral("Microsoft-Anleitung"), this);
  auto* login = new QPushButton(QStringLiteral("Azure-Anmeldung"), this);
  auto* cancel = new QPushButton(QStringLiteral("Abbrechen"), this);
  auto* save_button = new QPushButton(QStringLiteral("Speichern"), this);
  // Push buttons in a QDialog are auto-default, so Enter in a text field would otherwise press one
  // of them, such as the file chooser.
  for (auto* b : {choose, guide, login, cancel, save_button}) b->setAutoDefault(false);
  buttons->addWidget(choose);
  buttons->addWidget(guide);
  buttons->addWidget(login);
  buttons->addStretch(1);
  buttons->addWidget(cancel);
  buttons->addWidget(save_button);
  grid->addLayout(buttons, 9, 0, 1, 2);
  // The empty row 10 takes the surplus height, so the rows above stay together when the window
  // grows.
  grid->setRowStretch(10, 1);

  // Where the system font is wider than the one the sizes were chosen for, grow rather than clip.
  const QSize needed = grid->minimumSize();
  setMinimumSize(std::max(700, needed.width()), std::max(560, needed.height()));
  resize(std::max(790, needed.width()), std::max(610, needed.height()));

  connect(choose, &QPushButton::clicked, this, [this] { select_json(); });
  connect(guide, &QPushButton::clicked, this, [this] { open_link(context_, qs(azure::AZURE_SETUP_URL)); });
  connect(login, &QPushButton::clicked, this, [this] { open_link(context_, qs(azure::AZURE_LOGIN_URL)); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(save_button, &QPushButton::clicked, this, [this] { save(); });
}

void AzureConfigDialog::select_json() {
  const QString path =
      context_.dialogs->open_file_name(this, QStringLiteral("Azure-Metadatendatei auswählen"),
                                       {{QStringLiteral("JSON-Datei"), QStringLiteral("*.json")},
                                        {QStringLiteral("Alle Dateien"), QStringLiteral("*")}});
  if (path.isEmpty()) return;
  try {
    // Read completely before a field is touched: if this throws, the fields and the source line
    // keep their previous contents.
    const azure::AzureProfile profile = azure::read_profile_file(ui::path_of(path));
    endpoint_->setEditText(QString::fromStdString(profile.Endpoint));
    account_->setText(QString::fromStdString(profile.CodeSigningAccountName));
    profile_->setText(QString::fromStdString(profile.CertificateProfileName));
    source_->setText(QStringLiteral("Ausgewählt: ") + path +
                     QStringLiteral(" (beim Speichern werden nur drei nicht geheime Felder übernommen)"));
  } catch (const std::exception& e) {
    context_.dialogs->error(this, ERROR_TITLE, QString::fromUtf8(e.what()));
  }
}

// Reads the fields anew on each call and stores nothing. Only the custom branch looks at the
// number field, so leftover text there cannot make another choice fail.
std::optional<azure::QuotaPlan> AzureConfigDialog::chosen_plan() const {
  switch (plan_->currentIndex()) {
    case BASIC:
      return azure::basic_plan();
    case PREMIUM:
      return azure::premium_plan();
    case CUSTOM:
      return azure::parse_custom_quota(custom_quota_->text().toStdString());
    default:
      return std::nullopt;
  }
}

// Each failure shows a box and returns with the dialog still open and the entries intact, so the
// user can correct them and save again.
void AzureConfigDialog::save() {
  std::optional<azure::QuotaPlan> plan;
  try {
    // Comes before any write, so an invalid quota leaves both files as they were.
    plan = chosen_plan();
  } catch (const std::exception& e) {
    context_.dialogs->error(this, ERROR_TITLE, QString::fromUtf8(e.what()));
    custom_quota_->setFocus();
    return;
  }
  const std::string endpoint = endpoint_->currentText().toStdString();
  const std::string account = account_->text().toStdString();
  const std::string profile = profile_->text().toStdString();
  // Must be worked out before saved_plan_ is updated below. Going from no plan to Basic with three
  // blank fields saves just the plan; if the account field holds text, the profile is written
  // first and must pass its own check.
  const bool plan_differs = plan != saved_plan_;
  // Empty identifiers with an unchanged plan still go to the profile's check, which names what is missing.
  const bool plan_only = plan_differs && text::trim(endpoint).empty() && text::trim(account).empty() &&
                         text::trim(profile).empty();
  std::filesystem::path written;
  if (!plan_only) {
    try {
      // A failure here also leaves the plan unsaved, because the plan is written only after this
      // step.
      written = azure::save_user_profile(endpoint, account, profile);
    } catch (const std::exception& e) {
      context_.dialogs->error(this, ERROR_TITLE, QString::fromUtf8(e.what()));
      return;
    }
    // Set right away rather than at the end: if writing the plan then fails and the user cancels,
    // the caller still learns that the metadata file was written.
    saved_ = true;
  }
  const std::filesystem::path settings = context_.settings_file();
  if (plan_differs) {
    try {
      azure::save_quota_plan(plan, settings);
    } catch (const std::exception& e) {
      context_.dialogs->error(
          this, ERROR_TITLE,
          QStringLiteral("Der Tarif konnte nicht gespeichert werden:\n\n") + QString::fromUtf8(e.what()));
      return;
    }
    // The baseline follows the file, and is updated before the callback runs.
    saved_plan_ = plan;
    saved_ = true;
    // The callback is optional, and calling an empty std::function would throw. It runs only after
    // a successful write, so a listener that reloads the settings finds the new plan.
    if (context_.plan_changed) context_.plan_changed();
  }
  const QString plan_paragraph = QStringLiteral("Tarif: ") + plan_text(plan) +
                                 QStringLiteral(", gespeichert in Kelmoras Einstellungsdatei:\n") +
                                 ui::qpath(settings);
  QString text;
  if (plan_only) {
    text = plan_paragraph + QStringLiteral(
                                "\n\nEine Metadatendatei wurde nicht geschrieben, weil Endpoint, "
                                "Code-Signing-Kontoname und Zertifikatsprofil leer sind.");
  } else {
    text = QStringLiteral("Die bereinigte lokale Metadatendatei wurde gespeichert unter:\n\n") +
           ui::qpath(written) +
           QStringLiteral("\n\nSie enthält keine Kennwörter, Tokens oder Client-Secrets.");
    if (plan_differs) text += QStringLiteral("\n\n") + plan_paragraph;
  }
  // The confirmation is shown before accept(), while the dialog is still open as its owner.
  context_.dialogs->information(this, QStringLiteral("Azure-Konfiguration gespeichert"), text);
  accept();
}

bool show_azure_configuration(const DialogContext& context, QWidget* owner) {
  QWidget* parent = owner != nullptr ? owner : context.main_window.data();
  // A QPointer becomes null when the dialog is destroyed, which a plain pointer would not reveal
  // after the nested event loop.
  QPointer<AzureConfigDialog> dialog = new AzureConfigDialog(context, parent);
  dialog->setWindowModality(Qt::ApplicationModal);
  // The result of exec() is ignored on purpose: saved() can be true even when the dialog was
  // closed with "Abbrechen", after a save that wrote only the metadata file.
  dialog->exec();
  // The owner may have gone while the dialog ran (it then took the dialog with it).
  if (!dialog) return false;
  // Read before the delete. Without the delete, each closed dialog would stay alive as a child of
  // its parent until that is destroyed.
  const bool saved = dialog->saved();
  delete dialog.data();
  return saved;
}

void prompt_for_azure_profile_if_missing(const DialogContext& context, bool& azure_prompt_shown) {
  if (azure_prompt_shown) return;
  // Set before the question opens, because its event loop can let this function be called again.
  // It also stays set when a readable file exists or the user declines, so neither case leads to a
  // later question.
  azure_prompt_shown = true;
  if (azure::detect_azure_profile(context.source_root).readable) return;
  const bool yes = context.dialogs->ask_yes_no(
      context.main_window, QStringLiteral("Azure-Konfiguration nicht lesbar"),
      QStringLiteral(
          "Kelmora konnte keine lesbare Azure-Artifact-Signing-Konfiguration finden.\n\n"
          "Die App und das Journal funktionieren trotzdem. Zum Signieren mit dem lokalen Wrapper werden "
          "jedoch Endpoint, Code-Signing-Kontoname und Zertifikatsprofil benötigt.\n\n"
          "Möchten Sie diese Angaben jetzt lokal einrichten?"));
  if (yes) show_azure_configuration(context);
}

}  // namespace kelmora::app
