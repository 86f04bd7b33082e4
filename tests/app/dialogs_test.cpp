// The Azure configuration dialog, its start-up prompt and the wrapper-support assistant, with message
// boxes and file dialogs answered by a script.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include "app/scripted_dialogs.hpp"
#include "app/themed_application.hpp"

#include "app/dialogs/azure_dialog.hpp"
#include "app/dialogs/wrapper_dialog.hpp"
#include "app/ui/theme.hpp"
#include "app/ui/tooltip.hpp"
#include "azure/profile.hpp"
#include "azure/quota.hpp"
#include "kelmora/build_settings.hpp"
#include "platform/platform.hpp"
#include "support/test_support.hpp"
#include "wrapper/capture_status.hpp"

namespace kelmora::app {
namespace {

namespace fs = std::filesystem;
using kelmora::testing::ScopedEnv;
using kelmora::testing::TempDir;
using kelmora::testing::write_bytes;

// Qt reads QT_QPA_PLATFORM while the application object is being constructed, so the variable has
// to be set before themed_application() is called. The fixture comes through here twice per test,
// first from app_ready and again from SetUp.
QApplication& application() {
  qputenv("QT_QPA_PLATFORM", "offscreen");  // widget tests never need a display
  return kelmora::testing::themed_application();
}

// The two raw literals are joined into one JSON object with all three identifiers. Several tests
// compare dialog fields with these exact values, so a change here has to be carried into their
// expectations.
constexpr const char* VALID_PROFILE =
    R"({"Endpoint": "https://weu.codesigning.azure.net", "CodeSigningAccountName": "kelmora-konto",)"
    R"( "CertificateProfileName": "release-profil"})";

// Searches the whole object tree below `parent` and compares the complete caption, so a partial
// text finds nothing and yields nullptr. Callers click the result directly; when a caption changes
// in a dialog, the text passed here has to change with it.
QPushButton* button(QWidget* parent, const QString& text) {
  for (auto* b : parent->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// The order is that of the object tree, not of the positions on screen. Tests compare the complete
// list or its first entry, so adding a button or creating the buttons in another order changes the
// result.
QStringList button_texts(QWidget* parent) {
  QStringList out;
  for (auto* b : parent->findChildren<QPushButton*>()) out << b->text();
  return out;
}

// Collects labels at every depth, whether visible or not. Tests therefore look for one text in the
// list, or join the list and search for a substring, instead of relying on a label's position.
QStringList label_texts(QWidget* parent) {
  QStringList out;
  for (auto* l : parent->findChildren<QLabel*>()) out << l->text();
  return out;
}

// Tooltips are found as ui::Tooltip objects parented to the widget, not through
// QWidget::toolTip(). The first one found supplies the text; a null string means the widget has
// none.
QString tooltip_of(QWidget* w) {
  for (auto* t : w->findChildren<ui::Tooltip*>()) return t->text();
  for (auto* t : w->children())
    if (auto* tip = qobject_cast<ui::Tooltip*>(t)) return tip->text();
  return {};
}

// Keeps a picture of a dialog in the test's scratch folder for a look by eye.
void keep_picture(QWidget* w, const char* name) {
  // Without KELMORA_TEST_SCRATCH in the environment nothing is drawn or written, so the pictures
  // are optional and no expectation depends on them.
  const char* scratch = std::getenv("KELMORA_TEST_SCRATCH");
  if (scratch == nullptr) return;
  const fs::path folder = fs::path(scratch) / "screenshots";
  fs::create_directories(folder);
  w->grab().save(QString::fromStdString((folder / name).string()));
}

// Runs `step` on the modal dialog once it is open.
void when_modal_opens(std::function<void(AzureConfigDialog*)> step) {
  // The zero-delay timer is queued before the test makes its blocking call and fires once the
  // dialog's own event loop runs. `step` is captured by copy because this function has returned by
  // then, while the locals that `step` refers to must still exist. The step also has to close the
  // dialog, otherwise the blocking call does not return.
  QTimer::singleShot(0, [step] {
    auto* dialog = qobject_cast<AzureConfigDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr) {
      ADD_FAILURE() << "no modal Azure dialog";
      return;
    }
    step(dialog);
  });
}

// Gives each test fresh folders, a redirected environment and a DialogContext whose callbacks
// record what the dialogs ask for. Tests write files into `source` or `outside`, queue replies in
// `dialogs.answers` and `dialogs.files`, run a dialog, and then read `dialogs.shown`,
// `new_status`, `opened_folders` and `help_opened`.
class DialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    application();
    main_window.setWindowTitle("Kelmora");
    context.main_window = &main_window;
    context.source_root = source.path();
    // The explicit return type makes the lambda hand out the fixture's own list. Without it the
    // type would be deduced as a plain RecordList, and the lambda would return a copy.
    context.records = [this]() -> const RecordList& { return records; };
    context.set_capture_status = [this](wrapper::CaptureStatus s) { new_status.push_back(std::move(s)); };
    context.open_folder = [this](const fs::path& folder) { opened_folders.push_back(folder); };
    context.open_help = [this] { ++help_opened; };
    context.dialogs = &dialogs;
  }

