#include "journal/txt_export.hpp"

#include "core/files.hpp"
#include "platform/platform.hpp"

namespace kelmora {

namespace {

// The first 19 characters of the local time with every "T" among them replaced by a blank.
void append_date_time(std::string& out, std::string_view local) {
  std::size_t chars = 0;
  std::size_t end = 0;
  while (end < local.size() && chars < 19) {
    ++end;
    while (end < local.size() && (static_cast<unsigned char>(local[end]) & 0xC0) == 0x80) ++end;
    ++chars;
  }
  for (char c : local.substr(0, end)) out.push_back(c == 'T' ? ' ' : c);
}

}  // namespace

std::string txt_overview_text(const RecordList& records, std::string_view newline) {
  std::string out = "Datum/Uhrzeit\tProgramm\tDatei\tErfassung\tStatus\tQuelle\tQualität";
  out.append(newline);
  for (const JournalRecord& r : records) {
    append_date_time(out, r[Field::TimestampLocal]);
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
