/*
 * Turns a list of folders into a verdict on a release. check_release first walks the folders on
 * one thread and collects paths, then lets one or more threads examine the files, and finally
 * merges their results in walk order. release_group decides the group of each examined file, and
 * the report derives its counts and verdict from those groups on demand. release_text and
 * release_json only render a finished report. The threads share an index counter, a stop flag and
 * a progress count, while each result has a slot of its own.
 */
#include "tools/release_check.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "core/error.hpp"
#include "core/tasks.hpp"
#include "platform/platform.hpp"

namespace kelmora::tools {

namespace fs = std::filesystem;

namespace {

// Output order of the groups in the text and in the JSON summary. A new group needs an entry here,
// a higher RELEASE_GROUP_COUNT (counts() uses the enum value as an index) and a case in both
// naming functions below.
constexpr std::array<ReleaseGroup, RELEASE_GROUP_COUNT> GROUPS = {
    ReleaseGroup::Signed,  ReleaseGroup::NotInJournal, ReleaseGroup::NoTimestamp,
    ReleaseGroup::Damaged, ReleaseGroup::NotSigned,    ReleaseGroup::NotExamined};

std::string quoted(const fs::path& path) { return "'" + platform::path_text(path) + "'"; }

// Filled by one walk after another, so it gathers the finds of all folders given. `files` and
// `roots` run in parallel: files[5] was found under the folder numbered roots[5], so an entry must
// be added to both together.
struct Walk {
  std::vector<fs::path> files;
  std::vector<std::size_t> roots;  // per file: the folder given it was found under
  std::vector<fs::path> links;
  std::vector<std::pair<fs::path, std::string>> unreadable;  // folders that could not be listed
  bool cancelled = false;
};

// Goes depth first and appends to `out`. A subfolder is entered at its place in the sorted order:
// entries a.exe, b and c.dll give a.exe, then the content of b, then c.dll. Once `cancelled` is
// set, every further call returns at once, and check_release drops what was gathered.
void walk(const fs::path& folder, std::size_t root, const std::function<bool()>& stop, Walk& out) {
  // A tree of many folders (a share over the network) takes a while to list: "Abbrechen" counts here too.
  if (out.cancelled || (stop && stop())) {
    out.cancelled = true;
    return;
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    out.unreadable.emplace_back(folder, platform::error_message(ec, folder));
    return;
  }
  std::vector<fs::path> entries;
  // The error_code form of increment reports a failure through `ec` instead of throwing, and may
  // end the loop by itself, so `ec` is looked at again after the loop.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  // What was listed before the failure is still walked, so one folder can contribute files and an
  // unreadable entry.
  if (ec) out.unreadable.emplace_back(folder, platform::error_message(ec, folder));
  // The same order on every system and file system.
  std::sort(entries.begin(), entries.end());
  for (const fs::path& entry : entries) {
    // Asked of the platform first: on Windows the standard library may take a junction for a folder,
    // and MinGW's follows symbolic links too.
    const bool link = platform::is_link(entry, ec);
    // symlink_status describes the entry itself and not its target. An error from either question
    // lands in `ec` and makes the entry unreadable instead of dropping it silently.
    const fs::file_status status = ec ? fs::file_status() : fs::symlink_status(entry, ec);
    if (ec) {
      out.unreadable.emplace_back(entry, platform::error_message(ec, entry));
    } else if (link || fs::is_symlink(status)) {
      out.links.push_back(entry);
    } else if (fs::is_directory(status)) {
      walk(entry, root, stop, out);
    } else if (fs::is_regular_file(status)) {
      out.files.push_back(entry);
      out.roots.push_back(root);
    }
    // Pipes, sockets and devices are no release files.
  }
}

// The first folder between `root` and `file` that is a link now, although the walk found none: one
// replaced since would lead the examination out of the release. Asked again just before reading, which
// narrows that window to a moment.
std::optional<fs::path> link_on_the_way(const fs::path& root, const fs::path& file) {
  // For root rel and file rel/a/b/x.exe this asks about rel/a and then rel/a/b. The last part is
  // the file itself and is left out by the std::next test; the root is not asked because it may be
  // reached through a link.
  fs::path at = root;
  const fs::path below = file.lexically_relative(root);
  for (auto part = below.begin(); part != below.end() && std::next(part) != below.end(); ++part) {
    at /= *part;
    std::error_code ec;
    if (platform::is_link(at, ec)) return at;
  }
  return std::nullopt;
}

}  // namespace

// There is no default case, so a compiler can warn when a new enumerator is not handled.
// NotExamined leaves the switch so that the function still ends in a return.
std::string_view release_group_de(ReleaseGroup group) {
  switch (group) {
    case ReleaseGroup::Signed:
      return "Signiert, mit Zeitstempel und im Journal";
    case ReleaseGroup::NotInJournal:
      return "Signiert, aber nicht im Journal";
    case ReleaseGroup::NoTimestamp:
      return "Signiert ohne Zeitstempel";
    case ReleaseGroup::Damaged:
      return "Signatur beschädigt oder Prüfsumme falsch (nach dem Signieren verändert)";
    case ReleaseGroup::NotSigned:
      return "Nicht signiert";
    case ReleaseGroup::NotExamined:
      break;
  }
  return "Format nicht untersucht";
}

// Scripts may depend on these words, which appear both as keys of "summary" and as the "group" of
// a file; rewording one changes the JSON format.
std::string_view release_group_key(ReleaseGroup group) {
  switch (group) {
    case ReleaseGroup::Signed:
      return "signed";
    case ReleaseGroup::NotInJournal:
      return "not_in_journal";
    case ReleaseGroup::NoTimestamp:
      return "no_timestamp";
    case ReleaseGroup::Damaged:
      return "damaged";
    case ReleaseGroup::NotSigned:
      return "not_signed";
    case ReleaseGroup::NotExamined:
      break;
  }
  return "not_examined";
}

// Counted anew on each call, so the numbers cannot drift from `files`. Unreadable folders are
// entries there too and count as Damaged.
std::array<std::size_t, RELEASE_GROUP_COUNT> ReleaseReport::counts() const {
  std::array<std::size_t, RELEASE_GROUP_COUNT> out{};
  for (const ReleaseFile& f : files) ++out[static_cast<std::size_t>(f.group)];
  return out;
}

// A cancelled run fails whatever it found, since the files not reached could be in any group.
// NotInJournal and NotExamined do not count against the release, and a completed report without
// files passes.
bool ReleaseReport::passes() const {
  const auto c = counts();
  return !cancelled && c[static_cast<std::size_t>(ReleaseGroup::NoTimestamp)] == 0 &&
         c[static_cast<std::size_t>(ReleaseGroup::Damaged)] == 0 &&
         c[static_cast<std::size_t>(ReleaseGroup::NotSigned)] == 0;
}

// The order of the tests decides the group: a file that was changed after signing and also lacks a
// time stamp is Damaged, because the digest is looked at first. A read error comes before the
// format, which may be unknown then. `reason` is cleared first so that a reused string keeps no
// old text; it is filled for Damaged and also for a time stamp from an untrusted authority.
ReleaseGroup release_group(const signature::SignatureReport& r, bool in_journal, std::string& reason) {
  reason.clear();
  if (!r.error.empty()) {
    reason = "nicht lesbar: " + r.error;
    return ReleaseGroup::Damaged;
  }
  if (r.format == signature::Format::NotExamined) return ReleaseGroup::NotExamined;
  if (r.damaged()) {
    reason = r.damage;
    return ReleaseGroup::Damaged;
  }
  if (!r.present) return ReleaseGroup::NotSigned;
  // digest_matches has three states: true, false and not compared. Comparing with false and then
  // with true keeps them apart, so that each of the two failures gets its own reason.
  if (r.digest_matches == false) {
    reason = "Die Prüfsumme stimmt nicht: die Datei wurde nach dem Signieren verändert.";
    return ReleaseGroup::Damaged;
  }
  // A signature whose digest nobody compared proves nothing about the file's content.
  if (r.digest_matches != true) {
    reason = "Die Prüfsumme wurde nicht geprüft: " +
             (r.digest_note.empty() ? std::string("unbekannter Grund") : r.digest_note) + ".";
    return ReleaseGroup::Damaged;
  }
  // Only an explicit Untrusted stops here; every other chain result goes on to the time stamp.
  if (r.chain == signature::Chain::Untrusted) {
    reason = "Vertrauenskette nicht vertrauenswürdig: " + r.chain_detail;
    return ReleaseGroup::Damaged;
  }
  if (!r.timestamp) return ReleaseGroup::NoTimestamp;
  // Likewise only an explicit false counts against the time stamp, not a trust that was left
  // undecided.
  if (r.timestamp_trusted == false) {
    reason = "Der Zeitstempel stammt von einer nicht vertrauenswürdigen Stelle.";
    return ReleaseGroup::NoTimestamp;
  }
  return in_journal ? ReleaseGroup::Signed : ReleaseGroup::NotInJournal;
}

ReleaseReport check_release(const std::vector<fs::path>& folders, const DigestIndex& journal,
                            const ReleaseOptions& options) {
  // A pass of its own before the walk, so a wrong last argument is reported before time is spent
  // on the first. is_directory follows links, which lets a link to a folder be given; a failed
  // query counts as no folder.
  for (const fs::path& folder : folders) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) throw Error("Kein Ordner: " + quoted(folder));
  }
  ReleaseReport report;
  report.folders = folders;
  Walk found;
  // The index `i` is stored with each file as its root. Folders that overlap are not merged: a
  // file below two of them is examined and listed twice.
  for (std::size_t i = 0; i < folders.size(); ++i) walk(folders[i], i, options.examine.stop, found);
  // Leaves before anything found is copied, so this report holds just the folders and the flag.
  if (found.cancelled) {
    report.cancelled = true;
    return report;
  }
  report.links = std::move(found.links);
  // These entries come ahead of the examined files. The message goes into signature.error as well,
  // so that the JSON signature part has it too.
  for (auto& [path, message] : found.unreadable) {
    ReleaseFile f;
    f.path = path;
    f.group = ReleaseGroup::Damaged;
    f.signature.error = message;
    f.reason = "nicht lesbar: " + message;
    report.files.push_back(std::move(f));
  }

  // Every file is examined by whichever thread takes it next, so that one large file does not leave
  // the other processor idle.
  const std::size_t total = found.files.size();
  // One slot per file, written only by the thread that drew its index. That needs no lock, and the
  // report keeps the walk order whichever thread finishes first.
  std::vector<std::optional<ReleaseFile>> results(total);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
  std::mutex progress_mutex;
  std::size_t done = 0;
  signature::ExamineOptions examine = options.examine;
  // The journal is searched by this hash; without it no file could be found there and an intact
  // one would end up as NotInJournal.
  examine.file_sha256 = true;
  // The roots are read once for the whole run and shared by both threads.
  if (examine.ca_file && !examine.trust) examine.trust = signature::load_trust_store(*examine.ca_file);
  // Run by each thread until the indices run out or one of them sees a cancellation; the others
  // then finish their current file and stop. It captures by reference, so the locals above must
  // outlive every thread.
  const auto work = [&] {
    for (;;) {
      if (stopped.load()) return;
      // fetch_add hands out each index once, even when two threads ask at the same moment.
      const std::size_t i = next.fetch_add(1);
      if (i >= total) return;
      signature::SignatureReport r;
      // The message takes the place of an examination: release_group turns any error into Damaged.
      if (const auto link = link_on_the_way(folders[found.roots[i]], found.files[i]))
        r.error = "Ein Ordner auf dem Weg ist inzwischen eine Verknüpfung: " + quoted(*link);
      else
        r = signature::examine_file(found.files[i], examine);
      if (r.cancelled) {
        stopped = true;
        return;
      }
      // A file without a known format leaves its slot empty and is counted as skipped later. With
      // an error it is kept, because a file that could not be read must not pass as unsignable.
      if (r.format != signature::Format::None || !r.error.empty()) {
        ReleaseFile f;
        f.path = found.files[i];
        const bool in_journal = !r.file_sha256.empty() && !journal.find(r.file_sha256).empty();
        f.group = release_group(r, in_journal, f.reason);
        // Moved only now, since release_group above still reads `r`.
        f.signature = std::move(r);
        results[i] = std::move(f);
      }
      if (options.progress) {
        // Counting inside the lock makes the numbers arrive as 1, 2, 3 and so on; counted outside,
        // 3 could be reported before 2. A slow callback holds up the other threads here.
        const std::lock_guard lock(progress_mutex);
        options.progress(++done, total);
      }
    }
  };
  // Either one copy of `work` or one per processor. The copies refer to the same counter, so files
  // are not divided up in advance: with ten files and four copies, each draws the next free index
  // from 0 to 9.
  std::vector<std::function<void()>> parts(
      tasks::worth_splitting(total, options.split_threshold) ? tasks::processors() : 1, work);
  tasks::run_side_by_side(std::span<const std::function<void()>>(parts));
  report.cancelled = stopped.load();
  // Runs after the threads are done. An empty slot means "not signable" only in a completed run;
  // after a cancellation it may also be a file nobody reached, so it is not counted.
  for (std::optional<ReleaseFile>& r : results) {
    if (r)
      report.files.push_back(std::move(*r));
    else if (!report.cancelled)
      ++report.skipped;
  }
  if (report.cancelled) report.skipped = 0;
  return report;
}