  // Members are initialized in the order of their declaration, and the comma expression calls
  // application() just for its effect. Moved below main_window, it would come too late: Qt aborts
  // when a QWidget is constructed before the QApplication.
  bool app_ready = (application(), true);  // before any widget member
  // The folders have to stand above the ScopedEnv members, because the initializer of
  // `localappdata` already reads appdata.path().
  TempDir appdata, source, outside;
  ScopedEnv localappdata{"LOCALAPPDATA", appdata.path().string()};
  ScopedEnv metadata_env{"KELMORA_AZURE_METADATA", std::nullopt};
  ScopedEnv wrapper_env{"KELMORA_WRAPPER", std::nullopt};
  QWidget main_window;
  RecordList records;
  std::vector<wrapper::CaptureStatus> new_status;
  std::vector<fs::path> opened_folders;
  int help_opened = 0;
  kelmora::testing::ScriptedDialogs dialogs;
  // Declared last and so destroyed first, before the window, the lists and the scripted dialogs
  // that its pointers and lambdas refer to.
  DialogContext context;
};

TEST_F(DialogsTest, PromptStaysQuietWithAReadableProfile) {
  write_bytes(source / "metadata.json", VALID_PROFILE);
  bool shown = false;
  prompt_for_azure_profile_if_missing(context, shown);
  // The flag is set although no box appeared: it records that the start-up check has been done,
  // not that the user was asked.
  EXPECT_TRUE(shown);
  EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(DialogsTest, PromptAsksOnceForAnInvalidProfileAndNoEndsIt) {
  // The file exists but uses http and lacks the account and profile names, so it does not count as
  // a readable profile. No answer is queued, and the scripted question then ends like a No: one
  // box is recorded and no dialog opens.
  write_bytes(source / "metadata.json", R"({"Endpoint": "http://weu.codesigning.azure.net"})");
  bool shown = false;
  prompt_for_azure_profile_if_missing(context, shown);
  ASSERT_EQ(dialogs.shown.size(), 1u);
  const auto& q = dialogs.shown[0];
  EXPECT_EQ(q.kind, "question");
  EXPECT_EQ(q.owner, &main_window);
  EXPECT_EQ(q.title, "Azure-Konfiguration nicht lesbar");
  EXPECT_EQ(
      q.text,
      QString::fromUtf8(
          "Kelmora konnte keine lesbare Azure-Artifact-Signing-Konfiguration finden.\n\n"
          "Die App und das Journal funktionieren trotzdem. Zum Signieren mit dem lokalen Wrapper werden "
          "jedoch Endpoint, Code-Signing-Kontoname und Zertifikatsprofil benötigt.\n\n"
          "Möchten Sie diese Angaben jetzt lokal einrichten?"));
  // `shown` is still true from the first call, so the second call returns without asking and the
  // count stays at 1, although the file is as unreadable as before.
  prompt_for_azure_profile_if_missing(context, shown);
  EXPECT_EQ(dialogs.shown.size(), 1u);
}

TEST_F(DialogsTest, PromptYesOpensTheModalDialogWithEmptyFields) {
  write_bytes(source / "metadata.json", R"({"ClientSecret": "x"})");
  // One queued Yes answers the question, after which the prompt opens the real modal dialog and
  // blocks until the timer step closes it.
  dialogs.answers = {true};
  bool shown = false;
  // The expectations inside the step count for nothing if the step does not run. This flag,
  // checked after the prompt has returned, proves that it did.
  bool inspected = false;
  when_modal_opens([&](AzureConfigDialog* d) {
    inspected = true;
    EXPECT_EQ(d->windowTitle(), QString::fromUtf8("Azure-Konfiguration · Kelmora"));
    EXPECT_EQ(d->parentWidget(), &main_window);
    EXPECT_TRUE(d->isModal());
    EXPECT_GE(d->minimumWidth(), 700);  // more only where the font is wider than Segoe UI
    EXPECT_GE(d->minimumHeight(), 560);
    EXPECT_EQ(d->source_line()->text(), "Keine lesbare Konfiguration gefunden");
    EXPECT_TRUE(d->endpoint_field()->currentText().isEmpty());
    EXPECT_TRUE(d->account_field()->text().isEmpty());
    EXPECT_TRUE(d->profile_field()->text().isEmpty());
    ASSERT_EQ(d->endpoint_field()->count(), 15);
    // Together with the count of 15, the first and last entries (indices 0 and 14) pin both ends
    // of the endpoint list.
    EXPECT_EQ(d->endpoint_field()->itemText(0), "https://brs.codesigning.azure.net");
    EXPECT_EQ(d->endpoint_field()->itemText(14), "https://wus3.codesigning.azure.net");
    EXPECT_TRUE(d->endpoint_field()->isEditable());
    EXPECT_EQ(tooltip_of(d->endpoint_field()), "Beispiel: https://weu.codesigning.azure.net");
    EXPECT_EQ(tooltip_of(d->account_field()), "Name des Artifact-Signing-Kontos im Azure-Portal");
    EXPECT_EQ(tooltip_of(d->profile_field()), "Name des Certificate Profile im Artifact-Signing-Konto");
    EXPECT_EQ(button_texts(d), (QStringList{"Vorhandene JSON auswählen", "Microsoft-Anleitung",
                                            "Azure-Anmeldung", "Abbrechen", "Speichern"}));
    keep_picture(d, "azure_dialog.png");
    // Ends the dialog's event loop, which lets the prompt below return. The check for a missing
    // user profile then shows that cancelling writes nothing.
    button(d, "Abbrechen")->click();
  });
  prompt_for_azure_profile_if_missing(context, shown);
  EXPECT_TRUE(inspected);
  EXPECT_FALSE(fs::exists(azure::user_profile_path()));
}

TEST_F(DialogsTest, DialogStartsFromTheReadableProfile) {
  write_bytes(source / "metadata.json", VALID_PROFILE);
  // The dialog is constructed but not shown or executed: the constructor alone has to find the
  // profile under source_root and fill the fields.
  AzureConfigDialog d(context, &main_window);
  EXPECT_EQ(d.endpoint_field()->currentText(), "https://weu.codesigning.azure.net");
  EXPECT_EQ(d.account_field()->text(), "kelmora-konto");
  EXPECT_EQ(d.profile_field()->text(), "release-profil");
  EXPECT_EQ(d.source_line()->text(),
            QStringLiteral("Aktuelle Quelle: ") +
                QString::fromStdString(platform::path_text(source / "metadata.json")));
}

TEST_F(DialogsTest, ChoosingAFileWithASecretKeepsTheFields) {
  AzureConfigDialog d(context, &main_window);
  // A marker for untouched input: after the refused file this text must still be there, which
  // shows that the fields are not cleared or partly filled from the file.
  d.account_field()->setText("getippt");
  write_bytes(outside / "secret.json",
              R"({"Endpoint": "https://weu.codesigning.azure.net", "ClientSecret": "s"})");
  dialogs.files = {QString::fromStdString((outside / "secret.json").string())};
  d.select_json();
  // One call leaves two records in order: index 0 is the file dialog with its filters, index 1 the
  // error box owned by this dialog.
  ASSERT_EQ(dialogs.shown.size(), 2u);
  EXPECT_EQ(dialogs.shown[0].kind, "open");
  EXPECT_EQ(dialogs.shown[0].title, QString::fromUtf8("Azure-Metadatendatei auswählen"));
  ASSERT_EQ(dialogs.shown[0].filters.size(), 2);
  EXPECT_EQ(dialogs.shown[0].filters[0].name, "JSON-Datei");
  EXPECT_EQ(dialogs.shown[0].filters[0].pattern, "*.json");
  EXPECT_EQ(dialogs.shown[0].filters[1].name, "Alle Dateien");
  EXPECT_EQ(dialogs.shown[1].kind, "error");
  EXPECT_EQ(dialogs.shown[1].owner, &d);
  EXPECT_EQ(dialogs.shown[1].title, "Azure-Konfiguration");
  EXPECT_EQ(dialogs.shown[1].text,
            QString::fromUtf8("Kennwörter, Secrets und Tokens dürfen nicht in der Metadatendatei stehen."));
  EXPECT_EQ(d.account_field()->text(), "getippt");
  EXPECT_EQ(d.source_line()->text(), "Keine lesbare Konfiguration gefunden");

  // The single queued path was used up by the first call, so the scripted file dialog now behaves
  // as if cancelled. Its opening is still recorded, which takes the count from 2 to 3; an error
  // box would have made it 4.
  d.select_json();  // cancelled: nothing changes, no box
  EXPECT_EQ(dialogs.shown.size(), 3u);
  EXPECT_EQ(d.account_field()->text(), "getippt");
}

TEST_F(DialogsTest, ChosenFileThenCancelWritesNothing) {
  const fs::path chosen = outside / "metadata.json";
  write_bytes(chosen, VALID_PROFILE);
  dialogs.files = {QString::fromStdString(chosen.string())};
  bool checked = false;
  when_modal_opens([&](AzureConfigDialog* d) {
    // Choosing a file fills the three fields and the source line but saves nothing yet. Only the
    // Cancel click that follows decides the outcome, so the values seen here must not reach the
    // disk.
    d->select_json();
    EXPECT_EQ(d->account_field()->text(), "kelmora-konto");
    EXPECT_EQ(d->profile_field()->text(), "release-profil");
    EXPECT_EQ(d->endpoint_field()->currentText(), "https://weu.codesigning.azure.net");
    EXPECT_EQ(d->source_line()->text(),
              QString::fromUtf8("Ausgewählt: ") + QString::fromStdString(chosen.string()) +
                  QString::fromUtf8(" (beim Speichern werden nur drei nicht geheime Felder übernommen)"));
    checked = true;
    button(d, "Abbrechen")->click();
  });
  // The return value tells whether something was saved: false here after Cancel, true in the next
  // test after a successful save.
  EXPECT_FALSE(show_azure_configuration(context));
  EXPECT_TRUE(checked);
  EXPECT_FALSE(fs::exists(azure::user_profile_path()));
}

TEST_F(DialogsTest, SavingCleansTheEndpointAndWritesAllCredentialKinds) {
  const fs::path chosen = outside / "metadata.json";
  // This file brings its own exclusion list with a single entry, so that the test can tell a
  // freshly written list from one copied out of the chosen file.
  write_bytes(
      chosen,
      R"({"Endpoint": "https://weu.codesigning.azure.net", "CodeSigningAccountName": "kelmora-konto",)"
      R"( "CertificateProfileName": "release-profil", "ExcludeCredentials": ["EnvironmentCredential"]})");
  dialogs.files = {QString::fromStdString(chosen.string())};
  when_modal_opens([&](AzureConfigDialog* d) {
    d->select_json();
    // The edited endpoint differs from the file's in host and ends in a slash. The saved value
    // must have the new host and no slash, so the field wins over the file and is cleaned on the
    // way.
    d->endpoint_field()->setEditText("https://neu.codesigning.azure.net/");
    button(d, "Speichern")->click();
  });
  EXPECT_TRUE(show_azure_configuration(context, &main_window));
  const fs::path written = azure::user_profile_path();
  const azure::AzureProfile saved = azure::read_profile_file(written);
  EXPECT_EQ(saved.Endpoint, "https://neu.codesigning.azure.net");
  // Nine entries against the one in the chosen file: the saved list is not simply taken over from
  // there.
  EXPECT_EQ(saved.ExcludeCredentials.size(), 9u);
  const auto infos = dialogs.of_kind("info");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].title, "Azure-Konfiguration gespeichert");
  EXPECT_EQ(infos[0].text,
            QString::fromUtf8("Die bereinigte lokale Metadatendatei wurde gespeichert unter:\n\n") +
                QString::fromStdString(platform::path_text(written)) +
                QString::fromUtf8("\n\nSie enthält keine Kennwörter, Tokens oder Client-Secrets."));
}

TEST_F(DialogsTest, InvalidValuesKeepTheDialogOpen) {
  AzureConfigDialog d(context, &main_window);
  // The dialog has to be shown first; otherwise isVisible() would be false in any case and could
  // not prove that the refused save left it open.
  d.show();
  d.endpoint_field()->setEditText("https://weu.codesigning.azure.net");
  d.account_field()->setText("kelmora-konto");
  // The endpoint and the account name pass their checks, so the error names the profile as the one
  // field at fault.
  d.profile_field()->setText("abcd");
  d.save();
  const auto errors = dialogs.of_kind("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].title, "Azure-Konfiguration");
  EXPECT_EQ(errors[0].owner, &d);
  EXPECT_EQ(errors[0].text, QString::fromUtf8("Der Zertifikatsprofilname ist nicht gültig."));
  EXPECT_FALSE(d.saved());
  EXPECT_TRUE(d.isVisible());
  EXPECT_EQ(d.profile_field()->text(), "abcd");
  EXPECT_FALSE(fs::exists(azure::user_profile_path()));
}

// ---- the quota plan -------------------------------------------------------------------------------

TEST_F(DialogsTest, PlanComesFromKelmorasSettingsAndGoesBackThereNeverIntoTheMetadata) {
  int plan_changes = 0;
  context.plan_changed = [&] { ++plan_changes; };
  const fs::path settings = azure::default_settings_file();
  // The unrelated `theme` key is there to be preserved: saving a plan has to update the quota
  // entries and leave the other settings in the file.
  write_bytes(settings, R"({"theme": "dunkel", "quota_plan": "custom", "quota_signatures": 2500})");
  write_bytes(source / "metadata.json", VALID_PROFILE);
  AzureConfigDialog d(context, &main_window);
  QStringList choices;
  // The order matters beyond this list, since the tests choose plans by index: 0 is no plan, 1
  // Basic, 2 Premium and 3 the custom quota.
  for (int i = 0; i < d.plan_field()->count(); ++i) choices << d.plan_field()->itemText(i);
  EXPECT_EQ(choices, (QStringList{"Kein Tarif", "Basic", "Premium", "Eigenes Kontingent"}));
  EXPECT_EQ(d.plan_field()->currentText(), "Eigenes Kontingent");
  EXPECT_EQ(d.custom_quota_field()->text(), "2500");
  EXPECT_TRUE(d.custom_quota_field()->isEnabled());
  EXPECT_THAT(label_texts(&d).join(QLatin1Char('\n')).toStdString(),
              ::testing::HasSubstr(std::string(azure::QUOTA_SCOPE_NOTE_DE)));

  // Moving from index 3 to 2 must disable the number field at once, before anything is saved. The
  // 2500 left over from the file then has no say in the saved plan, which is plain Premium.
  d.plan_field()->setCurrentIndex(2);
  EXPECT_FALSE(d.custom_quota_field()->isEnabled());
  d.save();
  EXPECT_TRUE(d.saved());
  EXPECT_EQ(azure::load_quota_plan(settings), azure::premium_plan());
  EXPECT_THAT(kelmora::testing::read_bytes(settings), ::testing::HasSubstr("\"theme\": \"dunkel\""));
  const std::string metadata = kelmora::testing::read_bytes(azure::user_profile_path());
  // The plan belongs to the settings file alone. Searching the raw text for "quota" catches the
  // key under any of its spellings that contain the word, without parsing the metadata.
  EXPECT_EQ(metadata.find("quota"), std::string::npos) << metadata;
  EXPECT_EQ(plan_changes, 1);
  const auto infos = dialogs.of_kind("info");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].text,
            QString::fromUtf8("Die bereinigte lokale Metadatendatei wurde gespeichert unter:\n\n") +
                QString::fromStdString(platform::path_text(azure::user_profile_path())) +
                QString::fromUtf8("\n\nSie enthält keine Kennwörter, Tokens oder Client-Secrets.\n\n"
                                  "Tarif: Premium, gespeichert in Kelmoras Einstellungsdatei:\n") +
                QString::fromStdString(platform::path_text(settings)));

  // Opened again, the dialog shows the saved plan; saving it unchanged leaves the file alone.
  const auto before = fs::last_write_time(settings);
  AzureConfigDialog again(context, &main_window);
  EXPECT_EQ(again.plan_field()->currentText(), "Premium");
  again.save();
  // An unchanged timestamp shows that the file was not rewritten, which comparing contents could
  // not tell. In step with that, plan_changed is not called again and the second message leaves
  // out the paragraph about the plan.
  EXPECT_EQ(fs::last_write_time(settings), before);
  EXPECT_EQ(plan_changes, 1);
  EXPECT_EQ(dialogs.of_kind("info").back().text.count(QStringLiteral("Tarif")), 0);
}

TEST_F(DialogsTest, CustomQuotaMustBeAWholeNumberWithinBounds) {
  write_bytes(source / "metadata.json", VALID_PROFILE);
  AzureConfigDialog d(context, &main_window);
  d.show();
  d.plan_field()->setCurrentIndex(3);
  // Covers empty input, zero, a negative number, a fraction, a grouping dot, the first value above
  // the limit (100000001 against 100000000) and a word. "5.000" is refused although the message
  // itself writes its limit with dots.
  for (const char* typed : {"", "0", "-3", "12,5", "5.000", "100000001", "viele"}) {
    SCOPED_TRACE(typed);
    // Clears the records of the previous round, so that exactly one error box is expected for each
    // value instead of a growing total.
    dialogs.shown.clear();
    d.custom_quota_field()->setText(QString::fromUtf8(typed));
    d.save();
    const auto errors = dialogs.of_kind("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].title, "Azure-Konfiguration");
    EXPECT_EQ(errors[0].owner, &d);
    EXPECT_EQ(errors[0].text,
              QString::fromUtf8("Das eigene Kontingent muss eine ganze Zahl von 1 bis 100.000.000 "
                                "Signaturen im Monat sein."));
    EXPECT_TRUE(d.isVisible());
    EXPECT_FALSE(d.saved());
  }
  // A bad quota stops the whole save: neither file is written.
  EXPECT_FALSE(fs::exists(azure::user_profile_path()));
  EXPECT_FALSE(fs::exists(azure::default_settings_file()));

  // The same dialog is still usable after seven refusals, and blanks around the digits are
  // accepted: " 25000 " is stored as 25000.
  d.custom_quota_field()->setText(QStringLiteral(" 25000 "));
  d.save();
  EXPECT_TRUE(d.saved());
  EXPECT_EQ(azure::load_quota_plan(azure::default_settings_file()), azure::custom_plan(25000));
}

TEST_F(DialogsTest, WithEmptyIdentifiersOnlyTheChangedPlanIsSaved) {
  // The fixture's source folder holds no metadata here, so the three identifiers start out empty
  // and no plan is set.
  AzureConfigDialog d(context, &main_window);
  d.show();
  // Nothing changed: the identifiers' check speaks, as before there was a plan.
  d.save();
  ASSERT_EQ(dialogs.of_kind("error").size(), 1u);
  EXPECT_TRUE(dialogs.of_kind("error")[0].text.startsWith("Der Endpoint muss"));
  EXPECT_FALSE(fs::exists(azure::default_settings_file()));

  // Index 1 is Basic, a change from no plan. That is enough for the save to succeed with empty
  // identifiers: the settings file is written, the metadata file is not, and the message gives the
  // reason.
  d.plan_field()->setCurrentIndex(1);
  d.save();
  EXPECT_TRUE(d.saved());
  EXPECT_EQ(azure::load_quota_plan(azure::default_settings_file()), azure::basic_plan());
  EXPECT_FALSE(fs::exists(azure::user_profile_path()));
  const auto infos = dialogs.of_kind("info");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].title, "Azure-Konfiguration gespeichert");
  EXPECT_EQ(infos[0].text,
            QStringLiteral("Tarif: Basic, gespeichert in Kelmoras Einstellungsdatei:\n") +
                QString::fromStdString(platform::path_text(azure::default_settings_file())) +
                QString::fromUtf8("\n\nEine Metadatendatei wurde nicht geschrieben, weil Endpoint, "
                                  "Code-Signing-Kontoname und Zertifikatsprofil leer sind."));

