/*
 * Keeps a hash-chained record of how many bytes of the two raw logs were read and with which
 * SHA-256, so that a later run can tell appended bytes from changed or missing ones. A
 * LedgerUpdate reads the ledger when it is constructed, takes one observation per log, turns the
 * changes into chained lines in memory with stage() and appends them to the file with commit();
 * the calls need that order. Reading starts from a checkpoint where one fits and from the first
 * line otherwise. audit_ledger() goes through the same reading and comparison but writes nothing:
 * its result is a list of German lines and a flag.
 */
#include "journal/ledger.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/csv.hpp"
#include "core/files.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/unicode.hpp"
#include "journal/normalise.hpp"
#include "journal/sync.hpp"
#include "platform/platform.hpp"

namespace kelmora {

namespace {

// Stands as "prev" in the first line of a ledger, which has no line before it. It has the length
// and digits of a SHA-256 in hex, so is_hash_text() accepts it and the first line needs no special
// case.
const std::string ZERO_HASH(64, '0');
constexpr std::array<std::string_view, 2> LOG_NAMES = {AUTOMATIC_LOG_NAME, MANUAL_LOG_NAME};

std::string hex(const crypto::Sha256Digest& digest) { return crypto::to_hex(digest.data(), digest.size()); }

// Upper-case digits are refused because hashes are compared as text further on: the same digest in
// another spelling would count as a different one and look like a broken chain or a rewritten log.
bool is_hash_text(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// change_from_name() searches this list, so a LogChange missing here could still be written by
// entry_line() but would make its line unreadable at the next start, and with it the ledger.
constexpr std::array<LogChange, 7> CHANGES = {LogChange::New,    LogChange::Appended,    LogChange::Rewritten,
                                              LogChange::Shrunk, LogChange::Unavailable, LogChange::Returned,
                                              LogChange::Moved};
// Fills "sha256" in the entry of a log that could not be read. The field has to hold a digest even
// then, since parse_entry() accepts no line without one.
const std::string EMPTY_HASH = crypto::sha256_hex("");

// Goes through log_change_name() for each kind, so the names stand in one place for both
// directions. An unknown name gives nullopt, which parse_entry() reports as a problem with the
// line.
std::optional<LogChange> change_from_name(std::string_view name) {
  for (LogChange c : CHANGES)
    if (log_change_name(c) == name) return c;
  return std::nullopt;
}

std::string quoted(const fs::path& path) { return "'" + platform::path_text(path) + "'"; }

fs::path ledger_path(const fs::path& workspace) {
  return workspace / fs::path(std::string(LEDGER_FILE_NAME));
}

// The entry on one line, or a description of what is wrong with it.
std::optional<LedgerEntry> parse_entry(std::string_view line, std::string& problem) {
  if (line.empty()) {
    problem = "leere Zeile";
    return std::nullopt;
  }
  // Tested before the JSON is parsed so that damaged bytes get their own description instead of
  // passing as a syntax error.
  if (!text::is_valid_utf8(line)) {
    problem = "kein gültiges UTF-8";
    return std::nullopt;
  }
  json::Value value;
  try {
    value = json::read(line, 1);
  } catch (const json::ReadError&) {
    problem = "kein gültiges JSON";
    return std::nullopt;
  }
  if (!value.is_object()) {
    problem = "kein JSON-Objekt";
    return std::nullopt;
  }
  // Fetches a required text value. The calls below are joined by ||, so the first key that fails
  // ends the check and `problem` names exactly that key.
  const auto text = [&](const char* key, std::string& out) {
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) {
      problem = std::string("der Schlüssel \"") + key + "\" fehlt oder ist kein Text";
      return false;
    }
    out = it->get<std::string>();
    return true;
  };
  LedgerEntry entry;
  std::string change;
  if (!text("log", entry.log) || !text("folder", entry.folder) || !text("sha256", entry.sha256) ||
      !text("change", change) || !text("time", entry.time) || !text("prev", entry.prev))
    return std::nullopt;
  // A negative or fractional number is refused here. The size later serves as a length for cutting
  // the log into its recorded and its new part, so it has to be a whole count of bytes.
  const auto size = value.find("size");
  if (size == value.end() || !size->is_number_unsigned()) {
    problem = "der Schlüssel \"size\" fehlt oder ist keine Bytezahl";
    return std::nullopt;
  }
  entry.size = size->get<std::uint64_t>();
  // "resolved" may be absent; the field then stays empty, which history() takes as the mark of a
  // line written without it. When the key is there it must hold text, as the others must.
  if (value.find("resolved") != value.end() && !text("resolved", entry.resolved)) return std::nullopt;
  const auto kind = change_from_name(change);
  if (!kind) {
    problem = "unbekannte Änderung \"" + change + "\"";
    return std::nullopt;
  }
  entry.change = *kind;
  if (!is_hash_text(entry.sha256) || !is_hash_text(entry.prev)) {
    problem = "\"sha256\" oder \"prev\" ist kein SHA-256 in Kleinbuchstaben";
    return std::nullopt;
  }
  return entry;
}

// The line's text is what the chain hashes, without its LF. Readers hash the bytes as they stand
// in the file and do not serialise the entry again, so a different key order or spacing here would
// leave lines already written valid.
std::string entry_line(const LedgerEntry& e) {
  json::Value value = json::Value::object();
  value["log"] = e.log;
  value["folder"] = e.folder;
  value["size"] = e.size;
  value["sha256"] = e.sha256;
  value["change"] = std::string(log_change_name(e.change));
  value["time"] = e.time;
  value["prev"] = e.prev;
  // An empty value is left out rather than written as "". An entry without "resolved" that passes
  // through the checkpoint therefore comes back just as it was.
  if (!e.resolved.empty()) value["resolved"] = e.resolved;
  json::WriteOptions options;
  // No indentation keeps the entry on one line, which read_lines() depends on: it splits the
  // ledger at each LF.
  options.indent = -1;
  return json::write(value, options);
}

// "Byte 0xfc an Position 17 ist kein gültiges UTF-8", "Byte 0x00 an Position 17 ist ein NUL-Byte".
std::string damaged_byte_text(std::uint64_t at, unsigned char byte) {
  // The longest text fits: 22 characters up to the number, at most 20 digits for a 64-bit position
  // and the closing NUL make 43.
  char text[48];
  std::snprintf(text, sizeof text, "Byte 0x%02x an Position %llu", static_cast<unsigned>(byte),
                static_cast<unsigned long long>(at));
  return std::string(text) + (byte == 0 ? " ist ein NUL-Byte" : " ist kein gültiges UTF-8");
}

// The rows of a log that the synchronisation keeps out of the journal, as the audit lists them.
class KeptOutRows final : public RecordSink {
 public:
  // Rows that do reach the journal are of no interest here; the sink collects the offsets of those
  // left out.
  void add(JournalRecord&&) override {}
  void incomplete_wrapper_row(std::size_t offset) override { incomplete.push_back(offset); }
  void damaged_row(std::size_t offset, DamagedByte first) override { damaged.emplace_back(offset, first); }
  std::vector<std::size_t> incomplete;
  std::vector<std::pair<std::size_t, DamagedByte>> damaged;
};

// Text with bytes that are not UTF-8 replaced by U+FFFD, for JSON keys.
std::string utf8_or_substitute(std::string_view text_form) {
  // Each invalid byte becomes one U+FFFD: "a", 0xFF, "b" turns into "a", the three bytes of
  // U+FFFD, "b". Cutting the text one byte behind the bad position guarantees progress, so the
  // loop ends even when all bytes are invalid.
  std::string out;
  while (const auto at = text::first_invalid_utf8(text_form)) {
    out.append(text_form.substr(0, *at));
    out.append("\xEF\xBF\xBD");
    text_form.remove_prefix(*at + 1);
  }
  out.append(text_form);
  return out;
}

// Gives one spelling per folder, since entries are found by comparing this text. "/data/x/.." is
// normalised to "/data/", whose file name is empty, and parent_path() then drops the separator:
// "/data". A root such as "/" has no relative part and stays as it is.
std::string folder_text(fs::path folder) {
  folder = folder.lexically_normal();
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  return utf8_or_substitute(platform::path_text(folder));
}

std::string unavailable_text(const fs::path& log, const LedgerEntry& last, std::string_view cause) {
  return quoted(log) + " ist nicht verfügbar (" + std::string(cause) + "): Die am " + last.time +
         " gelesenen " + std::to_string(last.size) +
         " Bytes fehlen im Journal, bis das Protokoll zurück ist; es wird dann mit diesem Stand verglichen.";
}

std::string moved_text(const fs::path& folder, const LedgerEntry& last, std::string_view resolved) {
  return "Der Signierordner " + quoted(folder) + " führt jetzt nach '" + std::string(resolved) + "', am " +
         last.time + " noch nach '" + last.resolved + "'.";
}

std::string rewritten_text(const fs::path& log, const LedgerEntry& last) {
  return quoted(log) + " wurde nachträglich geändert: Die am " + last.time + " gelesenen " +
         std::to_string(last.size) + " Bytes haben nicht mehr denselben SHA-256.";
}

std::string shrunk_text(const fs::path& log, const LedgerEntry& last, std::uint64_t size) {
  return quoted(log) + " wurde gekürzt: " + std::to_string(size) + " statt " + std::to_string(last.size) +
         " Bytes wie am " + last.time + ".";
}

// The last entry before each (folder, log) that was not "unavailable".
using EventMap = std::map<std::pair<std::string, std::string>, LedgerEntry>;

// The audit's lines about the changes recorded by entries[from...]: each happened between the entry
// before it and the synchronisation that found it; a rewrite or shrink after an outage is measured
// against the last entry before the outage. Sets `broken` on a rewrite or shrink.
void add_events(const std::vector<LedgerEntry>& entries, std::size_t from, EventMap& previous,
                std::vector<std::string>& lines, bool& broken) {
  for (std::size_t i = from; i < entries.size(); ++i) {
    const LedgerEntry& e = entries[i];
    const auto key = std::make_pair(e.folder, e.log);
    const auto found = previous.find(key);
    // Copied, not referenced: the next statement may overwrite the map's entry for this key.
    // Unavailable entries do not get into the map, so with 500 bytes read, then an outage, then a
    // shrink to 300, the line reads "500 → 300 Bytes" and names the time before the outage.
    const std::optional<LedgerEntry> before =
        found == previous.end() ? std::nullopt : std::optional<LedgerEntry>(found->second);
    if (e.change != LogChange::Unavailable) previous[key] = e;
    const fs::path log = platform::path_from_text(e.folder) / platform::path_from_text(e.log);
    if (e.change == LogChange::Unavailable) {
      lines.push_back(quoted(log) + ": am " + e.time + " nicht verfügbar.");
      continue;
    }
    if (e.change == LogChange::Moved && before) {
      lines.push_back(quoted(log) + ": zwischen " + before->time + " und " + e.time +
                      " führt der Ordner nach '" + e.resolved + "' statt nach '" + before->resolved + "'.");
      continue;
    }
    // New, appended and returned logs give no line, and neither does an entry whose predecessor is
    // not known, since there is nothing to measure it against. An outage or a moved folder gives a
    // line above but leaves `broken` alone.
    if (!before || (e.change != LogChange::Rewritten && e.change != LogChange::Shrunk)) continue;
    const std::string what = e.change == LogChange::Rewritten ? "nachträglich geändert" : "gekürzt";
    lines.push_back(quoted(log) + ": zwischen " + before->time + " und " + e.time + " " + what + " (" +
                    std::to_string(before->size) + " → " + std::to_string(e.size) + " Bytes).");
    broken = true;
  }
}

fs::path checkpoint_path(const fs::path& workspace) {
  return workspace / fs::path(std::string(LEDGER_CHECKPOINT_NAME));
}

// Parses the lines of `text` (which starts at line `number`) onto `ledger`, continuing the chain from
// `prev_hash`. A last line without LF that is no entry is left out (cut off by a crash).
void read_lines(const fs::path& path, std::string_view text, std::size_t number, std::string prev_hash,
                Ledger& ledger) {
  std::string_view rest = text;
  for (; !rest.empty(); ++number) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    std::string problem;
    auto entry = parse_entry(line, problem);
    // Leaving the loop before `rest` is advanced keeps the fragment out of ledger.size. With 600
    // bytes of whole lines and 50 bytes of fragment, size ends at 600 while file_size is 650, and
    // commit() cuts the file back to 600 before it appends. An unreadable line that does end in LF
    // is an error instead.
    if (!entry && end == std::string_view::npos) break;
    if (!entry)
      throw LedgerError(
          quoted(path) + ": Zeile " + std::to_string(number) + " ist unlesbar (" + problem + ").", number,
          false);
    if (entry->prev != prev_hash)
      throw LedgerError(
          quoted(path) + ": Die Hash-Kette ist in Zeile " + std::to_string(number) + " unterbrochen.", number,
          true);
    // Hashed without the LF, as stage() does it. A last line that parses but lacks its LF is
    // accepted as an entry; ends_with_line_end then tells stage() to supply the line end first.
    prev_hash = crypto::sha256_hex(line);
    // ledger.size is still the offset at which `text` begins in the file, because it is advanced
    // after the loop. Adding the position within `text` gives the line's offset in the whole file.
    ledger.last_line_start = ledger.size + static_cast<std::uint64_t>(line.data() - text.data());
    ledger.entries.push_back(std::move(*entry));
    // Counted apart from `entries`: behind a checkpoint the vector holds a summary of the earlier
    // lines, so its length is not the number of lines in the file.
    ++ledger.line_count;
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    ledger.ends_with_line_end = end != std::string_view::npos;
  }
  ledger.size += text.size() - rest.size();
  ledger.last_line_hash = prev_hash;
}

// The ledger read from its checkpoint on: the checkpoint's summary, then the lines behind it. nullopt
// when there is no checkpoint or it does not fit the ledger (then the ledger is read whole); a broken
// line behind it throws LedgerError as in a whole reading.
std::optional<Ledger> read_from_checkpoint(const fs::path& workspace) {
  const fs::path path = ledger_path(workspace);
  Ledger ledger;
  std::string tail;
  std::string last_line;
  // A key that is missing or has the wrong type throws from at() or get() and ends in the same
  // nullopt as an unreadable file. read_lines() is called outside this block on purpose: a
  // LedgerError from it must reach the caller and not be turned into another attempt.
  try {
    if (!files::is_regular_file(checkpoint_path(workspace))) return std::nullopt;
    const std::string text = files::read_file(checkpoint_path(workspace));
    const json::Value cp = json::read(text, 2);
    ledger.checkpoint_lines = ledger.line_count = cp.at("lines").get<std::size_t>();
    ledger.size = cp.at("size").get<std::uint64_t>();
    ledger.last_line_start = cp.at("last_line_start").get<std::uint64_t>();
    last_line = cp.at("last_line").get<std::string>();
    for (const auto& line : cp.at("entries")) {
      std::string problem;
      auto entry = parse_entry(line.get<std::string>(), problem);
      if (!entry) return std::nullopt;
      ledger.entries.push_back(std::move(*entry));
    }
    // Marks where the summary ends. The events of the entries before this index are already told
    // in `recorded`, so add_events() starts here and does not report them twice.
    ledger.summary_entries = ledger.entries.size();
    for (const auto& line : cp.at("recorded")) ledger.recorded.push_back(line.get<std::string>());
    ledger.recorded_broken = cp.at("broken").get<bool>();
    // Guarantees a line length of at least 1 below; otherwise the subtraction would wrap round and
    // the index line_length - 1 would be meaningless.
    if (ledger.last_line_start >= ledger.size) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    // Starts at the last line the checkpoint covers, not behind it, so that this line can be
    // hashed and compared.
    in.seekg(static_cast<std::streamoff>(ledger.last_line_start));
    tail.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.eof() && !in) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The checkpoint's last line must still stand where it stood, unchanged.
  const std::size_t line_length = static_cast<std::size_t>(ledger.size - ledger.last_line_start);
  // With last_line_start 400 and size 600 the line is 200 bytes long: the tail must have at least
  // 200 bytes, byte 199 must be the LF and the 199 bytes before it must have the recorded hash.
  // The length is tested first because the index depends on it.
  if (tail.size() < line_length || tail[line_length - 1] != '\n' ||
      crypto::sha256_hex(std::string_view(tail).substr(0, line_length - 1)) != last_line)
    return std::nullopt;
  ledger.file_size = ledger.last_line_start + tail.size();
  read_lines(path, std::string_view(tail).substr(line_length), ledger.line_count + 1, last_line, ledger);
  return ledger;
}

// Sums the ledger up in its checkpoint: the last entry and the last one that was not "unavailable" per
// (folder, log), and the audit's lines about what was recorded. A checkpoint that cannot be written is
// no loss: the ledger is then read whole, as it is without one.
void write_checkpoint(const fs::path& workspace, const Ledger& ledger) {
  // Builds on the previous checkpoint: its lines are taken over and those for the entries read or
  // committed since then are added, so the audit's account of old changes survives although their
  // entries are dropped.
  std::vector<std::string> recorded = ledger.recorded;
  bool broken = ledger.recorded_broken;
  EventMap previous;
  // Puts back the state at the end of the old summary. Without it the first rewrite or shrink
  // behind the checkpoint would have no entry to be compared with and would go unreported.
  for (std::size_t i = 0; i < ledger.summary_entries; ++i)
    if (ledger.entries[i].change != LogChange::Unavailable)
      previous[{ledger.entries[i].folder, ledger.entries[i].log}] = ledger.entries[i];
  add_events(ledger.entries, ledger.summary_entries, previous, recorded, broken);
  // Per key the last available entry and the last entry, in ledger order: history() walks the entries
  // from the back and takes the first that fits, and a log's entries may stand under two keys (lines
  // without "resolved" under the resolved folder), so the summary must keep their order.
  std::map<std::pair<std::string, std::string>, std::pair<const LedgerEntry*, const LedgerEntry*>> summary;
  for (const LedgerEntry& e : ledger.entries) {
    auto& [available, last] = summary[{e.folder, e.log}];
    last = &e;
    if (e.change != LogChange::Unavailable) available = &e;
  }
  std::vector<const LedgerEntry*> kept;
  for (const auto& [key, pair] : summary) {
    if (pair.first) kept.push_back(pair.first);
    // A log whose newest entry is an available one has the same pointer twice and is kept once.
    // During an outage two entries are kept: the state last read and the outage itself.
    if (pair.second != pair.first) kept.push_back(pair.second);
  }
  // The entries stand in one vector, so their addresses are their order.
  std::sort(kept.begin(), kept.end(), std::less<const LedgerEntry*>());
  json::Value cp = json::Value::object();
  cp["lines"] = ledger.line_count;
  cp["size"] = ledger.size;
  cp["last_line_start"] = ledger.last_line_start;
  // The hash of the line, not its text; read_from_checkpoint() compares it and also continues the
  // chain from it.
  cp["last_line"] = ledger.last_line_hash;
  json::Value entries = json::Value::array();
  // Stored as text in the form of a ledger line, so that parse_entry() reads both. They are not
  // checked against the chain, which has gaps once entries are dropped.
  for (const LedgerEntry* e : kept) entries.push_back(entry_line(*e));
  cp["entries"] = std::move(entries);
  json::Value lines = json::Value::array();
  for (const std::string& line : recorded) lines.push_back(line);
  cp["recorded"] = std::move(lines);
  cp["broken"] = broken;
  try {
    files::write_file_atomic(checkpoint_path(workspace), json::write(cp) + "\n");
  } catch (const FileError&) {
    // see above
  }
}

}  // namespace