// Collects whole lines first, so that the line end is put in at one place only.
std::string release_text(const ReleaseReport& report, std::string_view newline) {
  std::vector<std::string> lines;
  const auto counts = report.counts();
  lines.push_back("Release geprüft: " + std::to_string(report.files.size()) + " signierbare Dateien, " +
                  std::to_string(report.skipped) + " weitere übersprungen");
  for (ReleaseGroup g : GROUPS)
    lines.push_back("  " + std::string(release_group_de(g)) + ": " +
                    std::to_string(counts[static_cast<std::size_t>(g)]));
  for (ReleaseGroup g : GROUPS) {
    if (g == ReleaseGroup::Signed || counts[static_cast<std::size_t>(g)] == 0) continue;
    lines.emplace_back();
    lines.push_back(std::string(release_group_de(g)) + ":");
    for (const ReleaseFile& f : report.files) {
      if (f.group != g) continue;
      lines.push_back("  " + platform::path_text(f.path) + (f.reason.empty() ? "" : ": " + f.reason));
    }
  }
  if (!report.links.empty()) {
    lines.emplace_back();
    lines.emplace_back("Verknüpfungen (nicht verfolgt):");
    for (const fs::path& link : report.links) lines.push_back("  " + platform::path_text(link));
  }
  lines.emplace_back();
  // Asked before passes(), which is false for a cancelled report too and would lead to a verdict
  // with a count of failing files, possibly 0.
  if (report.cancelled) {
    lines.emplace_back("Ergebnis: abgebrochen, nicht alle Dateien wurden geprüft.");
  } else if (report.passes()) {
    lines.emplace_back("Ergebnis: Jede signierbare Datei ist signiert, unverändert und mit Zeitstempel.");
  } else {
    // The same three groups that passes() tests. Change both together, or a failing release could
    // be reported with 0 files.
    const std::size_t failing = counts[static_cast<std::size_t>(ReleaseGroup::NoTimestamp)] +
                                counts[static_cast<std::size_t>(ReleaseGroup::Damaged)] +
                                counts[static_cast<std::size_t>(ReleaseGroup::NotSigned)];
    lines.push_back("Ergebnis: nicht veröffentlichen – " + std::to_string(failing) +
                    (failing == 1 ? " Datei ist" : " Dateien sind") +
                    " nicht signiert, beschädigt oder ohne Zeitstempel.");
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += newline;
    out += lines[i];
  }
  return out;
}

