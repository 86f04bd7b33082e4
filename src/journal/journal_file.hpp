#pragma once
// Writing and reading kelmora.csv: the rows are streamed through files::AtomicWriter into "<target>.tmp",
// which then replaces the target in one step, so a journal of a million entries never has to exist a
// second time as one text in memory.
//
// Two forms. This machine's journal: byte-order mark, the header of JOURNAL_FIELDS, one row per record
// in that order, CR LF after every row. The team journal (written by `team sync`, src/team): the same
// with one more column, AGENT_COLUMN, at the end, holding the record's agent (JournalRecord::agent()).
// A machine's own journal never has that column, so its bytes stay as they always were, and the header
// alone tells the forms apart.
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "journal/record.hpp"

namespace kelmora {

inline constexpr std::string_view AGENT_COLUMN = "Agent";

enum class JournalForm {
  Missing,  // no regular file under the name (nothing, a folder)
  Local,    // the header of JOURNAL_FIELDS
  Team,     // the header of JOURNAL_FIELDS and AGENT_COLUMN
  Other,    // any other header: not a journal Kelmora wrote
};

// Appends one journal row (JOURNAL_FIELDS order, minimal quoting, CR LF); `with_agent` adds the
// record's agent as the last cell.
void append_journal_row(std::string& out, const JournalRecord& record, bool with_agent = false);
// Appends the byte-order mark and the header row (with AGENT_COLUMN for the team journal's form).
void append_journal_header(std::string& out, bool with_agent = false);

// The form of the file at `path`, told from its first row (a journal's header is short: at most 64 KiB
// are read). Throws FileError when a file stands there but cannot be read.
JournalForm journal_form(const std::filesystem::path& path);

// Reads a kelmora.csv of either form, its rows in file order. Every record takes the origin its
// values show: automatic when CaptureMode is "Wrapper-kompatibel umgerechnet" and Source one of the
// automatic sources (normalise.hpp), manual otherwise (the file itself keeps no origin, and the origin
// only decides the key order of the structured exports). Records of the team form carry their
// agent; those of the local form an empty one. Throws FileError when the file cannot be read,
// EncodingError when it is not UTF-8, and Error naming the file and the row when the header is not a
// journal's or a row has another number of cells than the header (a journal is written whole, so
// such a file is damaged: nothing of it is used).
RecordList read_journal_file(const std::filesystem::path& path);

// A journal written row by row as the rows arrive (the team journal, streamed from its database), in
// bounded memory. The rows go to "<target>.tmp" (files::AtomicWriter) while they are compared with
// the file in place; finish() puts the new file in the target's place, unless the target already held
// exactly these bytes: then it stays as it is, time stamp included, and the temporary file goes.
// Destroyed without finish(), nothing changes. Throws FileError naming the file.
class JournalStream {
 public:
  JournalStream(const std::filesystem::path& target, bool with_agent);
  ~JournalStream();
  JournalStream(const JournalStream&) = delete;
  JournalStream& operator=(const JournalStream&) = delete;

  // One row: the values in JOURNAL_FIELDS order, and the agent when the stream has that column.
  void add(const FieldValues& values, std::string_view agent = {});
  // Returns whether the target was replaced (false: it held these bytes already).
  bool finish();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// Writes the journal to target + ".tmp" and renames it over `target`. Throws FileError naming the file
// and the cause; the previous target stays untouched on failure. With `copy`, the same bytes go to that
// file in the same pass, written the same way; it replaces its own target only after `target` has been
// replaced, and a failure with the copy is thrown only then, so the journal is written even when its
// copy cannot be. A regular file (not a link) that already holds exactly these bytes is left as it
// is, time stamp included; finding that out reads it alongside the rows and stops at the first
// difference. `before_writing`, when given, runs once that is known and before a byte is written (or
// at the end, when nothing needs to be): what must precede the journal can be done there, including a
// flush of another file, which would otherwise wait for the journal, since its bytes go to the disk as
// they are written (see files::AtomicWriter). When it returns false or throws, nothing is written or
// replaced; false is returned then. With `copy_failure`, a failure with the copy is put there instead of
// thrown (the journal is in place).
bool write_journal_file(const std::filesystem::path& target, const RecordList& records,
                        const std::optional<std::filesystem::path>& copy = std::nullopt,
                        const std::function<bool()>& before_writing = {},
                        std::exception_ptr* copy_failure = nullptr);

}  // namespace kelmora
