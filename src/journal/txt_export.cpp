/*
 * Builds the whole table in memory from the records, then hands it to an atomic file write, so a
 * failure while building leaves the target untouched.
 */
#include "journal/txt_export.hpp"

#include "core/files.hpp"
#include "core/timestamp.hpp"
#include "platform/platform.hpp"

namespace kelmora {

std::string txt_overview_text(const RecordList& records, std::string_view newline) {
  std::string out = "Datum/Uhrzeit\tProgramm\tDatei\tErfassung\tStatus\tQuelle\tQualität";
  out.append(newline);
  for (const JournalRecord& r : records) {
    timeutil::append_display_text(out, r[Field::TimestampLocal]);
    // These follow the time stamp in the order of the heading's columns; change both together.
    for (Field f : {Field::Program, Field::ArtifactName, Field::CaptureMode, Field::Status, Field::Source,
                    Field::RecordQuality}) {
      out.push_back('\t');
      out.append(r[f]);
    }
    out.append(newline);
  }
  return out;
}

void export_txt(const RecordList& records, const std::filesystem::path& target) {
  files::write_file_atomic(target, txt_overview_text(records, platform::newline()),
                           files::WriteOptions{.user_chosen_target = true});
}

}  // namespace kelmora
