/*
 * Builds the assistant window for the local wrapper and carries out the installation its first
 * button offers. The wrapper and Azure states are read once, before any widget exists, and decide
 * the texts and whether the first button installs or opens a folder; the open window is not
 * updated afterwards. Installing asks first, then copies, detects the status anew, reports, opens
 * the folder and closes the assistant. The click handlers hold their own copy of the
 * DialogContext, since they run after show_wrapper_support() has returned; whatever the context
 * points to must outlive the window.
 */
#include "app/dialogs/wrapper_dialog.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "app/dialogs/azure_dialog.hpp"
#include "app/dialogs/dialog_parts.hpp"
#include "app/ui/text.hpp"
#include "app/ui/theme.hpp"
#include "azure/cost_estimate.hpp"
#include "azure/profile.hpp"
#include "kelmora/build_settings.hpp"
#include "platform/platform.hpp"

namespace kelmora::app {
namespace {

using ui::qs;

// A paragraph of the assistant with its space above and below.
QLabel* paragraph(const QString& text, int wrap, int above, int below, QWidget* parent) {
  return text_label(text, wrap, parent, vertical_margins(above, below));
}

// The main window's "open folder" command; it raises when the folder cannot be shown.
void open_folder(const DialogContext& context, const std::filesystem::path& folder) {
  // A handler set in the context takes precedence over the Dialogs object, which must not be null
  // when there is none. Exceptions pass through on both ways: the folder button logs them, the
  // installation shows them in its error box.
  if (context.open_folder) {
    context.open_folder(folder);
    return;
  }
  context.dialogs->open_folder(folder);
}

}  // namespace

QString support_mail_uri() {
  // Blanks in the subject are written as %20, because a URI cannot contain a raw space.
  return QStringLiteral("mailto:") + QString::fromUtf8(build::SUPPORT_EMAIL) +
         QStringLiteral("?subject=Unterstützung%20beim%20SignTool-Wrapper");
}

QDialog* show_wrapper_support(const DialogContext& context) {
  // The records are fetched at this moment, so the status matches the list as it stands when the
  // assistant opens.
  const wrapper::CaptureStatus status =
      wrapper::detect_wrapper_status(context.source_root, context.current_records());
  const azure::AzureProfileStatus azure_status = azure::detect_azure_profile(context.source_root);

  auto* dialog = new QDialog(context.main_window);
  // Qt deletes the window once it is closed, so the pointer returned below is valid only until
  // then. A caller that keeps it needs a QPointer or must watch for its destruction.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(QString::fromUtf8(WRAPPER_DIALOG_TITLE));
  dialog->resize(780, 540);
  dialog->setMinimumSize(680, 470);
  dialog->setSizeGripEnabled(true);

  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(18, 18, 18, 18);
  // The layout adds no gaps of its own; the space between the texts comes from the above and below
  // margins given to each paragraph.
  layout->setSpacing(0);

  auto* heading = new QLabel(QStringLiteral("Lokaler SignTool-Wrapper"), dialog);
  ui::set_style(heading, ui::Style::Plain);
  heading->setFont(ui::app_font(16, true));
  layout->addWidget(heading, 0, Qt::AlignLeft);
  layout->addWidget(paragraph(QString::fromStdString(status.message_de), 660, 8, 12, dialog));
  layout->addWidget(paragraph(
      QStringLiteral(
          "Der Wrapper signiert über den vorhandenen Azure-Artifact-Signing-Zugang, prüft die Signatur und "
          "schreibt Programm, Pfad, Zeitpunkt und den endgültigen SHA-256 lokal ins Journal. Für diese "
          "Erfassung entstehen 0,00 USD zusätzliche Azure-Kosten, weil keine Diagnostic Settings, kein "
          "Azure Storage und kein Event Hub verwendet werden.\n\n"
          "Der Assistent kann die mitgelieferten Wrapper-Dateien in Ihrem LocalAppData bereitstellen. Er "
          "verändert weder PATH noch bestehende Build- oder Signierskripte. Danach muss der konkrete "
          "Signieraufruf bewusst auf den Wrapper umgestellt werden. Dabei kann der Anbieter unterstützen."),
      660, 0, 12, dialog));
  // A detected path names the wrapper file itself. Without one the line shows the installation
  // directory instead, so it then names a folder.
  const QString wrapper_path = status.wrapper_path.empty() ? ui::qpath(wrapper::wrapper_install_directory())
                                                           : QString::fromStdString(status.wrapper_path);
  layout->addWidget(paragraph(QStringLiteral("Wrapperpfad: ") + wrapper_path, 660, 0, 12, dialog));
  layout->addWidget(paragraph(
      azure_status.readable
          ? QStringLiteral("Azure-Konfiguration lesbar: ") + QString::fromStdString(azure_status.path)
          : QStringLiteral("Azure-Konfiguration nicht lesbar. Die App läuft weiter; vor dem ersten "
                           "Wrapper-Signieren werden die lokalen Angaben benötigt."),
      720, 0, 12, dialog));
  layout->addStretch(1);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  QPushButton* first = nullptr;
  if (!status.installed) {
    first = new QPushButton(QStringLiteral("Wrapper lokal bereitstellen"), dialog);
    // Passing the dialog as the connection's context object ends the connection with the window,
    // so the captured pointer is never used after its deletion.
    QObject::connect(first, &QPushButton::clicked, dialog,
                     [context, dialog] { install_wrapper_for_user(context, dialog); });
  } else {
    first = new QPushButton(QStringLiteral("Wrapper-Ordner öffnen"), dialog);
    // Worked out now and captured by value, since status ends with this function. A wrapper at
    // "C:/tools/w/sign.exe" gives the folder "C:/tools/w".
    const auto folder = platform::path_from_text(status.wrapper_path).parent_path();
    QObject::connect(first, &QPushButton::clicked, dialog, [context, folder] {
      // Qt does not support exceptions leaving a slot and crossing the event loop, so a failure
      // ends here as a log entry.
      try {
        open_folder(context, folder);
      } catch (const std::exception& e) {
        qWarning("Ordner konnte nicht geöffnet werden: %s", e.what());
      }
    });
  }
  auto* azure_button = new QPushButton(QStringLiteral("Azure-Konfiguration"), dialog);
  auto* help = new QPushButton(QStringLiteral("Ausführliche Hilfe"), dialog);
  auto* prices = new QPushButton(QStringLiteral("Azure-Preise"), dialog);
  auto* mail = new QPushButton(QStringLiteral("E-Mail-Unterstützung"), dialog);
  auto* close = new QPushButton(QStringLiteral("Schließen"), dialog);
  for (auto* b : {first, azure_button, help, prices, mail, close}) {
    // Push buttons in a QDialog are auto-default unless told otherwise, and pressing Enter could
    // then trigger one of them, such as the installation.
    b->setAutoDefault(false);
    if (b != close) buttons->addWidget(b);
  }
  buttons->addStretch(1);
  // Added after the stretch, which pushes it to the right edge, away from the others; the loop
  // above leaves it out for that reason.
  buttons->addWidget(close);
  layout->addLayout(buttons);
  // Where the system font is wider than the one the sizes were chosen for, grow rather than clip.
  const QSize needed = layout->minimumSize();
  // The layout must be complete before it is measured. If it needs a width of 820, both the
  // minimum and the opening width become 820; if it needs 600, they stay at 680 and 780.
  dialog->setMinimumSize(std::max(680, needed.width()), std::max(470, needed.height()));
  dialog->resize(std::max(780, needed.width()), std::max(540, needed.height()));

  QObject::connect(azure_button, &QPushButton::clicked, dialog,
                   [context, dialog] { show_azure_configuration(context, dialog); });
  QObject::connect(help, &QPushButton::clicked, dialog, [context] {
    // The help callback is optional; without it a click has no effect.
    if (!context.open_help) return;
    try {
      context.open_help();
    } catch (const std::exception& e) {
      qWarning("Hilfe konnte nicht geöffnet werden: %s", e.what());
    }
  });
  QObject::connect(prices, &QPushButton::clicked, dialog,
                   [context] { open_link(context, qs(azure::AZURE_MONITOR_PRICING_URL)); });
  QObject::connect(mail, &QPushButton::clicked, dialog,
                   [context] { open_link(context, support_mail_uri()); });
  QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::close);