// These names stand in ledgers on disk. A changed name would make the lines that use the old one
// unreadable for parse_entry().
std::string_view log_change_name(LogChange change) {
  switch (change) {
    case LogChange::New:
      return "new";
    case LogChange::Appended:
      return "appended";
    case LogChange::Rewritten:
      return "rewritten";
    case LogChange::Shrunk:
      return "shrunk";
    case LogChange::Unavailable:
      return "unavailable";
    case LogChange::Returned:
      return "returned";
    case LogChange::Moved:
      return "moved";
  }
  return "new";
}

// Walks back from the newest entry until it meets one that is not "unavailable". After an appended
// and then an unavailable entry, `last` is the outage and `available` the appended one; in normal
// operation both point to the same entry, and for an unknown log both are null. The pointers lead
// into `entries` and must not be kept across commit(), which lets the vector grow.
Ledger::History Ledger::history(std::string_view folder, std::string_view resolved_folder,
                                std::string_view log) const {
  History found;
  for (auto it = entries.rbegin(); it != entries.rend() && found.available == nullptr; ++it) {
    if (it->log != log) continue;
    // An entry without "resolved" also counts when its folder is the one the current folder leads
    // to, so the history of such lines carries on when the folder is reached through a link.
    if (it->folder != folder && !(it->resolved.empty() && it->folder == resolved_folder)) continue;
    if (found.last == nullptr) found.last = &*it;
    if (it->change != LogChange::Unavailable) found.available = &*it;
  }
  return found;
}

