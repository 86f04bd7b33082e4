#pragma once
// Journal records for tests, built from the fields a test cares about: a field not named stays empty,
// so that each test shows the values its expectations depend on. The one way the tests of every
// subsystem (journal, exports, site, wrapper, desktop) make records, so that a change to how records
// are built touches one place.
//
//   JournalRecord r = RecordBuilder(RecordOrigin::Automatic).stamped("2026-06-15T12:00:00+02:00")
//                         .set(Field::Program, "Kelmora");
#include <string_view>

#include "journal/record.hpp"

namespace kelmora::testing {

class RecordBuilder {
 public:
  explicit RecordBuilder(RecordOrigin origin = RecordOrigin::Manual) : record_(origin) {}

  RecordBuilder& set(Field field, std::string_view value) {
    record_.set(field, value);
    return *this;
  }
  // The local time stamp and the month it falls in (its first seven characters), as the journal
  // keeps them side by side.
  RecordBuilder& stamped(std::string_view local) {
    record_.set(Field::TimestampLocal, local);
    record_.set(Field::Month, local.substr(0, 7));
    return *this;
  }

  JournalRecord build() const { return record_; }
  operator JournalRecord() const { return record_; }  // NOLINT: reads as the record it builds

 private:
  JournalRecord record_;
};

}  // namespace kelmora::testing