  // "Kein Tarif" clears the plan again.
  AzureConfigDialog clear(context, &main_window);
  EXPECT_EQ(clear.plan_field()->currentText(), "Basic");
  // Going back to index 0 is itself a change and is saved like one. Loading then yields nullopt,
  // the value for no plan, and not a plan with an empty quota.
  clear.plan_field()->setCurrentIndex(0);
  clear.save();
  EXPECT_EQ(azure::load_quota_plan(azure::default_settings_file()), std::nullopt);
  EXPECT_THAT(dialogs.of_kind("info").back().text.toStdString(), ::testing::HasSubstr("Tarif: Kein Tarif"));
}

TEST_F(DialogsTest, AssistantWithoutWrapperOffersInstallation) {
  // The call returns while the window is still open, because the assistant is not modal. The test
  // can therefore click its buttons directly, without when_modal_opens.
  QDialog* assistant = show_wrapper_support(context);
  ASSERT_NE(assistant, nullptr);
  EXPECT_EQ(assistant->windowTitle(), QString::fromUtf8("Wrapper-Unterstützung · Kelmora"));
  EXPECT_FALSE(assistant->isModal());
  EXPECT_EQ(assistant->parentWidget(), &main_window);
  EXPECT_EQ(button_texts(assistant),
            (QStringList{"Wrapper lokal bereitstellen", "Azure-Konfiguration", "Ausführliche Hilfe",
                         "Azure-Preise", "E-Mail-Unterstützung", "Schließen"}));
  const QStringList labels = label_texts(assistant);
  EXPECT_TRUE(labels.contains("Kein Wrapper verwendet; deshalb sind noch keine Signaturdaten vorhanden."));
  EXPECT_TRUE(labels.contains(QStringLiteral("Wrapperpfad: ") + QString::fromStdString(platform::path_text(
                                                                    wrapper::wrapper_install_directory()))));
  EXPECT_TRUE(
      labels.contains(QString::fromUtf8("Azure-Konfiguration nicht lesbar. Die App läuft weiter; vor dem "
                                        "ersten Wrapper-Signieren werden die lokalen Angaben benötigt.")));

  keep_picture(assistant, "wrapper_dialog.png");
  button(assistant, "E-Mail-Unterstützung")->click();
  button(assistant, "Azure-Preise")->click();
  button(assistant, "Ausführliche Hilfe")->click();
  const auto urls = dialogs.of_kind("url");
  // Three buttons were clicked but two addresses recorded: the help button goes through
  // context.open_help, which is why help_opened is checked separately.
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0].text, QStringLiteral("mailto:") + QString::fromUtf8(build::SUPPORT_EMAIL) +
                              QString::fromUtf8("?subject=Unterstützung%20beim%20SignTool-Wrapper"));
  EXPECT_EQ(urls[1].text, "https://azure.microsoft.com/en-us/pricing/details/monitor/");
  EXPECT_EQ(help_opened, 1);
  // A link whose handler cannot be started is logged; the assistant shows no box for it.
  dialogs.openers_fail = true;
  button(assistant, "Azure-Preise")->click();
  // The failed attempt is still recorded as a third address, so the count proves that the button
  // tried, while the empty error list proves that the failure stayed out of the user's sight.
  EXPECT_EQ(dialogs.of_kind("url").size(), 3u);
  EXPECT_TRUE(dialogs.of_kind("error").empty());

  // Several assistants may be open at once; each deletes itself when closed.
  QPointer<QDialog> second = show_wrapper_support(context);
  button(second, "Schließen")->click();
  // Closing merely schedules the deletion, and no event loop runs here to carry it out. Sending
  // the DeferredDelete events by hand does so, after which the QPointer reads null.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(second.isNull());
  // The first assistant was not closed, so it has not deleted itself; without this it would live
  // until its parent, main_window, is destroyed.
  delete assistant;
}

