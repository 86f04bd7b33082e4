#pragma once
// The Authenticode signature inside a file: is it there, does it still cover the file's bytes, who
// signed, with which time stamp, and does the chain lead to a trusted root. Offline, without Qt:
// OpenSSL reads the PKCS#7 structures; the file formats around them are parsed here, bounded.
//
// Formats:
//   - Portable executables, found by their 'MZ' and 'PE\0\0' headers whatever the name ends in (a file
//     ending in .exe .dll .sys .ocx .efi .scr .drv .cpl .mui without them is a damaged executable).
//     The signature is the certificate table of the optional header (PE32 and PE32+), a list of
//     WIN_CERTIFICATE entries (revision 2.0, type PKCS_SIGNED_DATA). The image hash covers the file
//     without the checksum field, the table's directory entry and the table itself; since nothing
//     covers the table, it must end the file and hold exactly one entry, whose SignedData fills it up to
//     at most 7 zero bytes of alignment.
//   - PowerShell scripts (.ps1 .psm1 .psd1): the base64 block between "# SIG # Begin signature block"
//     and "# SIG # End signature block" at the end, each line "# <base64>"; PowerShell's XML files
//     (.ps1xml .psc1 .cdxml) carry the same block in XML comments, "<!-- SIG # Begin signature block -->",
//     "<!-- <base64> -->" lines and "<!-- SIG # End signature block -->" (as osslsigncode signs them).
//     The script's hash is taken over the text before the line end that opens the block, in UTF-16LE (a
//     UTF-8 byte-order mark becomes U+FEFF and is hashed too). Only UTF-8 scripts are hashed; for others
//     the digest stays unchecked (`digest_note`). Any other line inside the block is damage.
//   - .msi .msp .msix .msixbundle .appx .appxbundle .cab .cat: Format::NotExamined, nothing is read.
//   - Anything else: Format::None (not a signable file).
//
// Contract: examine_file() and examine_bytes() never throw for what a file holds. Every length and
// offset read from it is checked before use; a hostile or broken file yields `damage` (a German
// sentence), never a read outside the file. A file that cannot be read at all yields `error`. The
// file is read in pieces (constant memory apart from the certificate table, which may hold at most
// MAX_TABLE_BYTES), and `stop` is asked between pieces. Digests are compared only where the signature
// itself verifies against its signer's certificate; the chain is checked only against a CA file given
// (or its roots read before, ExamineOptions::trust) or, on Windows, by the system, at the time of the time
// stamp where there is one and its authority is trusted, else at `now`. The older PKCS#9 counter-signature is
// reported (time, authority) but never trusted, since its own signature is not verified: it never moves the
// check back in time. All times are UTC texts "YYYY-MM-DDTHH:MM:SSZ".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.hpp"
#include "core/timestamp.hpp"

namespace kelmora::signature {

enum class Format { None, PortableExecutable, PowerShell, NotExamined };
// "none", "pe", "powershell", "not-examined" (the JSON form).
std::string_view format_name(Format format);
// Format by the file name alone (the PE header is looked at when the file is read).
Format format_by_name(const std::filesystem::path& path);

enum class Chain { NotChecked, Trusted, Untrusted };
// "not-checked", "trusted", "untrusted".
std::string_view chain_name(Chain chain);

struct Timestamp {
  std::string time;             // UTC text
  timeutil::Seconds epoch = 0;  // the same instant
  std::string authority;        // subject of the time-stamping authority's certificate; empty if absent
  bool rfc3161 = true;          // false: the older PKCS#9 counter-signature
};

// A certificate as the report names it. Subjects and issuers are RFC 2253 texts in UTF-8.
struct Certificate {
  std::string subject;
  std::string issuer;
  std::string serial;  // upper-case hexadecimal
  std::string not_before;
  std::string not_after;
  timeutil::Seconds not_before_epoch = 0;
  timeutil::Seconds not_after_epoch = 0;
};

// A further signature carried inside the first one (signatures with other digests, added later).
struct NestedSignature {
  std::string digest_algorithm;
  std::string signer;                  // subject; empty when the signer's certificate is missing
  std::optional<Timestamp> timestamp;  // none when absent or unreadable
};

struct SignatureReport {
  Format format = Format::None;
  std::string error;       // the file could not be read (the reader's message); nothing else then
  bool cancelled = false;  // `stop` answered true; nothing else is meaningful then
  bool present = false;    // a signature was found (it may still be damaged)
  std::string damage;      // why the signature (or the executable around it) is unusable; empty if sound
  // Whether the digest computed over the file equals the signed one; nullopt when not compared (no
  // signature, damaged, or not computed for this format).
  std::optional<bool> digest_matches;
  std::string digest_algorithm;  // "SHA-256", "SHA-1", ...; empty without a usable signature
  std::string signed_digest;     // lower-case hexadecimal, as the signature states it
  std::string computed_digest;   // lower-case hexadecimal, as computed over the file; empty if not computed
  std::string digest_note;       // why a sound signature's digest was not compared (German); else empty
  std::optional<Certificate> signer;
  std::optional<Timestamp> timestamp;
  // Whether the time of signing (the time stamp's, else the signed signing-time attribute) lies within
  // the signer's validity; nullopt when no time of signing is known.
  std::optional<bool> signed_within_validity;
  Chain chain = Chain::NotChecked;
  // Why the chain failed or was not checked, or that a trusted one was checked as of now because the
  // time stamp's authority is not trusted (German); empty otherwise.
  std::string chain_detail;
  // With a CA file: whether the time stamp's authority chains to its roots (only then is the chain
  // checked at the time stamp's time). nullopt without a time stamp or without a CA file.
  std::optional<bool> timestamp_trusted;
  std::vector<NestedSignature> nested;
  std::string file_sha256;  // lower-case hexadecimal SHA-256 of the whole file when asked for; else empty

