#pragma once
// Was every file of a release signed? Walks release folders, examines the signature of every signable
// file (signature/authenticode.hpp) and sorts each into one of six groups; the journal tool's
// "check-release" prints the result, the desktop program shows it as a table.
//
// Walking: every folder given is walked to the bottom (the folder itself may be reached through links,
// as any path may). No link inside is followed, neither to a folder nor to a file: each link found (a
// symbolic link, on Windows a junction too) is listed in `links` and examined no further, so nothing
// outside the folders is read. Just before a file is read, the folders between the folder given and
// the file are asked again: a folder replaced by a link since the walk makes the file unreadable
// (Damaged) rather than lead outside. A folder that cannot be
// listed is reported as an unreadable entry of the Damaged group. A file counts as signable when its name
// says so (signature::format_by_name) or it starts with a PE header; other files are counted in `skipped` and
// not listed.
//
// Groups, in their order; a file is put into the first that fits, read from the bottom up:
//   Signed        signed, digest correct, time-stamped, and its SHA-256 is in the journal
//   NotInJournal  the same, but the journal has no entry with its SHA-256
//   NoTimestamp   signed and intact, but without a time stamp (dies with the certificate), or with one
//                 whose authority does not chain to the CA file given
//   Damaged       signature damaged, digest mismatch (changed after signing), chain untrusted against
//                 the CA file given, or the file could not be read
//   NotSigned     no signature
//   NotExamined   a format whose signature is not read here (MSI, MSIX, APPX, CAB, catalogues)
// The release passes (exit status 0 of the tool) when no file falls into NoTimestamp, Damaged or
// NotSigned.
//
// Speed: the files are hashed on all processors at once (tasks::run_side_by_side), each file in one
// pass that yields both the Authenticode digest and the journal's SHA-256.
#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.hpp"
#include "journal/digest_index.hpp"
#include "signature/authenticode.hpp"

namespace kelmora::tools {

enum class ReleaseGroup { Signed, NotInJournal, NoTimestamp, Damaged, NotSigned, NotExamined };
inline constexpr std::size_t RELEASE_GROUP_COUNT = 6;

// German heading of the group ("Signiert, mit Zeitstempel und im Journal", ...).
std::string_view release_group_de(ReleaseGroup group);
// JSON key of the group: "signed", "not_in_journal", "no_timestamp", "damaged", "not_signed",
// "not_examined".
std::string_view release_group_key(ReleaseGroup group);

struct ReleaseFile {
  std::filesystem::path path;  // as found under a folder given
  ReleaseGroup group = ReleaseGroup::NotSigned;
  std::string reason;  // for Damaged: why (German); empty otherwise
  signature::SignatureReport signature;
};

struct ReleaseReport {
  std::vector<std::filesystem::path> folders;
  std::vector<ReleaseFile> files;            // in the order found, folders in the order given
  std::vector<std::filesystem::path> links;  // links found and not followed
  std::size_t skipped = 0;                   // files that are not signable
  bool cancelled = false;                    // stopped before every file was examined

  std::array<std::size_t, RELEASE_GROUP_COUNT> counts() const;
  bool passes() const;
};

struct ReleaseOptions {
  // CA file, now, stop; file_sha256 is set by check_release itself, and so are the CA file's roots
  // (`trust`), read once for every file.
  signature::ExamineOptions examine;
  // Called after each file with the number done and the number to do, from the threads that do the
  // work (never two at once). May be empty.
  std::function<void(std::size_t done, std::size_t total)> progress;
  // Files needed before the work is split over the processors; 0 always splits (tests).
  std::size_t split_threshold = 4;
};

// The group of one examined file; `in_journal` tells whether its SHA-256 has an entry.
ReleaseGroup release_group(const signature::SignatureReport& report, bool in_journal, std::string& reason);

// Throws kelmora::Error ("Kein Ordner: '<path>'") for an argument that is not a folder; nothing is
// examined then.
ReleaseReport check_release(const std::vector<std::filesystem::path>& folders, const DigestIndex& journal,
                            const ReleaseOptions& options);

// Summary lines, then for each group but the first its heading and files ("  <path>" or
// "  <path>: <reason>"), then the links, then the verdict. Lines joined by `newline`, no final one.
std::string release_text(const ReleaseReport& report, std::string_view newline);
// {"passed": bool, "summary": {group key: count, ...}, "skipped": n, "files": [{"file", "group",
//  "reason", "signature"}], "links": [...]}
std::string release_json(const ReleaseReport& report, std::string_view newline);

}  // namespace kelmora::tools