TEST_F(DialogsTest, AssistantWithWrapperOpensItsFolder) {
  const fs::path script = outside / "eigener-wrapper.ps1";
  write_bytes(script, "# wrapper");
  write_bytes(source / "metadata.json", VALID_PROFILE);
  // Takes the place of the fixture's empty setting for this test and points to a script outside
  // the install folder, under a file name of its own.
  ScopedEnv env("KELMORA_WRAPPER", script.string());
  // The test does not close this assistant, so the unique_ptr deletes it. A deleted child leaves
  // its parent's list, and main_window does not delete it a second time.
  std::unique_ptr<QDialog> assistant(show_wrapper_support(context));
  EXPECT_EQ(button_texts(assistant.get()).first(), QString::fromUtf8("Wrapper-Ordner öffnen"));
  EXPECT_TRUE(
      label_texts(assistant.get())
          .contains(QStringLiteral("Wrapperpfad: ") + QString::fromStdString(platform::path_text(script))));
  EXPECT_TRUE(label_texts(assistant.get())
                  .contains(QString::fromUtf8("Azure-Konfiguration lesbar: ") +
                            QString::fromStdString(platform::path_text(source / "metadata.json"))));
  button(assistant.get(), QString::fromUtf8("Wrapper-Ordner öffnen"))->click();
  ASSERT_EQ(opened_folders.size(), 1u);
  // The folder handed to the callback is the one that contains the configured script, not the
  // default install folder.
  EXPECT_EQ(opened_folders[0], outside.path());
}