  bool damaged() const { return !damage.empty(); }
};

// Trusted roots read from a CA file once, for every examination of a run. The store is never changed
// after loading, and OpenSSL verifies chains against an unchanging store from several threads at once
// (its lookups take the store's lock), so one TrustStore serves every thread.
class TrustStore;

struct ExamineOptions {
  // Certificates of trusted roots (PEM); the chain is checked against them (on every system).
  std::optional<std::filesystem::path> ca_file;
  // The same roots already read (load_trust_store); when given, the chain is checked against them and
  // `ca_file` is not read again. check_release fills it once for all its files.
  std::shared_ptr<const TrustStore> trust;
  // Without a CA file on Windows: ask the system (WinVerifyTrust) whether it trusts the file.
  bool system_trust = true;
  // The moment the chain is checked at when no time stamp says when the file was signed.
  timeutil::Seconds now = 0;
  // Also the SHA-256 of the whole file (the journal's digest), in the same pass; for executables and
  // scripts only (not for Format::None and Format::NotExamined, which are not read through).
  bool file_sha256 = false;
  // Asked between pieces of work; true ends the examination with `cancelled`. May be empty.
  std::function<bool()> stop;
};

// The most bytes a certificate table may hold; real ones hold a few kilobytes.
inline constexpr std::uint64_t MAX_TABLE_BYTES = 16u << 20;
// The largest PowerShell script read (it is read whole).
inline constexpr std::uint64_t MAX_SCRIPT_BYTES = 64u << 20;

// Examines the file under `path`: only a regular file, never through a link under its own name. A file
// whose size or time changes while it is read gives `error`.
SignatureReport examine_file(const std::filesystem::path& path, const ExamineOptions& options);
// The same over bytes in memory; `name` only decides the format by its ending. `system_trust` is
// ignored: the chain stays not checked unless `ca_file` or `trust` is given.
SignatureReport examine_bytes(std::string_view bytes, const std::filesystem::path& name,
                              const ExamineOptions& options);

// The roots of the CA file, or nullptr when it holds no certificate OpenSSL reads.
std::shared_ptr<const TrustStore> load_trust_store(const std::filesystem::path& ca_file);
// Why the CA file cannot serve as trusted roots (German, naming the file), or nullopt when it holds at
// least one certificate OpenSSL reads.
std::optional<std::string> ca_file_problem(const std::filesystem::path& ca_file);

// The report in German lines, the same for the journal tool and the desktop program:
//   Signatur: <state>
//   Prüfsumme (<algorithm>): stimmt überein | stimmt NICHT überein: die Datei wurde nach dem Signieren
//   verändert Signiert von: <subject> Aussteller: <issuer> Seriennummer: <serial> Gültig: <not before> bis
//   <not after> Zeitstempel: <time> von <authority> | Zeitstempel: keiner Signaturzeit in der Gültigkeit: ja
//   | nein | unbekannt Vertrauenskette: vertrauenswürdig [(<detail>)] | nicht vertrauenswürdig (<detail>) |
//   hier nicht geprüft (<detail>) Weitere Signatur: <algorithm>, <signer>[, Zeitstempel <time>]
// with <state> one of "keine", "vorhanden", "beschädigt: <damage>", "Format nicht untersucht",
// "nicht lesbar: <error>", "Prüfung abgebrochen"; only "vorhanden" is followed by the other lines
// (a damaged one by the signer lines it could still read).
std::vector<std::string> signature_lines_de(const SignatureReport& report);

// The JSON form: {"present", "digest_matches", "digest_algorithm", "signer", "issuer", "serial",
// "not_before", "not_after", "timestamp": null | {"time", "authority", "kind"}, "chain", "chain_detail",
// "timestamp_trusted", "format", "damage", "signed_within_validity", "nested": [...], ["error"]}; texts
// and answers that are unknown are null.
json::Value signature_json(const SignatureReport& report);

}  // namespace kelmora::signature
