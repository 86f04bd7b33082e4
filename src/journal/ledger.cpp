#include "journal/ledger.hpp"

#include <array>
#include <map>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json_writer.hpp"
#include "core/unicode.hpp"
#include "journal/sync.hpp"
#include "platform/platform.hpp"

namespace kelmora {

namespace {

const std::string ZERO_HASH(64, '0');
constexpr std::array<std::string_view, 2> LOG_NAMES = {AUTOMATIC_LOG_NAME, MANUAL_LOG_NAME};

std::string hex(const crypto::Sha256Digest& digest) { return crypto::to_hex(digest.data(), digest.size()); }

bool is_hash_text(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<LogChange> change_from_name(std::string_view name) {
  for (LogChange c : {LogChange::New, LogChange::Appended, LogChange::Rewritten, LogChange::Shrunk})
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
  json::Value value;
  try {
    if (!json::nesting_within(line, 1)) throw std::invalid_argument("nesting");
    value = json::parse(line);
  } catch (const std::exception&) {
    problem = "kein gültiges JSON";
    return std::nullopt;
  }
  if (!value.is_object()) {
    problem = "kein JSON-Objekt";
    return std::nullopt;
  }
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
  const auto size = value.find("size");
  if (size == value.end() || !size->is_number_unsigned()) {
    problem = "der Schlüssel \"size\" fehlt oder ist keine Bytezahl";
    return std::nullopt;
  }
  entry.size = size->get<std::uint64_t>();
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

std::string entry_line(const LedgerEntry& e) {
  json::Value value = json::Value::object();
  value["log"] = e.log;
  value["folder"] = e.folder;
  value["size"] = e.size;
  value["sha256"] = e.sha256;
  value["change"] = std::string(log_change_name(e.change));
  value["time"] = e.time;
  value["prev"] = e.prev;
  json::WriteOptions options;
  options.indent = -1;
  return json::write(value, options);
}

// A log's bytes as the audit sees them: a missing log is empty.
std::string read_log_bytes(const fs::path& path) {
  return files::is_regular_file(path) ? files::read_file(path) : std::string();
}

std::string rewritten_text(const fs::path& log, const LedgerEntry& last) {
  return quoted(log) + " wurde nachträglich geändert: Die am " + last.time + " gelesenen " +
         std::to_string(last.size) + " Bytes haben nicht mehr denselben SHA-256.";
}

std::string shrunk_text(const fs::path& log, const LedgerEntry& last, std::uint64_t size) {
  return quoted(log) + " wurde gekürzt: " + std::to_string(size) + " statt " + std::to_string(last.size) +
         " Bytes wie am " + last.time + ".";
}

}  // namespace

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
  }
  return "new";
}

const LedgerEntry* Ledger::last(std::string_view folder, std::string_view log) const {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (it->folder == folder && it->log == log) return &*it;
  return nullptr;
}

std::optional<Ledger> read_ledger(const fs::path& workspace) {
  const fs::path path = ledger_path(workspace);
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  if (ec || status.type() != fs::file_type::regular)
    throw LedgerError(quoted(path) + ": Das Prüfprotokoll ist keine lesbare Datei.", 0, false);
  Ledger ledger;
  try {
    ledger.text = files::read_file(path);
  } catch (const FileError& e) {
    throw LedgerError(e.what(), 0, false);
  }
  std::string_view rest = ledger.text;
  std::string prev_hash = ZERO_HASH;
  for (std::size_t number = 1; !rest.empty(); ++number) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    std::string problem;
    auto entry = parse_entry(line, problem);
    if (!entry)
      throw LedgerError(
          quoted(path) + ": Zeile " + std::to_string(number) + " ist unlesbar (" + problem + ").", number,
          false);
    if (entry->prev != prev_hash)
      throw LedgerError(
          quoted(path) + ": Die Hash-Kette ist in Zeile " + std::to_string(number) + " unterbrochen.", number,
          true);
    prev_hash = crypto::sha256_hex(line);
    ledger.entries.push_back(std::move(*entry));
  }
  return ledger;
}

std::string ledger_folder_text(const fs::path& source_root) {
  std::error_code ec;
  fs::path folder = fs::absolute(source_root, ec);
  if (ec) folder = source_root;
  const fs::path resolved = fs::weakly_canonical(folder, ec);
  folder = ec ? folder.lexically_normal() : resolved.lexically_normal();
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  std::string_view text_form;
  const std::string raw = platform::path_text(folder);
  text_form = raw;
  // The key is JSON text, so it must be UTF-8; a folder name that is not keeps a stable substitute.
  std::string out;
  while (const auto at = text::first_invalid_utf8(text_form)) {
    out.append(text_form.substr(0, *at));
    out.append("\xEF\xBF\xBD");
    text_form.remove_prefix(*at + 1);
  }
  out.append(text_form);
  return out;
}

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

