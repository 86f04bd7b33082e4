#pragma once
// Small journal lists for the export tests: one automatic and one manual entry with texts that need
// escaping somewhere.
#include <string>

#include "journal/record.hpp"
#include "support/record_builder.hpp"

namespace kelmora::testing {

inline JournalRecord make_record(RecordOrigin origin, const std::string& tag) {
  RecordBuilder r(origin);
  for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
    const auto f = static_cast<Field>(i);
    r.set(f, std::string(field_name(f)) + "-" + tag);
  }
  return r;
}

// An automatic entry whose values hold quotes, markup characters, a comma, a line break and umlauts.
inline JournalRecord tricky_automatic() {
  JournalRecord r = make_record(RecordOrigin::Automatic, "a");
  r.set(Field::RecordId, "0123456789abcdef01234567");
  r.set(Field::Program, "Müller & Söhne <Tools>");
  r.set(Field::ArtifactName, "setup \"final\".exe");
  r.set(Field::Notes, "Zeile 1\nZeile 2, mit Komma");
  r.set(Field::Signer, "O'Brien");
  r.set(Field::Status, "   ");
  return r;
}

}  // namespace kelmora::testing