std::optional<Ledger> read_ledger(const fs::path& workspace) {
  const fs::path path = ledger_path(workspace);
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // Taken before `ec` is looked at, since status() may set an error code for a missing file as
  // well. A missing ledger is a normal start; one that is there but cannot be read must not be
  // mistaken for it, or a second chain would begin.
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  if (ec || status.type() != fs::file_type::regular)
    throw LedgerError(quoted(path) + ": Das Prüfprotokoll ist keine lesbare Datei.", 0, false);
  if (auto from_checkpoint = read_from_checkpoint(workspace)) return from_checkpoint;
  std::string text;
  try {
    text = files::read_file(path);
  } catch (const FileError& e) {
    // Converted because audit_ledger() catches LedgerError alone and reports it as a line of its
    // result.
    throw LedgerError(e.what(), 0, false);
  }
  Ledger ledger;
  ledger.file_size = text.size();
  read_lines(path, text, 1, ZERO_HASH, ledger);
  return ledger;
}

std::string ledger_folder_text(const fs::path& source_root) {
  std::error_code ec;
  fs::path folder = fs::absolute(source_root, ec);
  return folder_text(ec ? source_root : folder);
}

// Unlike ledger_folder_text() this follows links: for a folder "/sign" that links to "/srv/a" the
// first gives "/sign" and this one "/srv/a". Comparing it with the recorded value shows that a
// link has been pointed elsewhere. weakly_canonical() also copes with a path whose end does not
// exist.
std::string ledger_resolved_text(const fs::path& source_root) {
  std::error_code ec;
  fs::path folder = fs::absolute(source_root, ec);
  if (ec) folder = source_root;
  const fs::path resolved = fs::weakly_canonical(folder, ec);
  return folder_text(ec ? folder : resolved);
}

