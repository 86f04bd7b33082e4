#pragma once
// Small helpers for the site tests: fixture records and text searches.
#include <cstddef>
#include <string>
#include <string_view>

#include "journal/record.hpp"
#include "journal/stats.hpp"

namespace kelmora::site::test {

// A manual record with the fields the pages show.
inline JournalRecord record(std::string_view id, std::string_view local, std::string_view program,
                            std::string_view artifact, std::string_view status = "Valid",
                            RecordOrigin origin = RecordOrigin::Manual) {
  JournalRecord r(origin);
  r.set(Field::RecordId, id);
  r.set(Field::TimestampLocal, local);
  r.set(Field::TimestampUTC,
        local.size() >= 19 ? std::string(local.substr(0, 19)) + "Z" : std::string(local));
  r.set(Field::Month, local.substr(0, 7));
  r.set(Field::Program, program);
  r.set(Field::ArtifactName, artifact);
  r.set(Field::ArtifactPath, "C:\\build\\" + std::string(artifact));
  r.set(Field::CaptureMode, "Lokaler Wrapper");
  r.set(Field::Source, "Zentrale Signierung");
  r.set(Field::Status, status);
  r.set(Field::RecordQuality, "Direkt protokolliert");
  return r;
}

inline std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace kelmora::site::test
