/*
 * Reads the log of failed signings, gives each failure a cause from a fixed bilingual table, and
 * counts failures by month. read_failure_log takes the cells of a row by column name, settles its
 * time and passes phase, codes and message to classify_failure, whose tests run in a fixed order
 * until one matches. The records point into the table instead of copying its texts. The counting
 * functions work on the finished list, and the text functions choose German or English for
 * display.
 */
#include "journal/failure_log.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "journal/sync.hpp"
#include "journal/text_match.hpp"

namespace kelmora {

namespace {

// The texts name SignTool's and Azure's own words where users meet them, so that a search for the
// message finds the explanation.
const std::vector<FailureCause> CAUSES = {
    {"access-denied", "Zugriff verweigert (403)", "Access denied (403)",
     "Azure Artifact Signing hat die Anfrage abgelehnt (HTTP 403, ohne Anmeldung 401). Übliche Gründe: Dem "
     "angemeldeten Konto fehlt die Rolle „Artifact Signing Certificate Profile Signer“, Kontoname oder "
     "Zertifikatsprofil in metadata.json sind falsch geschrieben, die Identitätsprüfung ist noch nicht "
     "abgeschlossen, der Endpoint gehört zu einer anderen Region als das Konto, oder die Anmeldung fehlt "
     "oder "
     "ist abgelaufen.",
     "Azure Artifact Signing refused the request (HTTP 403, or 401 without a sign-in). Usual reasons: the "
     "signed-in account lacks the role \"Artifact Signing Certificate Profile Signer\", the account or "
     "certificate profile name in metadata.json is misspelt, identity validation has not finished, the "
     "endpoint belongs to another region than the account, or the sign-in is missing or expired.",
     "Die Rolle im Azure-Portal für genau dieses Konto und Profil prüfen, Namen und Endpoint in "
     "metadata.json "
     "mit dem Portal vergleichen, mit „az login“ beim richtigen Mandanten anmelden und erneut signieren.",
     "Check the role in the Azure portal for exactly this account and profile, compare the names and the "
     "endpoint in metadata.json with the portal, sign in with \"az login\" to the right tenant and sign "
     "again."},
    {"dlib-not-loaded", "Signaturbibliothek nicht geladen", "Signing library not loaded",
     "SignTool fand kein Zertifikat („No certificates were found that met all the given criteria“). Mit "
     "Azure "
     "Artifact Signing heißt das, dass die Signaturbibliothek nicht geladen wurde: Der Pfad hinter /dlib "
     "stimmt nicht, die Bibliothek passt nicht zur Architektur von SignTool (ein x64-SignTool braucht die "
     "x64-Bibliothek), oder die .NET-Laufzeit fehlt.",
     "SignTool found no certificate (\"No certificates were found that met all the given criteria\"). With "
     "Azure Artifact Signing this means the signing library was not loaded: the path after /dlib is wrong, "
     "the library does not match SignTool's architecture (an x64 SignTool needs the x64 library), or the "
     ".NET runtime is missing.",
     "Den Pfad zu Azure.CodeSigning.Dlib.dll prüfen, SignTool und Bibliothek derselben Architektur "
     "verwenden, "
     "die .NET 8 Runtime installieren; /dmdf muss auf die metadata.json zeigen.",
     "Check the path to Azure.CodeSigning.Dlib.dll, use SignTool and library of the same architecture, "
     "install the .NET 8 runtime; /dmdf must point to the metadata.json."},
    {"timestamp", "Zeitstempel fehlgeschlagen", "Timestamp failed",
     "Die Signatur erhielt keinen Zeitstempel: Der Zeitstempeldienst war nicht erreichbar, antwortete mit "
     "einem Fehler oder drosselte die Anfragen (HTTP 429), oder es wurde /t statt /tr angegeben (Azure "
     "verlangt RFC-3161-Zeitstempel mit /tr und /td). Ohne Zeitstempel verliert die Signatur mit dem "
     "kurzlebigen Zertifikat ihre Gültigkeit.",
     "The signature got no timestamp: the timestamp service could not be reached, answered with an error or "
     "throttled the requests (HTTP 429), or /t was given instead of /tr (Azure needs RFC 3161 timestamps "
     "with /tr and /td). Without a timestamp the signature stops being valid with the short-lived "
     "certificate.",
     "Mit „/tr http://timestamp.acs.microsoft.com /td SHA256“ signieren; bei 429 kurz warten und den "
     "Zeitstempel mit „signtool timestamp /tr URL /td SHA256 Datei“ nachholen, solange das Zertifikat gilt.",
     "Sign with \"/tr http://timestamp.acs.microsoft.com /td SHA256\"; after a 429 wait a moment and add the "
     "timestamp with \"signtool timestamp /tr URL /td SHA256 file\" while the certificate is valid."},
    {"file-in-use", "Datei in Benutzung", "File in use",
     "Die Datei wurde von einem anderen Prozess benutzt („being used by another process“), oft von einem "
     "Virenscanner, dem Indexdienst oder einem noch laufenden Build-Schritt.",
     "The file was in use by another process (\"being used by another process\"), often a virus scanner, "
     "the indexing service or a build step still running.",
     "Das Programm schließen, das die Datei offen hält, kurz warten und erneut signieren; im Build erst nach "
     "dem letzten Schreibzugriff signieren.",
     "Close the program that holds the file open, wait a moment and sign again; in the build, sign only "
     "after the last write."},
    {"unsupported-file-type", "Dateityp nicht signierbar", "File type cannot be signed",
     "SignTool kennt für diesen Dateityp kein Signaturverfahren (0x800B0003). Authenticode signiert zum "
     "Beispiel .exe, .dll, .sys, .msi, .msix, .cab, .cat und .ps1, aber keine ZIP-Archive oder Textdateien.",
     "SignTool knows no way to sign this file type (0x800B0003). Authenticode signs, for example, .exe, "
     ".dll, .sys, .msi, .msix, .cab, .cat and .ps1, but no ZIP archives or text files.",
     "Die enthaltenen Programmdateien vor dem Verpacken signieren und die Datei selbst aus dem "
     "Signaturaufruf "
     "nehmen.",
     "Sign the program files inside before packing them and leave the file itself out of the signing "
     "call."},
    {"signtool-too-old", "SignTool zu alt", "SignTool too old",
     "Diese SignTool-Version kann nicht über eine Signaturbibliothek (/dlib) signieren (0x80070032, „The "
     "request is not supported“).",
     "This SignTool version cannot sign through a signing library (/dlib) (0x80070032, \"The request is not "
     "supported\").",
     "SignTool aus einem aktuellen Windows SDK (mindestens 10.0.22621.755) verwenden und den Wrapper mit "
     "-SignToolPath darauf richten.",
     "Use SignTool from a current Windows SDK (10.0.22621.755 or later) and point the wrapper to it with "
     "-SignToolPath."},
    {"msix-publisher-mismatch", "MSIX-Herausgeber passt nicht", "MSIX publisher mismatch",
     "Der Herausgeber (Publisher) im Paketmanifest stimmt nicht mit dem Antragsteller (Subject) des "
     "Signaturzertifikats überein (0x8007000b).",
     "The publisher in the package manifest does not match the subject of the signing certificate "
     "(0x8007000b).",
     "Publisher in AppxManifest.xml genau auf den Subject-Namen des Zertifikatsprofils setzen (Felder, "
     "Reihenfolge und Schreibweise wie im Zertifikat), das Paket neu erstellen und erneut signieren.",
     "Set the Publisher in AppxManifest.xml to exactly the certificate profile's subject name (fields, order "
     "and spelling as in the certificate), rebuild the package and sign again."},
    {"service-error", "Dienstfehler (5xx)", "Service error (5xx)",
     "Der Azure-Signierdienst antwortete mit einem Serverfehler (HTTP 5xx) oder war überlastet (HTTP 429). "
     "Das liegt weder an der Datei noch an der Einrichtung.",
     "The Azure signing service answered with a server error (HTTP 5xx) or was overloaded (HTTP 429). "
     "Neither the file nor the setup is at fault.",
     "Einige Minuten warten und erneut signieren; hält der Fehler an, den Azure-Status der Region prüfen und "
     "dem Support die Correlation-ID nennen.",
     "Wait a few minutes and sign again; if it persists, check the Azure status of the region and give "
     "support the correlation ID."},
    {"signer-failed", "Signaturbibliothek meldete einen Fehler", "Signing library reported an error",
     "SignerSign() schlug mit dem allgemeinen Code 0x80004005 fehl. Die Azure-Signaturbibliothek gibt so "
     "jeden ihrer Fehler weiter; meist lehnte Azure den Zugriff ab (fehlende Rolle, falscher Konto- oder "
     "Profilname, Endpoint einer anderen Region) oder die Anmeldung fehlte.",
     "SignerSign() failed with the generic code 0x80004005. The Azure signing library passes on each of its "
     "errors this way; most often Azure refused access (missing role, wrong account or profile name, "
     "endpoint of another region) or the sign-in was missing.",
     "Die Ausgabe der Bibliothek über der SignTool-Meldung lesen (mit /v und /debug ausführlicher), dann "
     "Rolle, Namen und Endpoint in metadata.json prüfen und „az login“ erneut ausführen.",
     "Read the library's output above SignTool's message (more with /v and /debug), then check the role, "
     "the names and the endpoint in metadata.json and run \"az login\" again."},
    {"unknown", "Unbekannte Ursache", "Unknown cause",
     "Kelmora kennt diese Meldung nicht; sie steht unverändert unter „Meldung“.",
     "Kelmora does not know this message; it is shown unchanged under \"Message\".",
     "Meldung und Fehlercode in der SignTool-Dokumentation nachschlagen; Fehlercode und Correlation-ID "
     "helfen dem Support.",
     "Look up the message and the error code in the SignTool documentation; the error code and the "
     "correlation ID help support."},
};

using journal_text::ascii_lower;
using journal_text::is_ascii_alnum;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Compares bytes exactly, so classify_failure lowers the message first and its search texts are
// written in lower case.
bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Writes eight digits with leading zeros, from the top four bits (shift 28) down to the lowest: 32
// becomes "0x00000020". classify_failure compares codes as text, so width and lower case have to
// match its literals.
std::string code_text(std::uint32_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) out.push_back(digits[(value >> shift) & 0xF]);
  return out;
}

// "0x" and the hexadecimal digits in lower case, or empty when `text` (trimmed) is no 0x code.
std::string normal_code(std::string_view text) {
  std::string storage;
  text = journal_text::trim_view(text, storage);
  // At least one digit has to follow the prefix. The length is not fixed and nothing is padded:
  // "0X800B0003" becomes "0x800b0003", while "0x5" stays "0x5" and equals none of the codes tested
  // later.
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return {};
  for (char c : text.substr(2))
    if (!is_hex(c)) return {};
  return ascii_lower(text);
}

// The first "0x" with eight hexadecimal digits in a message.
std::string code_in_message(std::string_view lowered) {
  for (std::size_t p = lowered.find("0x"); p != std::string_view::npos; p = lowered.find("0x", p + 1)) {
    // A letter or digit before the zero means the hit lies inside a longer word or number, as in
    // "10x80070020"; the search goes on behind it.
    if (p > 0 && is_ascii_alnum(lowered[p - 1])) continue;
    // substr shortens the piece at the end of the message, hence the size test. It comes first
    // because eight digits also guarantee that p + 10 is not past the end, so lowered[p + 10] can
    // be read when the two differ. A ninth letter or digit there rejects the hit.
    const std::string_view digits = lowered.substr(p + 2, 8);
    if (digits.size() == 8 && std::all_of(digits.begin(), digits.end(), is_hex) &&
        (p + 10 == lowered.size() || !is_ascii_alnum(lowered[p + 10])))
      return std::string(lowered.substr(p, 10));
  }
  return {};
}

// An exit code that is an HRESULT (negative decimal, large decimal or 0x8...), as a code.
std::string code_of_exit(std::string_view exit_code) {
  // An exit code already in hexadecimal is taken as written, whatever its value; the range tests
  // below are for decimal text.
  if (const std::string hex = normal_code(exit_code); !hex.empty()) return hex;
  std::string_view t = exit_code;
  bool negative = false;
  if (!t.empty() && t.front() == '-') {
    negative = true;
    t.remove_prefix(1);
  }
  // Ten digits are enough for the largest 32-bit value, 4294967295, and the limit keeps stoll from
  // overflowing. An empty text, a lone minus or a character other than a digit gives no code.
  if (t.empty() || t.size() > 10 ||
      !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return {};
  const std::int64_t magnitude = std::stoll(std::string(t));
  const std::int64_t value = negative ? -magnitude : magnitude;
  // The same 32 bits may be printed signed or unsigned: -2147024864 here and 2147942432 in the
  // next test both become "0x80070020". A small positive exit code such as 1 passes neither test
  // and gives no code.
  if (value >= INT32_MIN && value < 0)
    return code_text(static_cast<std::uint32_t>(static_cast<std::int32_t>(value)));
  if (value >= 0x80000000LL && value <= 0xFFFFFFFFLL) return code_text(static_cast<std::uint32_t>(value));
  return {};
}

// Whether the lowered message names an HTTP status accepted by `wanted` as a status: a three-digit
// number on its own after "status", "code", "http" or "(". Bare numbers elsewhere (in a file name, a
// count) do not count; the reason phrases are matched on their own.
template <typename Wanted>
bool names_http_status(std::string_view lowered, Wanted wanted) {
  // The bound is written as p + 3 <= size because size - 3 would wrap round for a message of fewer
  // than three characters.
  for (std::size_t p = 0; p + 3 <= lowered.size(); ++p) {
    if (!(lowered[p] >= '1' && lowered[p] <= '5')) continue;
    // Together with the test behind the third digit, this accepts whole numbers only: neither
    // "1403" nor "4031" counts as 403.
    if (p > 0 && is_ascii_alnum(lowered[p - 1])) continue;
    if (!std::all_of(lowered.begin() + static_cast<std::ptrdiff_t>(p),
                     lowered.begin() + static_cast<std::ptrdiff_t>(p + 3),
                     [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    if (p + 3 < lowered.size() && is_ascii_alnum(lowered[p + 3])) continue;
    const int status = (lowered[p] - '0') * 100 + (lowered[p + 1] - '0') * 10 + (lowered[p + 2] - '0');
    // A number that is not wanted does not end the search; a wanted status may come later in the
    // message.
    if (!wanted(status)) continue;
    std::string_view before = lowered.substr(0, p);
    while (!before.empty() && (before.back() == ' ' || before.back() == ':' || before.back() == '='))
      before.remove_suffix(1);
    for (std::string_view word : {"status", "code", "http", "("})
      if (before.size() >= word.size() && before.substr(before.size() - word.size()) == word) return true;
  }
  return false;
}

bool any_of_texts(std::string_view lowered, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return contains(lowered, n); });
}

std::string cell(const csv::Table& table, const csv::Row& row, std::string_view name) {
  const int column = table.column(name);
  // A column the log lacks, or a row too short to reach it, gives an empty text, so the record is
  // still read. The negative test comes before the cast, which would turn -1 into a huge index.
  if (column < 0 || static_cast<std::size_t>(column) >= row.size()) return {};
  return row[static_cast<std::size_t>(column)];
}

std::string last_component(std::string_view path) {
  // Either separator counts, whichever system wrote the path: "out/bin\app.exe" gives "app.exe". A
  // path without a separator is returned whole, and one that ends in a separator gives an empty
  // name.
  const std::size_t slash = path.find_last_of("\\/");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

const std::vector<FailureCause>& failure_causes() { return CAUSES; }

const FailureCause& failure_cause(std::string_view key) {
  for (const FailureCause& cause : CAUSES)
    if (cause.key == key) return cause;
  // A key that is not in the table gets the last entry, so "unknown" has to stay at the end of
  // CAUSES. A misspelt key in classify_failure would end here without an error.
  return CAUSES.back();
}

// The first test that matches decides, so the order is part of the result: causes with a distinct
// code or phrase come first, then timestamps, refusals and service errors, and the generic
// 0x80004005 last. Moving a test can change the cause of a message that matches two of them.
const FailureCause& classify_failure(std::string_view phase, std::string_view exit_code,
                                     std::string_view error_code, std::string_view message) {
  const std::string m = ascii_lower(message);
  // The code comes from the first source that has one: the error code, then the message, then the
  // exit code. A code in the first hides a different one in the message, though the message's
  // wording is still tested.
  std::string code = normal_code(error_code);
  if (code.empty()) code = code_in_message(m);
  if (code.empty()) code = code_of_exit(exit_code);
  const auto is = [&](std::string_view c) { return code == c; };

  // What the file itself or the tool brings comes first: these codes mean the same in every phase.
  if (is("0x80070020") || contains(m, "being used by another process")) return failure_cause("file-in-use");
  if (is("0x800b0003") || any_of_texts(m, {"file format cannot be signed", "not one supported or known"}))
    return failure_cause("unsupported-file-type");
  if (is("0x80070032")) return failure_cause("signtool-too-old");
  if (is("0x8007000b") || contains(m, "must match the subject name"))
    return failure_cause("msix-publisher-mismatch");
  // Recognised by wording alone and before the phase is looked at, so this message means the
  // library even when the phase is "timestamp".
  if (contains(m, "no certificates were found that met all the given criteria"))
    return failure_cause("dlib-not-loaded");
  // A refused or throttled timestamp server is a timestamp failure, not one of the signing service.
  if (ascii_lower(phase) == "timestamp" ||
      any_of_texts(
          m, {"timestamp server", "to timestamp", "timestamping", "time stamp", "/tr option", "/t option"}))
    return failure_cause("timestamp");
  // The last three hexadecimal digits of these codes are the HTTP status: 0x193 is 403 and 0x191
  // is 401. The phrases catch messages that give no number.
  if (is("0x80190193") || is("0x80190191") ||
      names_http_status(m, [](int s) { return s == 401 || s == 403; }) ||
      any_of_texts(m, {"forbidden", "unauthorized", "authorizationpermissionmismatch",
                       "credentialunavailable", "failed to retrieve a token", "authorizationfailed"}))
    return failure_cause("access-denied");
  // 0x1ad is 429. The second test takes 0x801901f0 to 0x801901ff, that is 496 to 511, and so
  // includes 500 (0x1f4) and 503 (0x1f7). Codes are in lower case here, so 'f' is the highest
  // digit possible. The size is tested first so that code[8] exists.
  if (is("0x801901ad") || (code.size() == 10 && code.substr(0, 8) == "0x801901" && code[8] >= 'f') ||
      names_http_status(m, [](int s) { return s == 429 || (s >= 500 && s <= 599); }) ||
      any_of_texts(m, {"internal server error", "service unavailable", "bad gateway", "gateway timeout",
                       "too many requests"}))
    return failure_cause("service-error");
  // Tested this late because the code is generic. A message with both "0x80004005" and "status:
  // 403" has already returned as access-denied above; what arrives here offered nothing more
  // precise.
  if (is("0x80004005")) return failure_cause("signer-failed");
  return failure_cause("unknown");
}

std::string cause_explanation(const FailureCause& cause, std::string_view lang) {
  // Whatever is not exactly "de" gets the English texts.
  const bool de = lang == "de";
  std::string out(de ? cause.explanation_de : cause.explanation_en);
  out += ' ';
  out += de ? cause.remedy_de : cause.remedy_en;
  return out;
}

FailureList read_failure_log(const fs::path& source_root, timeutil::Seconds now) {
  const csv::Table table = detail::read_csv(source_root / fs::path(std::string(FAILURE_LOG_NAME)));
  FailureList out;
  out.reserve(table.rows.size());
  for (auto row = table.rows.rbegin(); row != table.rows.rend(); ++row) {
    const auto get = [&](std::string_view name) { return cell(table, *row, name); };
    FailureRecord f;
    f.timestamp_local = get("TimestampLocal");
    f.timestamp_utc = get("TimestampUTC");
    f.program = get("Program");
    f.artifact_path = get("ArtifactPath");
    f.artifact_name = get("ArtifactName");
    // The path stands in for an empty name, so it has to be read before this line.
    if (f.artifact_name.empty()) f.artifact_name = last_component(f.artifact_path);
    f.phase = get("Phase");
    f.exit_code = get("ExitCode");
    f.error_code = get("ErrorCode");
    f.message = get("Message");
    f.endpoint = get("Endpoint");
    f.account = get("CodeSigningAccountName");
    f.profile = get("CertificateProfileName");
    f.correlation_id = get("CorrelationId");
    f.machine = get("Machine");
    f.operation_id = get("OperationId");
    f.file_sha256 = get("FileSha256");
    // The local timestamp has priority, and the UTC one is read when that fails. epoch and month
    // are both taken from the one result, so the sort order and the monthly counts rest on the
    // same moment.
    std::optional<timeutil::ZonedTime> when = timeutil::read_zoned_timestamp(f.timestamp_local, now);
    if (!when) when = timeutil::read_zoned_timestamp(f.timestamp_utc, now);
    const timeutil::ZonedTime zoned = when ? *when : timeutil::parse_timestamp("", now);
    f.epoch = zoned.epoch;
    f.month = timeutil::month_text(zoned);
    // Needs the phase, codes and message filled in above. The pointer leads into CAUSES, which is
    // constant and not resized, so it stays valid when the record is moved or sorted.
    f.cause = &classify_failure(f.phase, f.exit_code, f.error_code, f.message);
    out.push_back(std::move(f));
  }
  // The rows were taken last first, so a stable sort keeps a later row before an earlier one.
  std::stable_sort(out.begin(), out.end(),
                   [](const FailureRecord& a, const FailureRecord& b) { return a.epoch > b.epoch; });
  return out;
}

std::map<std::string, std::size_t> failures_per_month(const FailureList& failures) {
  std::map<std::string, std::size_t> out;
  // operator[] starts a new month at zero. Months without a failure have no key, and the counts
  // add up to the size of the list.
  for (const FailureRecord& f : failures) ++out[f.month];
  return out;
}

std::size_t failures_in_month(const FailureList& failures, std::string_view month) {
  // Compares the text exactly, so month has to be in the form that timeutil::month_text writes.
  // The result equals the entry in failures_per_month, or zero where that has none.
  return static_cast<std::size_t>(std::count_if(failures.begin(), failures.end(),
                                                [&](const FailureRecord& f) { return f.month == month; }));
}

// Compares the phase as written, whereas classify_failure lowers it first: "Sign" comes back as
// "Sign". A phase that is not listed is shown unchanged, and an empty one stays empty.
std::string phase_text_de(std::string_view phase) {
  if (phase == "sign") return "Signieren";
  if (phase == "timestamp") return "Zeitstempel";
  if (phase == "verify") return "Prüfung";
  return std::string(phase);
}

// Has to list the same phases as phase_text_de; one added there alone would appear here as its raw
// key.
std::string phase_text_en(std::string_view phase) {
  if (phase == "sign") return "Signing";
  if (phase == "timestamp") return "Timestamp";
  if (phase == "verify") return "Verification";
  return std::string(phase);
}

}  // namespace kelmora