// With 100 bytes recorded: 80 bytes are Shrunk, whatever they contain; 100 bytes with the same
// hash are no change; 130 bytes are Appended when the first 100 still have the recorded hash and
// Rewritten when they do not. Without an entry a log with content is New, while an empty one gives
// no change and so gets no entry.
LogComparison compare_log(std::string_view bytes, const LedgerEntry* last) {
  LogComparison result;
  result.size = bytes.size();
  crypto::Sha256 hash;
  if (last == nullptr || bytes.size() < last->size) {
    hash.update(bytes);
    result.sha256 = hex(hash.digest());
    if (last != nullptr)
      result.change = LogChange::Shrunk;
    else if (!bytes.empty())
      result.change = LogChange::New;
    return result;
  }
  // One pass: the digest of the recorded part is taken on the way to the digest of the whole.
  hash.update(bytes.substr(0, last->size));
  const std::string prefix = hex(hash.digest());
  if (bytes.size() == last->size) {
    result.sha256 = prefix;
  } else {
    hash.update(bytes.substr(last->size));
    result.sha256 = hex(hash.digest());
  }
  if (prefix != last->sha256)
    result.change = LogChange::Rewritten;
  else if (bytes.size() > last->size)
    result.change = LogChange::Appended;
  return result;
}

// An unreadable ledger does not stop the synchronisation: the error becomes a finding and
// `usable_` turns false. The observing methods and stage() then return at once, nothing gets
// staged, and commit() leaves the file alone.
LedgerUpdate::LedgerUpdate(fs::path workspace, const fs::path& source_root)
    : workspace_(std::move(workspace)),
      source_root_(source_root),
      folder_(ledger_folder_text(source_root)),
      resolved_(ledger_resolved_text(source_root)) {
  try {
    ledger_ = read_ledger(workspace_);
  } catch (const Error& e) {
    usable_ = false;
    findings_.push_back(
        {LedgerFinding::Kind::LedgerUnusable,
         "Warnung: " + std::string(e.what()) +
             " Es bleibt unverändert; nachträgliche Änderungen der Rohprotokolle werden nicht "
             "erkannt."});
  }
}