LedgerUpdate::LedgerUpdate(fs::path workspace, const fs::path& source_root)
    : workspace_(std::move(workspace)), source_root_(source_root), folder_(ledger_folder_text(source_root)) {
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

void LedgerUpdate::observe(std::string_view log_name, std::string_view bytes) {
  if (!usable_) return;
  const LedgerEntry* last = ledger_ ? ledger_->last(folder_, log_name) : nullptr;
  LogComparison comparison = compare_log(bytes, last);
  Observation seen{last ? std::optional<LogMark>(LogMark{last->size, last->sha256}) : std::nullopt,
                   comparison};
  observations_.emplace_back(std::string(log_name), std::move(seen));
  if (!comparison.change) return;
  const fs::path log = source_root_ / fs::path(std::string(log_name));
  if (*comparison.change == LogChange::Rewritten)
    findings_.push_back({LedgerFinding::Kind::Rewritten, "Warnung: " + rewritten_text(log, *last)});
  else if (*comparison.change == LogChange::Shrunk)
    findings_.push_back(
        {LedgerFinding::Kind::Shrunk, "Warnung: " + shrunk_text(log, *last, comparison.size)});
  pending_.push_back({std::string(log_name), std::move(comparison)});
}

std::optional<LedgerUpdate::Observation> LedgerUpdate::observation(std::string_view log_name) const {
  for (const auto& [log, seen] : observations_)
    if (log == log_name) return seen;
  return std::nullopt;
}

void LedgerUpdate::stage(timeutil::Seconds now) {
  if (!usable_ || pending_.empty() || staged_) return;
  std::string text = ledger_ ? ledger_->text : std::string();
  std::string prev = ZERO_HASH;
  if (!text.empty()) {
    if (text.back() != '\n') text.push_back('\n');
    const std::string_view body(text.data(), text.size() - 1);
    const std::size_t start = body.rfind('\n');
    prev = crypto::sha256_hex(start == std::string_view::npos ? body : body.substr(start + 1));
  }
  const std::string time = timeutil::local_text(timeutil::to_local_or(now, now));
  for (const Pending& p : pending_) {
    LedgerEntry entry{p.log, folder_, p.comparison.size, p.comparison.sha256, *p.comparison.change,
                      time,  prev};
    const std::string line = entry_line(entry);
    text += line;
    text.push_back('\n');
    prev = crypto::sha256_hex(line);
  }
  staged_.emplace(ledger_path(workspace_), files::WriteOptions{.durable_rename = false});
  try {
    staged_->write(text);
    staged_->seal();
  } catch (...) {
    staged_.reset();
    throw;
  }
}

void LedgerUpdate::commit() {
  if (!staged_) return;
  staged_->commit();
  staged_.reset();
  pending_.clear();
}

AuditReport audit_ledger(const fs::path& workspace, const fs::path& source_root) {
  AuditReport report;
  const fs::path path = ledger_path(workspace);
  std::optional<Ledger> ledger;
  try {
    ledger = read_ledger(workspace);
  } catch (const LedgerError& e) {
    report.lines.push_back(e.what());
    report.broken = true;
    return report;
  }
  if (!ledger) {
    report.lines.push_back(quoted(path) +
                           ": Noch kein Prüfprotokoll vorhanden; die nächste Synchronisation legt es an.");
    return report;
  }
  report.lines.push_back(quoted(path) + ": " + std::to_string(ledger->entries.size()) +
                         " Einträge, die Hash-Kette ist vollständig.");

  // Changes recorded by earlier synchronisations: each happened between the entry before it and the
  // synchronisation that found it.
  std::map<std::pair<std::string, std::string>, const LedgerEntry*> previous;
  for (const LedgerEntry& e : ledger->entries) {
    const auto key = std::make_pair(e.folder, e.log);
    const LedgerEntry* before = previous.count(key) ? previous[key] : nullptr;
    previous[key] = &e;
    if (before == nullptr || (e.change != LogChange::Rewritten && e.change != LogChange::Shrunk)) continue;
    const fs::path log = platform::path_from_text(e.folder) / platform::path_from_text(e.log);
    const std::string what = e.change == LogChange::Rewritten ? "nachträglich geändert" : "gekürzt";
    report.lines.push_back(quoted(log) + ": zwischen " + before->time + " und " + e.time + " " + what + " (" +
                           std::to_string(before->size) + " → " + std::to_string(e.size) + " Bytes).");
    report.broken = true;
  }

  // The logs as they are now, against their last entries.
  const std::string folder = ledger_folder_text(source_root);
  for (std::string_view name : LOG_NAMES) {
    const fs::path log = source_root / fs::path(std::string(name));
    const std::string bytes = read_log_bytes(log);
    const LedgerEntry* last = ledger->last(folder, name);
    const LogComparison now = compare_log(bytes, last);
    if (last == nullptr) {
      report.lines.push_back(quoted(log) + ": noch nicht im Prüfprotokoll (" + std::to_string(now.size) +
                             " Bytes).");
      continue;
    }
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
