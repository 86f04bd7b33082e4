#pragma once
// The build of the generated local website: eight German pages in website-local, the same pages in
// English in website-local/en, the journal as CSV and JSON in both folders, the statistics and the
// cost estimate as JSON, and copies of the logo files: for each of kelmora.svg, kelmora.ico and
// kelmora.png the workspace's own file in its "assets" folder, else the one shipped in the bundle
// folder's "assets", else none (a file of an earlier build then stays). The results pages also list the
// wrapper's failed attempts from the source root's manual-signature-failures.csv (failure_log.hpp);
// without that log they are exactly as before. The results page's card row ends with the signing
// quota's card and the cost page closes with the quota's section: the meter of the billing month that
// contains `now`, measured against the plan saved in Kelmora's settings file (azure/quota.hpp), or the
// count alone when no plan is saved.
#include <filesystem>
#include <optional>
#include <string>

#include "core/timestamp.hpp"
#include "journal/record.hpp"

namespace kelmora::site {

namespace fs = std::filesystem;

inline constexpr std::string_view SITE_FOLDER = "website-local";

// Builds the site into <workspace>/website-local and returns the path of its index.html.
// `workspace` and `source_root` default as the journal does. Without `records` (nullptr) the journal
// is synchronised first and its entries are used; an empty list is used as it is. `now` is the moment
// the statistics and the quota refer to. `quota_settings_file` defaults to
// azure::default_settings_file(); a missing or unreadable one means no plan. Errors propagate
// unchanged; nothing already written is rolled back. An unreadable failure log fails the build before
// any page is written.
fs::path build_site(const std::optional<fs::path>& workspace = std::nullopt,
                    const RecordList* records = nullptr,
                    const std::optional<fs::path>& source_root = std::nullopt,
                    timeutil::Seconds now = timeutil::current_time(),
                    const std::optional<fs::path>& quota_settings_file = std::nullopt);

// records.json: an array with one object per record, fields in the record's own key order, two
// blanks of indentation, LF line ends, no final line end ("[]" for no records).
std::string records_json_text(const RecordList& records);

}  // namespace kelmora::site
