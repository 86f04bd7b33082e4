/*
 * Looks up journal entries by file digest through a sorted array. The constructor parses the
 * digest text of the records into 32 bytes and sorts the pairs of digest and list position; find
 * then takes the run of equal digests by binary search. verify_file hashes a file in pieces and
 * asks the index about the result. The positions refer to the record list as it was when the index
 * was built.
 */
#include "journal/digest_index.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "journal/text_match.hpp"

namespace kelmora {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool less_digest(const Sha256Digest& a, const Sha256Digest& b) { return a < b; }

}  // namespace

std::optional<Sha256Digest> parse_digest(std::string_view text) {
  std::string storage;
  const std::string_view trimmed = journal_text::trim_view(text, storage);
  // Two characters for each of the 32 bytes, so the index 2 * i + 1 in the loop ends at 63.
  if (trimmed.size() != 64) return std::nullopt;
  Sha256Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = hex_value(trimmed[2 * i]);
    const int low = hex_value(trimmed[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return digest;
}

DigestIndex::DigestIndex(const RecordList& records) {
  // Positions are stored in 32 bits; in a longer list the cast below would wrap round to the wrong
  // records.
  if (records.size() > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("too many journal entries for the digest index");
  entries_.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (auto digest = parse_digest(records[i][Field::FileSha256]))
      entries_.push_back({*digest, static_cast<std::uint32_t>(i)});
  }
  // Equal digests are ordered by position, so find() returns them in the list's order.
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    // memcmp compares unsigned bytes from the front, the same order as less_digest, which the
    // binary search in find relies on.
    const int c = std::memcmp(a.digest.data(), b.digest.data(), a.digest.size());
    return c != 0 ? c < 0 : a.position < b.position;
  });
}

std::vector<std::uint32_t> DigestIndex::find(const Sha256Digest& digest) const {
  const auto first =
      std::lower_bound(entries_.begin(), entries_.end(), digest,
                       [](const Entry& e, const Sha256Digest& d) { return less_digest(e.digest, d); });
  std::vector<std::uint32_t> out;
  for (auto it = first; it != entries_.end() && it->digest == digest; ++it) out.push_back(it->position);
  return out;
}

std::vector<std::uint32_t> DigestIndex::find(std::string_view digest_text) const {
  const auto digest = parse_digest(digest_text);
  return digest ? find(*digest) : std::vector<std::uint32_t>{};
}

FileVerification verify_file(const std::filesystem::path& file, const DigestIndex& index,
                             std::stop_token stop) {
  FileVerification result;
  result.file = file;
  try {
    // Regular files only, never through a link, and one state of the file: a pipe, a device or a file
    // that changed while it was read gives an error, not a digest.
    crypto::Sha256 hash;
    files::read_chunks(file,
                       [&](std::string_view piece) {
                         if (stop.stop_requested()) throw Cancelled();
                         hash.update(piece);
                       },
                       {.follow_links = false});
    const Sha256Digest digest = hash.digest();
    // Set last, so a failure while reading leaves the digest empty.
    result.digest = crypto::to_hex(digest.data(), digest.size());
  } catch (const Cancelled&) {
    // A cancellation has to leave the function; it must not end up as a file error in the handler
    // below.
    throw;
  } catch (const std::exception& e) {
    result.error = e.what();
    return result;
  }
  // The hexadecimal text goes through the text overload, which parses it back into the same 32
  // bytes.
  result.matches = index.find(result.digest);
  return result;
}

}  // namespace kelmora