TEST_F(DialogsTest, InstallationAnsweredNoDoesNothing) {
  // A plain widget is enough as the owner of the question. No answer is queued, so the question
  // counts as declined: one box is recorded, no status is reported and the install folder is not
  // even created.
  QWidget assistant;
  install_wrapper_for_user(context, &assistant);
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].title, "Wrapper lokal bereitstellen");
  EXPECT_EQ(dialogs.shown[0].owner, &assistant);
  EXPECT_EQ(dialogs.shown[0].text,
            QString::fromUtf8(
                "Die Wrapperdatei und ihre Anleitung werden nur in Ihrem LocalAppData-Ordner abgelegt. "
                "PATH, Buildskripte und Azure-Ressourcen bleiben unverändert. Fortfahren?"));
  EXPECT_TRUE(new_status.empty());
  EXPECT_FALSE(fs::exists(wrapper::wrapper_install_directory()));
}

TEST_F(DialogsTest, InstallationWithMissingFilesReportsAndKeepsTheAssistant) {
  TempDir bundle;  // holds only the script, not the two guides
  write_bytes(bundle / "Kelmora-SignTool-Wrapper.ps1", "# wrapper");
  // Replaces the installer's source with the test's bundle but keeps the real copy routine, so the
  // missing guides are detected by the same code that the program runs.
  context.install_wrapper_files = [&] {
    return wrapper::install_wrapper_files(bundle.path(), wrapper::wrapper_install_directory());
  };
  QDialog* assistant = show_wrapper_support(context);
  QPointer<QDialog> guard = assistant;
  dialogs.answers = {true};
  button(assistant, "Wrapper lokal bereitstellen")->click();
  const auto errors = dialogs.of_kind("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].title, "Kelmora");
  EXPECT_EQ(errors[0].owner, assistant);
  EXPECT_EQ(errors[0].text, QString::fromUtf8("Der Wrapper konnte nicht bereitgestellt werden:\n\n"
                                              "Die mitgelieferten Wrapper-Dateien fehlen."));
  // Any deletion that was scheduled during the failed installation would be carried out here. The
  // QPointer is checked after that, because before it even a closed assistant would still exist.
  // The check has to be fatal, since the next line uses the raw pointer.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_FALSE(guard.isNull());
  EXPECT_TRUE(assistant->isVisible());
  EXPECT_TRUE(new_status.empty());
  delete assistant;
}

TEST_F(DialogsTest, InstallationCopiesUpdatesStatusReportsOpensAndCloses) {
  TempDir bundle;
  for (const char* name :
       {"Kelmora-SignTool-Wrapper.ps1", "WRAPPER-EINRICHTUNG.txt", "AZURE-EINRICHTUNG.txt"})
    write_bytes(bundle / name, name);
  // This bundle holds all three files, each with its own name as content, so the real copy routine
  // succeeds.
  context.install_wrapper_files = [&] {
    return wrapper::install_wrapper_files(bundle.path(), wrapper::wrapper_install_directory());
  };
  // A QPointer, because a successful installation closes the assistant, which then deletes itself;
  // a raw pointer could not show that at the end.
  QPointer<QDialog> assistant = show_wrapper_support(context);
  dialogs.answers = {true};
  // The click runs the whole sequence before it returns: question, copying, new status, message,
  // opening the folder and closing. The checks below follow the same path.
  button(assistant, "Wrapper lokal bereitstellen")->click();
  const fs::path installed = wrapper::installed_wrapper_path();
  EXPECT_TRUE(fs::is_regular_file(installed));
  // One report is expected, made after the copying: it already says installed and "ready", so the
  // new state is passed on without a restart.
  ASSERT_EQ(new_status.size(), 1u);
  EXPECT_TRUE(new_status[0].installed);
  EXPECT_EQ(new_status[0].state, "ready");
  const auto infos = dialogs.of_kind("info");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].title, "Wrapper bereitgestellt");
  EXPECT_EQ(infos[0].text, QStringLiteral("Der Wrapper liegt unter:\n\n") +
                               QString::fromStdString(platform::path_text(installed)) +
                               QString::fromUtf8("\n\nÖffnen Sie die ausführliche Hilfe, um einen konkreten "
                                                 "Signieraufruf umzustellen."));
  ASSERT_EQ(opened_folders.size(), 1u);
  EXPECT_EQ(opened_folders[0], installed.parent_path());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(assistant.isNull());
  EXPECT_TRUE(dialogs.of_kind("error").empty());
}

}  // namespace
}  // namespace kelmora::app
