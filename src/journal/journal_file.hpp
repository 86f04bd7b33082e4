#pragma once
// Writing kelmora.csv: the rows are streamed through files::AtomicWriter into "<target>.tmp", which then
// replaces the target in one step, so a journal of a million entries never has to exist a second time
// as one text in memory.
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "journal/record.hpp"

namespace kelmora {

// Appends one journal row (JOURNAL_FIELDS order, minimal quoting, CR LF).
void append_journal_row(std::string& out, const JournalRecord& record);
// Appends the byte-order mark and the header row.
void append_journal_header(std::string& out);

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
