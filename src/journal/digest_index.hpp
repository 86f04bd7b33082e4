#pragma once
// Finding journal entries by the SHA-256 of a file: "was this exact binary signed, and when?"
//
// A DigestIndex is built once per record list (one refresh) and answers each lookup with a binary
// search, so that a journal of a million entries answers in microseconds. An entry's FileSha256 is
// compared without regard to letter case and to white space at either end (u_isspace); a value that
// is not then exactly 64 hexadecimal digits can never equal a digest and is not indexed.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "journal/record.hpp"

namespace kelmora {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The digest written in `text` (64 hexadecimal digits in any case, surrounded by any white space),
// or nullopt.
std::optional<Sha256Digest> parse_digest(std::string_view text);

class DigestIndex {
 public:
  DigestIndex() = default;
  // Indexes `records`; the index refers to them by position and does not keep them.
  explicit DigestIndex(const RecordList& records);

  // Positions in the indexed list of the entries whose FileSha256 equals `digest`, ascending (the
  // list's order: newest first for a synchronised journal). Empty when none does.
  std::vector<std::uint32_t> find(const Sha256Digest& digest) const;
  // The same for a digest in text form; empty for a text that is not a digest.
  std::vector<std::uint32_t> find(std::string_view digest_text) const;

  // Number of indexed entries (those with a well-formed FileSha256).
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Sha256Digest digest;
    std::uint32_t position;
  };
  std::vector<Entry> entries_;  // sorted by (digest, position)
};

// The answer for one file.
struct FileVerification {
  std::filesystem::path file;          // as given
  std::string digest;                  // lower-case hexadecimal SHA-256; empty when the file was unreadable
  std::string error;                   // why the file could not be read; empty otherwise
  std::vector<std::uint32_t> matches;  // positions of the matching entries, as DigestIndex::find
  bool found() const { return !matches.empty(); }
};

// Hashes the file (streamed) and looks it up. Only a regular file is hashed: opened without following
// a link under its name and without waiting (files::read_chunks), so a link, a pipe or a device is an
// error, as is a file whose size or modification time changed while it was hashed. An unreadable
// file (missing, a folder, no permission, refused) gives a result with its error and no matches;
// nothing throws for it. Hashing looks at `stop` between pieces of the file and throws Cancelled once
// a stop was requested.
FileVerification verify_file(const std::filesystem::path& file, const DigestIndex& index,
                             std::stop_token stop = {});

}  // namespace kelmora
