#pragma once
// The tab-separated text overview of journal entries (kelmora.txt).
#include <filesystem>
#include <string>
#include <string_view>

#include "journal/record.hpp"

namespace kelmora {

// Heading line and one line per record: date and time, program, file, capture mode, status, source,
// quality, separated by tabs, each line ended by `newline`. Values are written unchanged.
std::string txt_overview_text(const RecordList& records, std::string_view newline);

// Writes the overview with the platform's line ends to `target`, creating or replacing it through a
// temporary file beside it (files::AtomicWriter). Throws FileError naming the file and the cause; an
// earlier file of that name then stays intact.
void export_txt(const RecordList& records, const std::filesystem::path& target);

}  // namespace kelmora
