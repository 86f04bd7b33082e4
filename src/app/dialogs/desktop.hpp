#pragma once
// The desktop's default handler as the program's windows use it: platform::open_url and open_folder
// with their failures turned into kelmora::Error carrying the text users see. The platform reports
// causes as codes with the system's words; the refusals it makes before asking the system read in
// German here.
#include <filesystem>
#include <string_view>

namespace kelmora::app::desktop {

// Hands an http(s), mailto or file address to the default handler. Throws kelmora::Error: "Keine
// unterstützte Adresse: <url>" for any other text, otherwise the system's message
// ("ShellExecuteW: [WinError 1155] ...", "[Errno 2] No such file or directory: 'xdg-open'").
void open_url(std::string_view url);

// Shows a folder in the file browser. Throws kelmora::Error: outside Windows "Ordner nicht gefunden:
// <absolute path>" for a path that names no folder; otherwise the system's message (on Windows also
// for that case: "[WinError 267] ...: '<absolute path>'").
void open_folder(const std::filesystem::path& folder);

}  // namespace kelmora::app::desktop