bool LedgerUpdate::has_history() const {
  if (!usable_ || !ledger_) return false;
  for (std::string_view name : LOG_NAMES)
    if (ledger_->history(folder_, resolved_, name).available != nullptr) return true;
  return false;
}

void LedgerUpdate::observe(std::string_view log_name, std::string_view bytes) {
  if (!usable_) return;
  const Ledger::History history =
      ledger_ ? ledger_->history(folder_, resolved_, log_name) : Ledger::History{};
  const LedgerEntry* base = history.available;
  // Compared with the last state that was read, not with the newest entry, which may be an outage
  // of size 0 and would make the whole log look appended.
  LogComparison comparison = compare_log(bytes, base);
  const bool returned = history.last != nullptr && history.last->change == LogChange::Unavailable;
  // The folder may be a link that now leads elsewhere; the logs there are compared all the same.
  const bool moved = base != nullptr && !base->resolved.empty() && base->resolved != resolved_;
  // One entry holds one change, and a change of the content comes first, then the return, then the
  // move. A log that comes back with more bytes is recorded as Appended; that ends the outage too,
  // as history() then finds an available entry as the newest.
  if (!comparison.change && returned) comparison.change = LogChange::Returned;
  if (!comparison.change && moved) comparison.change = LogChange::Moved;
  Observation seen;
  if (history.last) seen.last = LogMark{history.last->size, history.last->sha256};
  seen.comparison = comparison;
  // Records how far the content is known to be as it was. For a base of 100 bytes grown to 130 the
  // value is 100, so is_new_part() is false for a row at byte 40 and true for one at byte 100.
  // After a rewrite or shrink no part is confirmed this way.
  if (base && (!comparison.change ||
               (*comparison.change != LogChange::Rewritten && *comparison.change != LogChange::Shrunk)))
    seen.confirmed = base->size;
  // Both logs lie in the same folder, so the flag keeps the second observation from repeating the
  // warning.
  if (moved && !moved_reported_) {
    moved_reported_ = true;
    findings_.push_back(
        {LedgerFinding::Kind::Moved, "Warnung: " + moved_text(source_root_, *base, resolved_)});
  }
  const fs::path log = source_root_ / fs::path(std::string(log_name));
  // `base` cannot be null in these two branches: compare_log() reports a rewrite or shrink only
  // against an entry.
  if (comparison.change == LogChange::Rewritten)
    findings_.push_back({LedgerFinding::Kind::Rewritten, "Warnung: " + rewritten_text(log, *base)});
  else if (comparison.change == LogChange::Shrunk)
    findings_.push_back(
        {LedgerFinding::Kind::Shrunk, "Warnung: " + shrunk_text(log, *base, comparison.size)});
  observe_change(log_name, std::move(seen));
}

