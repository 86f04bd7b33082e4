/*
 * Gives the site tests a filled-in record and a way to count a text in a page. Fields that a test
 * does not choose get constant values, so expectations can depend on the arguments alone.
 */
#pragma once
// Small helpers for the site tests: fixture records and text searches.
#include <cstddef>
#include <string>
#include <string_view>

#include "journal/record.hpp"
#include "journal/stats.hpp"
#include "support/record_builder.hpp"

namespace kelmora::site::test {

// A manual record with the fields the pages show.
inline JournalRecord record(std::string_view id, std::string_view local, std::string_view program,
                            std::string_view artifact, std::string_view status = "Valid",
                            RecordOrigin origin = RecordOrigin::Manual) {
  // The UTC stamp is the first 19 characters of the local one with a Z, without applying the
  // offset: 2026-08-01T00:30:00+02:00 becomes 2026-08-01T00:30:00Z. A shorter stamp is taken as it
  // is.
  return testing::RecordBuilder(origin)
      .set(Field::RecordId, id)
      .stamped(local)
      .set(Field::TimestampUTC,
           local.size() >= 19 ? std::string(local.substr(0, 19)) + "Z" : std::string(local))
      .set(Field::Program, program)
      .set(Field::ArtifactName, artifact)
      .set(Field::ArtifactPath, "C:\\build\\" + std::string(artifact))
      .set(Field::CaptureMode, "Lokaler Wrapper")
      .set(Field::Source, "Zentrale Signierung")
      .set(Field::Status, status)
      .set(Field::RecordQuality, "Direkt protokolliert");
}

inline std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  // The search goes on one character after each match, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace kelmora::site::test
