#pragma once
// The wrapper-support assistant: explains the local SignTool wrapper, shows its status and the Azure
// status as they were when it opened, installs the shipped wrapper files into the user's profile or
// opens the folder of the wrapper in use, and links to help, prices and e-mail support.
#include <QDialog>
#include <QString>

#include "app/dialogs/dialog_context.hpp"

namespace kelmora::app {

inline constexpr const char* WRAPPER_DIALOG_TITLE = "Wrapper-Unterstützung · Kelmora";

// "mailto:<support address>?subject=Unterstützung%20beim%20SignTool-Wrapper"
QString support_mail_uri();

// Opens a further non-modal assistant and returns at once (the window deletes itself when closed).
QDialog* show_wrapper_support(const DialogContext& context);

// "Wrapper lokal bereitstellen": after a yes, copies the shipped files, refreshes the main window's
// capture status, reports the path, opens the folder and closes the assistant. A failure shows an error
// box and leaves the assistant open.
void install_wrapper_for_user(const DialogContext& context, QWidget* assistant);

}  // namespace kelmora::app
