#pragma once
// The five structured exports of journal entries: CSV, JSON, XML, SpreadsheetML 2003 (saved as .xls)
// and OpenDocument spreadsheet (.ods). Each writes exactly the entries it is given, in the given order,
// and replaces the target whole. CSV, SpreadsheetML and OpenDocument take their columns from the first
// record's own key order; JSON and XML write every record in its own key order.
//
// A target that cannot be created or written raises kelmora::FileError with the system's message
// ("[Errno 2] No such file or directory: '....tmp'"). Each export is written beside the target and
// then replaces it, so a failed export leaves an earlier file of that name intact.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/timestamp.hpp"
#include "journal/record.hpp"

namespace kelmora::exports {

namespace fs = std::filesystem;

void export_csv(const RecordList& records, const fs::path& target);
void export_json(const RecordList& records, const fs::path& target);
void export_xml(const RecordList& records, const fs::path& target);
void export_xls(const RecordList& records, const fs::path& target);
// The ZIP entries are stamped with the local date and time of `now`.
void export_ods(const RecordList& records, const fs::path& target,
                timeutil::Seconds now = timeutil::current_time());

// ---- the file contents, for callers that need the bytes (and for tests) -------------------------
std::string csv_text(const RecordList& records);
std::string json_text(const RecordList& records);
std::string xml_text(const RecordList& records);
std::string xls_text(const RecordList& records);
// The `content.xml` entry of the OpenDocument file.
std::string ods_content_xml(const RecordList& records);
// The `META-INF/manifest.xml` entry of the OpenDocument file.
std::string_view ods_manifest_xml();
inline constexpr std::string_view ODS_MIMETYPE = "application/vnd.oasis.opendocument.spreadsheet";

}  // namespace kelmora::exports