void LedgerUpdate::observe_unavailable(std::string_view log_name, std::string_view cause_de) {
  if (!usable_) return;
  const Ledger::History history =
      ledger_ ? ledger_->history(folder_, resolved_, log_name) : Ledger::History{};
  Observation seen;
  if (history.last) seen.last = LogMark{history.last->size, history.last->sha256};
  seen.comparison.sha256 = EMPTY_HASH;
  // An outage is recorded and reported once, when it begins: a log already marked unavailable gets
  // no further entry, and one that was never read gets none at all. An available entry implies a
  // last one, so `history.last` needs no test of its own.
  if (history.available != nullptr && history.last->change != LogChange::Unavailable) {
    seen.comparison.change = LogChange::Unavailable;
    const fs::path log = source_root_ / fs::path(std::string(log_name));
    findings_.push_back({LedgerFinding::Kind::Unavailable,
                         "Warnung: " + unavailable_text(log, *history.available, cause_de)});
  }
  observe_change(log_name, std::move(seen));
}

// The observation is kept even without a change, because is_new_part() needs it for unchanged logs
// as well. A log should be observed once per update: observation() returns the first match, while
// a second change would still add a line.
void LedgerUpdate::observe_change(std::string_view log_name, Observation seen) {
  if (seen.comparison.change) pending_.push_back({std::string(log_name), seen.comparison});
  observations_.emplace_back(std::string(log_name), std::move(seen));
}

// Also false for a log that was not observed, which includes each log when the ledger is unusable.
bool LedgerUpdate::is_new_part(std::string_view log_name, std::uint64_t offset) const {
  const auto seen = observation(log_name);
  return seen && offset >= seen->confirmed;
}

std::optional<LedgerUpdate::Observation> LedgerUpdate::observation(std::string_view log_name) const {
  for (const auto& [log, seen] : observations_)
    if (log == log_name) return seen;
  return std::nullopt;
}

// Prepares the lines in memory without touching the file. A second call before commit() does
// nothing, so the same changes are not staged twice.
void LedgerUpdate::stage(timeutil::Seconds now) {
  if (!usable_ || pending_.empty() || !staged_.empty()) return;
  std::string prev = ledger_ ? ledger_->last_line_hash : ZERO_HASH;
  // Closes a last line that was complete but had no LF. Without this byte the first new entry
  // would be glued to it and both would become unreadable.
  if (ledger_ && !ledger_->ends_with_line_end) staged_.push_back('\n');
  const std::string time = timeutil::local_text(timeutil::to_local_or(now, now));
  for (const Pending& p : pending_) {
    LedgerEntry entry{p.log, folder_, p.comparison.size, p.comparison.sha256, *p.comparison.change,
                      time,  prev,    resolved_};
    const std::string line = entry_line(entry);
    // Overwritten in each round, so it ends as the offset of the last line within the staged text.
    // With a first line of 200 bytes and its LF, the second starts at 201, or at 202 when a
    // leading LF was staged.
    staged_last_line_start_ = staged_.size();
    staged_ += line;
    staged_.push_back('\n');
    prev = crypto::sha256_hex(line);
    staged_entries_.push_back(std::move(entry));
  }
  staged_last_line_ = prev;
}