  dialog->show();
  return dialog;
}

void install_wrapper_for_user(const DialogContext& context, QWidget* assistant) {
  Dialogs& dialogs = *context.dialogs;
  // Nothing has been written at this point, so answering no leaves everything as it was and the
  // assistant open.
  if (!dialogs.ask_yes_no(
          assistant, QStringLiteral("Wrapper lokal bereitstellen"),
          QStringLiteral("Die Wrapperdatei und ihre Anleitung werden nur in Ihrem LocalAppData-Ordner "
                         "abgelegt. PATH, Buildskripte und Azure-Ressourcen bleiben unverändert. "
                         "Fortfahren?")))
    return;
  // All steps share one try block: the first exception skips the rest, including the close at the
  // end.
  try {
    // A callback in the context replaces the built-in copying. Either way the result is the path
    // of the installed file, whose parent folder is opened below.
    const std::filesystem::path installed =
        context.install_wrapper_files ? context.install_wrapper_files() : wrapper::install_wrapper_files();
    // Detected again only after the copying, because the status the assistant was built from
    // predates the new files.
    wrapper::CaptureStatus status =
        wrapper::detect_wrapper_status(context.source_root, context.current_records());
    // The status is moved away here and must not be read below.
    if (context.set_capture_status) context.set_capture_status(std::move(status));
    dialogs.information(
        assistant, QStringLiteral("Wrapper bereitgestellt"),
        QStringLiteral("Der Wrapper liegt unter:\n\n") + ui::qpath(installed) +
            QStringLiteral("\n\nÖffnen Sie die ausführliche Hilfe, um einen konkreten Signieraufruf "
                           "umzustellen."));
    // The information box blocks until it is dismissed, so the folder window does not appear on
    // top of it.
    open_folder(context, installed.parent_path());
    // With WA_DeleteOnClose, close() only schedules the deletion, so the click handler that called
    // this function can still finish. A null assistant is allowed and just has nothing to close.
    if (assistant != nullptr) assistant->close();
  } catch (const std::exception& e) {
    dialogs.error(
        assistant, QStringLiteral("Kelmora"),
        QStringLiteral("Der Wrapper konnte nicht bereitgestellt werden:\n\n") + QString::fromUtf8(e.what()));
  }
}

}  // namespace kelmora::app