// Carries "cancelled" and "folders" too, so a reader can tell an aborted run from a failed one.
std::string release_json(const ReleaseReport& report, std::string_view newline) {
  json::Value document = json::Value::object();
  document["passed"] = report.passes();
  document["cancelled"] = report.cancelled;
  json::Value folders = json::Value::array();
  for (const fs::path& f : report.folders) folders.push_back(platform::path_text(f));
  document["folders"] = std::move(folders);
  json::Value summary = json::Value::object();
  const auto counts = report.counts();
  // Groups without files are written with 0, so a reader finds all the keys in each summary.
  for (ReleaseGroup g : GROUPS)
    summary[std::string(release_group_key(g))] = counts[static_cast<std::size_t>(g)];
  document["summary"] = std::move(summary);
  document["skipped"] = report.skipped;
  json::Value files = json::Value::array();
  for (const ReleaseFile& f : report.files) {
    json::Value item = json::Value::object();
    item["file"] = platform::path_text(f.path);
    item["group"] = std::string(release_group_key(f.group));
    // null and not an empty string marks a file that has no reason.
    item["reason"] = f.reason.empty() ? json::Value(nullptr) : json::Value(f.reason);
    item["signature"] = signature::signature_json(f.signature);
    files.push_back(std::move(item));
  }
  document["files"] = std::move(files);
  json::Value links = json::Value::array();
  for (const fs::path& l : report.links) links.push_back(platform::path_text(l));
  document["links"] = std::move(links);
  json::WriteOptions options;
  options.newline = newline;
  return json::write(document, options);
}

}  // namespace kelmora::tools