void LedgerUpdate::commit() {
  if (staged_.empty()) return;
  const fs::path path = ledger_path(workspace_);
  const std::uint64_t expected = ledger_ ? ledger_->file_size : 0;
  std::error_code ec;
  // The size is compared with file_size, which includes a cut-off last line, and not with the size
  // of the readable part. A ledger that did not exist when it was read is expected to be absent or
  // empty still.
  const std::uint64_t size = fs::exists(path, ec) ? fs::file_size(path, ec) : 0;
  // Lines that another writer appended since the ledger was read would make ours break the chain.
  if (ec || size != expected)
    throw FileError(quoted(path) +
                    ": Das Prüfprotokoll wurde während der Synchronisation verändert; die neuen Einträge "
                    "folgen bei der nächsten Synchronisation.");
  if (ledger_ && ledger_->size != ledger_->file_size) {
    fs::resize_file(path, ledger_->size, ec);  // the cut-off last line of a crash
    if (ec) throw FileError(platform::error_message(ec, path));
  }
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (out) out.write(staged_.data(), static_cast<std::streamsize>(staged_.size()));
  if (out) out.flush();
  // A stream failure need not set errno; EIO stands in so that the message has a cause. The
  // exception leaves the state in memory as it was, since that is updated after a successful
  // write.
  if (!out) throw FileError(platform::error_message(errno != 0 ? errno : EIO, path));
  out.close();
  Ledger& now = ledger_ ? *ledger_ : ledger_.emplace();
  // Must come before the next statement: the offset is counted from the old end of the ledger,
  // which `now.size` holds until then.
  now.last_line_start = now.size + staged_last_line_start_;
  now.file_size = now.size = now.size + staged_.size();
  now.ends_with_line_end = true;
  now.last_line_hash = staged_last_line_;
  now.line_count += staged_entries_.size();
  for (LedgerEntry& e : staged_entries_) now.entries.push_back(std::move(e));
  // With the staged text and the pending changes gone, another commit() returns at once instead of
  // appending the same lines again.
  staged_entries_.clear();
  staged_.clear();
  pending_.clear();
  // Done last, when size and hash describe a file that ends in a full line, as
  // read_from_checkpoint() demands. The lines are counted from the checkpoint the ledger was read
  // from, or from its start without one.
  if (now.line_count - now.checkpoint_lines >= LEDGER_CHECKPOINT_EVERY) write_checkpoint(workspace_, now);
}

// The message must begin with "Warnung: ", here and in the two row findings below: audit_ledger()
// cuts off that many characters without looking at them.
LedgerFinding unclosed_quote_finding(const fs::path& log, std::uint64_t offset) {
  return {LedgerFinding::Kind::UnclosedQuote,
          "Warnung: " + quoted(log) + ": Das Feld in Anführungszeichen ab Byte " + std::to_string(offset) +
              " wird nie geschlossen; die Zeilen danach werden als eigene Zeilen gelesen."};
}

LedgerFinding incomplete_row_finding(const fs::path& log, std::uint64_t offset) {
  return {LedgerFinding::Kind::IncompleteRow,
          "Warnung: " + quoted(log) + ": Die Zeile des Wrappers ab Byte " + std::to_string(offset) +
              " ist unvollständig (Spalten fehlen oder FileSha256 hat nicht 64 Hexadezimalziffern); sie "
              "wird nicht ins Journal übernommen."};
}

// `offset` is where the row starts and names it in the message, while `at` is the position of its
// first damaged byte. Both count from the start of the log.
LedgerFinding damaged_row_finding(const fs::path& log, std::uint64_t offset, std::uint64_t at,
                                  unsigned char byte) {
  return {LedgerFinding::Kind::DamagedRow,
          "Warnung: " + quoted(log) + ": Die Zeile ab Byte " + std::to_string(offset) + " ist beschädigt (" +
              damaged_byte_text(at, byte) +
              "); sie wird nicht ins Journal übernommen, die übrigen Zeilen werden gelesen."};
}

// Plain text and not a LedgerFinding, without the "Warnung: " of the others, so the audit can take
// it over as it is.
std::string damaged_header_message(const fs::path& log, std::uint64_t at, unsigned char byte) {
  return quoted(log) + ": Die Kopfzeile ist beschädigt (" + damaged_byte_text(at, byte) +
         "); ohne sie ist keine Zeile des Protokolls lesbar.";
}

AuditReport audit_ledger(const fs::path& workspace, const fs::path& source_root) {
  AuditReport report;
  const fs::path path = ledger_path(workspace);
  std::optional<Ledger> ledger;
  try {
    ledger = read_ledger(workspace);
  } catch (const LedgerError& e) {
    // Ends the audit: without a readable ledger there is no entry to hold the logs against, so the
    // report consists of this one line.
    report.lines.push_back(e.what());
    report.broken = true;
    return report;
  }
  if (!ledger) {
    report.lines.push_back(quoted(path) +
                           ": Noch kein Prüfprotokoll vorhanden; die nächste Synchronisation legt es an.");
  } else {
    report.lines.push_back(quoted(path) + ": " + std::to_string(ledger->line_count) +
                           " Einträge, die Hash-Kette ist vollständig" +
                           (ledger->checkpoint_lines == 0
                                ? std::string(".")
                                : " ab Zeile " + std::to_string(ledger->checkpoint_lines) +
                                      " (der Prüfpunkt fasst die Zeilen davor zusammen)."));
  }

  if (ledger) {
    report.lines.insert(report.lines.end(), ledger->recorded.begin(), ledger->recorded.end());
    report.broken = ledger->recorded_broken;
    // Same preparation as in write_checkpoint(): the summary supplies the earlier states, and
    // events are derived for the entries behind it. The lines taken over from the checkpoint come
    // first, which keeps the report in the order of the ledger.
    EventMap previous;
    for (std::size_t i = 0; i < ledger->summary_entries; ++i)
      if (ledger->entries[i].change != LogChange::Unavailable)
        previous[{ledger->entries[i].folder, ledger->entries[i].log}] = ledger->entries[i];
    add_events(ledger->entries, ledger->summary_entries, previous, report.lines, report.broken);
  }

  // The logs as they are now, against their last entries.
  const std::string folder = ledger_folder_text(source_root);
  const std::string resolved = ledger_resolved_text(source_root);
  // The findings' texts without their "Warnung: ".
  const auto add_finding = [&](const LedgerFinding& finding) {
    constexpr std::string_view WARNING = "Warnung: ";
    report.lines.push_back(finding.message_de.substr(WARNING.size()));
    report.broken = true;
  };
  for (std::string_view name : LOG_NAMES) {
    const fs::path log = source_root / fs::path(std::string(name));
    const std::optional<bulk::Bytes> content = detail::read_log_file(log);
    // A view into `content`, which therefore has to live as long as `bytes` is used. A log that
    // could not be read gives nullopt and is thereby kept apart from an empty one.
    const std::optional<std::string_view> bytes =
        content ? std::optional<std::string_view>(bulk::view(*content)) : std::nullopt;
    const Ledger::History history = ledger ? ledger->history(folder, resolved, name) : Ledger::History{};
    const LedgerEntry* last = history.available;
    if (bytes) {
      // What the synchronisation would report about the content, in the same order.
      const std::vector<DamagedByte> damaged = find_damaged_lines(*bytes);
      KeptOutRows kept_out;
      const csv::RowEnds ends = find_rows_kept_out(*bytes, name == MANUAL_LOG_NAME, kept_out, damaged);
      // When the first damaged byte lies in the header row, this one line replaces the findings
      // about single rows, which mean nothing without the header.
      if (!damaged.empty() && damaged.front().at < csv::header_row_end(*bytes)) {
        report.lines.push_back(damaged_header_message(log, damaged.front().at, damaged.front().byte));
        report.broken = true;
      } else {
        if (ends.unclosed_quote) add_finding(unclosed_quote_finding(log, *ends.unclosed_quote));
        for (std::size_t offset : kept_out.incomplete) add_finding(incomplete_row_finding(log, offset));
        for (const auto& [offset, first] : kept_out.damaged)
          add_finding(damaged_row_finding(log, offset, first.at, first.byte));
      }
    }
    // The checks above concern the log's content alone and run without a ledger too; those below
    // need its entries.
    if (!ledger) continue;
    // A log that is absent is reported but does not set `broken`: it may come back and is then
    // compared with its last entry.
    if (!bytes) {
      report.lines.push_back(quoted(log) + (last ? ": nicht verfügbar; zuletzt am " + last->time +
                                                       " gelesen (" + std::to_string(last->size) + " Bytes)."
                                                 : ": nicht vorhanden und noch nicht im Prüfprotokoll."));
      continue;
    }
    const LogComparison now = compare_log(*bytes, last);
    if (last == nullptr) {
      report.lines.push_back(quoted(log) + ": noch nicht im Prüfprotokoll (" + std::to_string(now.size) +
                             " Bytes).");
      continue;
    }
    // With an entry to compare against, compare_log() can give no change, Appended, Rewritten or
    // Shrunk, so the last branch has two cases to tell apart. The difference in the Appended
    // branch cannot wrap round, as that result requires more bytes than were recorded: 130 now and
    // 100 then give 30.
    if (!now.change) {
      report.lines.push_back(quoted(log) + ": unverändert seit " + last->time + " (" +
                             std::to_string(now.size) + " Bytes).");
    } else if (*now.change == LogChange::Appended) {
      report.lines.push_back(quoted(log) + ": seit " + last->time + " um " +
                             std::to_string(now.size - last->size) +
                             " Bytes ergänzt; der bis dahin gelesene Teil ist unverändert.");
    } else {
      report.lines.push_back(quoted(log) + ": seit " + last->time +
                             (*now.change == LogChange::Rewritten
                                  ? " nachträglich geändert: Die damals gelesenen " +
                                        std::to_string(last->size) +
                                        " Bytes haben nicht mehr denselben SHA-256."
                                  : " gekürzt: " + std::to_string(now.size) + " statt " +
                                        std::to_string(last->size) + " Bytes."));
      report.broken = true;
    }
  }
  return report;
}

}  // namespace kelmora
