/*
 * Pins down the daily update check, from its pure helpers up to the complete run. The first tests
 * cover version comparison, value and date parsing, the request URL, the payload parser, the state
 * file and the deadline computed from it. The CheckTest cases then run check_for_update with a
 * fake fetcher and a state file in a temporary folder, so no network is involved. Successive
 * checks within one test share that file, which makes their dates and order part of what is
 * tested.
 */
#include "update/update_check.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/matchers.hpp"
#include "support/test_support.hpp"
#include "update/calendar_date.hpp"

namespace kelmora::update {
namespace {

using kelmora::testing::read_bytes;
using kelmora::testing::ScopedEnv;
using kelmora::testing::TempDir;
using kelmora::testing::write_bytes;

constexpr const char* ID = "0f8fad5b-d9cb-469f-a165-70867728950e";

json::Value parse(const char* text) { return json::Value::parse(text); }

TEST(VersionTuple, ReadsDottedDecimalDigitsOfAnyScript) {
  // Components are compared as digit strings: outer whitespace and leading zeros go, so "002"
  // becomes "2", and a 30-digit number survives although it fits no built-in integer.
  EXPECT_EQ(version_tuple("0.1.5"), (VersionTuple{"0", "1", "5"}));
  EXPECT_EQ(version_tuple(" \t1.002.30\n"), (VersionTuple{"1", "2", "30"}));
  EXPECT_EQ(version_tuple("\xD9\xA1.\xE0\xA5\xA8"),
            (VersionTuple{"1", "2"}));  // Arabic-Indic 1, Devanagari 2
  EXPECT_EQ(version_tuple("123456789012345678901234567890"),
            (VersionTuple{"123456789012345678901234567890"}));
  // Rejected are empty components, inner spaces, suffixes, a superscript two (the bytes C2 B2),
  // which is no decimal digit, and the byte FF, which is not valid UTF-8.
  for (const char* bad :
       {"", "  ", "1..2", ".1", "1.", "0.1.5-beta", "v1", "1 .2", "1,2", "\xC2\xB2", "1.\xFF"}) {
    EXPECT_THAT([&] { version_tuple(bad); },
                ThrowsMessage<InvalidVersion>(StrEq("Ungueltige Versionsnummer")))
        << bad;
  }
}

TEST(IsNewer, ComparesPaddedSequences) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"0.1.10", "0.1.5", true},   {"0.1.5", "0.1.5", false},
      {"0.1.5.0", "0.1.5", false}, {"0.2", "0.2.0", false},
      {"0.2.0.1", "0.2", true},    {"0.1.4", "0.1.5", false},
      {"1", "0.99.99", true},      {"99999999999999999999", "18446744073709551616", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer(c.candidate, c.current), c.newer) << c.candidate;
  // A malformed version on either side throws; it does not count as older or equal.
  EXPECT_THROW(is_newer("0.1.x", "0.1.5"), InvalidVersion);
  EXPECT_THROW(is_newer("0.1.6", ""), InvalidVersion);
}

TEST(ValueText, PrintsValuesTheWayTheStateFileReadsThem) {
  // Null, false, zero and empty values all become empty text. The others take Python's notation:
  // True and None, single-quoted strings inside lists, and double quotes where the string itself
  // contains an apostrophe.
  const std::pair<const char*, const char*> cases[] = {
      {"null", ""},
      {"false", ""},
      {"0", ""},
      {"0.0", ""},
      {"\"\"", ""},
      {"[]", ""},
      {"{}", ""},
      {"true", "True"},
      {"2", "2"},
      {"1.5", "1.5"},
      {"2.0", "2.0"},
      {"1e16", "1e+16"},
      {"\"a b\"", "a b"},
      {"-3", "-3"},
      {"[1, \"a\", null, true]", "[1, 'a', None, True]"},
      {"{\"k\": \"it's\"}", "{'k': \"it's\"}"},
  };
  for (const auto& [json_text, expected] : cases) {
    const json::Value v = parse(json_text);
    EXPECT_EQ(value_text(&v), expected) << json_text;
  }
  EXPECT_EQ(value_text(nullptr), "");
}

TEST(IsoDate, ReadsCalendarAndWeekDates) {
  const auto day = [](int y, int m, int d) { return calendar::day_number(y, m, d); };
  // A week without a weekday means its Monday, so 2026-W01 is 2025-12-29 and its day 4 is
  // 2026-01-01. Week 53 exists in 2026 but not in 2025. 9999-W52-7 is refused because that Sunday
  // already falls in the year 10000. Dashes must be used throughout or not at all.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"2026-01-01", day(2026, 1, 1)},
      {"20260101", day(2026, 1, 1)},
      {"2026-W01", day(2025, 12, 29)},
      {"2026W01", day(2025, 12, 29)},
      {"2026-W01-4", day(2026, 1, 1)},
      {"2026W014", day(2026, 1, 1)},
      {"2020-W53-7", day(2021, 1, 3)},
      {"2025-W53", std::nullopt},
      {"2026-02-29", std::nullopt},
      {"2024-02-29", day(2024, 2, 29)},
      {"0000-01-01", std::nullopt},
      {"2026-1-01", std::nullopt},
      {"2026-01", std::nullopt},
      {"2026/01/01", std::nullopt},
      {"", std::nullopt},
      {"2026-01-01T00:00", std::nullopt},
      {"2026-W00-1", std::nullopt},
      {"2026-W01-8", std::nullopt},
      {"202601-01", std::nullopt},
      {"2026-W53", day(2026, 12, 28)},
      {"9999-W52-7", std::nullopt},
      // Within the 10 characters, what follows the date is not read.
      {"20260101xx", day(2026, 1, 1)},
      {"2026W011xx", day(2025, 12, 29)},
      {"2026-W011x", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(calendar::parse_iso_date(text), expected) << text;
}

TEST(RequestUrl, FormEncodesTheQuery) {
  EXPECT_EQ(build_version_request_url(ID, "0.1.5"),
            VERSION_URL + "?installation_id=" + ID + "&version=0.1.5");
  // A space becomes "+", reserved characters become percent codes, and the two UTF-8 bytes of an
  // accented letter are encoded separately, while "~" and "." stay as they are.
  EXPECT_EQ(build_version_request_url("a b&c=d/\xC3\xA9~", "1.0"),
            VERSION_URL + "?installation_id=a+b%26c%3Dd%2F%C3%A9~&version=1.0");
  EXPECT_EQ(VERSION_URL,
            "https://" + std::string(build::WEB_HOST) + "/tervane-software/Kelmora/version.json");
  EXPECT_EQ(UPDATE_PAGE_URL, "https://" + std::string(build::WEB_HOST) + "/tervane-software/Kelmora/");
}

TEST(VersionPayload, AcceptsOnlyAnObjectOfValidUtf8Json) {
  EXPECT_EQ(parse_version_payload(R"({"version": 2})").at("version"), 2);
  // Each body must fail with its own kind. The 100000 brackets are too large, whereas 60000
  // brackets plus 5000 spaces pass the size limit and must end as a JSON error despite the deep
  // nesting. A leading byte order mark is a JSON error as well.
  const std::pair<std::string, FetchFailure> bad[] = {
      {"[1]", FetchFailure::not_object},
      {"\"0.1.6\"", FetchFailure::not_object},
      {"{", FetchFailure::json},
      {"", FetchFailure::json},
      {"\xEF\xBB\xBF{}", FetchFailure::json},
      {std::string(100000, '['), FetchFailure::too_large},
      {std::string(60000, '[') + std::string(60000 / 12, ' '), FetchFailure::json},
      {"{\"version\": \"\xC3\"}", FetchFailure::encoding},
      {"{\"version\": \"\xED\xA0\x80\"}", FetchFailure::encoding},  // an encoded surrogate
  };
  for (const auto& [body, kind] : bad) {
    EXPECT_THAT([&] { parse_version_payload(body); },
                Throws<FetchError>(Property("kind", &FetchError::kind, kind)))
        << body.substr(0, 20);
  }
}

TEST(UpdateState, LoadsOnlyObjectsAndNeverFails) {
  TempDir dir;
  const auto file = dir / "update-state.json";
  EXPECT_EQ(load_update_state(file), json::Value::object());  // missing
  // Wrong top-level types, cut-off text, a byte order mark, invalid UTF-8 and deep nesting all
  // count as an empty state, so a damaged file cannot stop the update check.
  for (const std::string& bad : std::vector<std::string>{"[]", "\"x\"", "{", "\xEF\xBB\xBF{}",
                                                         "{\"a\": \"\xFF\"}", std::string(5000, '[')}) {
    write_bytes(file, bad);
    EXPECT_EQ(load_update_state(file), json::Value::object()) << bad.substr(0, 10);
  }
  fs::create_directories(dir / "folder");
  // A folder at the file's path exists but cannot be read as a file, and this too yields the empty
  // object.
  EXPECT_EQ(load_update_state(dir / "folder"), json::Value::object());
}

TEST(UpdateState, SavesTheExactLayoutAndKeepsKeyOrderAndUnknownKeys) {
  TempDir dir;
  const auto file = dir / "deep" / "update-state.json";
  const std::string stored =
      "{\"zeta\":{\"b\":[1,2.5,null]},\"last_check_date\":\"2026-01-02\",\"note\":\"Grüße\",\"flag\":true}";
  fs::create_directories(file.parent_path());
  write_bytes(file, stored);
  auto state = load_update_state(file);
  state["latest_version"] = "0.1.6";
  // Erasing and setting the key again moves it to the end, which shows that new keys are appended
  // while untouched ones, known or not, keep their place.
  state.erase("note");
  state["note"] = "wieder";
  save_update_state(state, file);
  EXPECT_EQ(read_bytes(file),
            "{\n"
            "  \"zeta\": {\n"
            "    \"b\": [\n"
            "      1,\n"
            "      2.5,\n"
            "      null\n"
            "    ]\n"
            "  },\n"
            "  \"last_check_date\": \"2026-01-02\",\n"
            "  \"flag\": true,\n"
            "  \"latest_version\": \"0.1.6\",\n"
            "  \"note\": \"wieder\"\n"
            "}\n");
  // A finished save must leave no temporary file beside the state file.
  EXPECT_THAT(testing::temporary_files(file.parent_path()), IsEmpty());
  state["note"] = "Grüße";
  save_update_state(state, file);
  EXPECT_THAT(read_bytes(file), HasSubstr("\"note\": \"Grüße\""));
}

TEST(UpdateState, DefaultFileLiesInTheApplicationDataFolder) {
  // Setting the variable makes the expected path independent of the machine that runs the test.
  ScopedEnv local("LOCALAPPDATA", "/srv/appdata");
  EXPECT_EQ(default_update_state_file(), fs::path("/srv/appdata/TervaneSoftware/Kelmora/update-state.json"));
}

TEST(UpdateState, SaveFailureReachesTheCaller) {
  TempDir dir;
  // The state file's parent is a regular file here, so neither the folder nor the state file can
  // be created.
  write_bytes(dir / "file", "x");
  EXPECT_THROW(save_update_state(json::Value::object(), dir / "file" / "update-state.json"), Error);
}

TEST(Evaluate, CountsTheDeadlineInCalendarDays) {
  const auto state =
      parse(R"({"latest_version": "0.1.6", "detected_date": "2026-01-01", "page_url": "https://dl"})");
  struct Case {
    Date today;
    int remaining;
    bool blocked;
  };
  // Remaining days are 90 minus the days since detection, held between 0 and 90. From January 1 to
  // March 31 is 89 days, which leaves 1; on April 1 it is 90, which leaves 0 and blocks. A date
  // before detection still gives 90.
  const Case cases[] = {
      {{2026, 1, 1}, 90, false}, {{2026, 3, 31}, 1, false},  {{2026, 4, 1}, 0, true},
      {{2027, 1, 1}, 0, true},   {{2025, 12, 1}, 90, false},  // clock set back
  };
  for (const auto& c : cases) {
    const UpdateNotice n = evaluate_update_state(state, "0.1.5", c.today);
    EXPECT_TRUE(n.newer_available);
    EXPECT_EQ(n.latest_version, "0.1.6");
    EXPECT_EQ(n.page_url, "https://dl");
    EXPECT_EQ(n.days_remaining, c.remaining) << c.today.month << "-" << c.today.day;
    EXPECT_EQ(n.blocked, c.blocked) << c.today.month << "-" << c.today.day;
  }
}

TEST(Evaluate, NoNewerVersionYieldsDefaults) {
  const Date today{2026, 5, 4};
  EXPECT_EQ(evaluate_update_state(json::Value::object(), "0.1.5", today), UpdateNotice());
  // Fields not named in an expected notice keep their defaults. A version that is unreadable, zero
  // or not newer gives no notice, and an error is reported for today's check. 2026W191 is the
  // Monday of week 19, May 4, so no day of that deadline has passed; an unreadable detection date
  // likewise starts at the full term.
  const struct {
    const char* state;
    UpdateNotice expected;
  } cases[] = {
      {R"({"latest_version": "0.1.5", "detected_date": "2020-01-01"})", UpdateNotice()},
      {R"({"latest_version": "garbage"})", UpdateNotice()},
      {R"({"latest_version": 0})", UpdateNotice()},
      {R"({"last_check_date": "2026-05-04", "last_error": "timeout"})",
       UpdateNotice{.checked_today = true, .error = "timeout"}},
      {R"({"last_check_date": "2026-05-03"})", UpdateNotice()},
      {R"({"latest_version": 2, "detected_date": "2026W191"})",  // a number and a week date
       UpdateNotice{.newer_available = true, .latest_version = "2"}},
      {R"({"latest_version": "0.1.6", "detected_date": "yesterday", "page_url": ""})",
       UpdateNotice{.newer_available = true, .latest_version = "0.1.6"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(evaluate_update_state(parse(c.state), "0.1.5", today), c.expected) << c.state;
}

// Each test gets a new fixture, so the folder, state file and request counter start fresh.
class CheckTest : public ::testing::Test {
 protected:
  // A fetcher that answers with `document` and counts its calls.
  Fetcher answering(const std::string& document) {
    // The answer passes through parse_version_payload, so a document that is not an object throws
    // FetchError from inside the fetcher. The lambda keeps a pointer to the fixture and must not
    // outlive it.
    return [this, document](const std::string& url) {
      ++requests;
      last_url = url;
      return parse_version_payload(document);
    };
  }
  UpdateNotice check(const Date& today, const Fetcher& fetch) {
    return check_for_update("0.1.5", ID, file, today, fetch);
  }
  json::Value state() { return load_update_state(file); }

  // Has to be declared before the file path, whose initializer uses it.
  TempDir dir;
  // The "state" folder does not exist at first, so a check that saves must create it.
  fs::path file = dir / "state" / "update-state.json";
  int requests = 0;
  std::string last_url;
};

TEST_F(CheckTest, NewerVersionStartsTheDeadlineOnceAndKeepsItsDate) {
  const Date d0{2026, 1, 1};
  const UpdateNotice first = check(d0, answering(R"({"version": " 0.1.6 ", "page_url": "https://dl/1"})"));
  EXPECT_EQ(first, (UpdateNotice{.newer_available = true,
                                 .latest_version = "0.1.6",
                                 .page_url = "https://dl/1",
                                 .checked_today = true}));
  EXPECT_EQ(last_url, build_version_request_url(ID, "0.1.5"));
  EXPECT_EQ(state(), parse(R"({"last_check_date": "2026-01-01", "detected_date": "2026-01-01",
                              "latest_version": "0.1.6", "page_url": "https://dl/1"})"));

  // A still newer version does not restart the deadline: January 1 to January 31 is 30 days, which
  // leaves 60. The page address of the first answer is dropped because this answer has none.
  const UpdateNotice later = check({2026, 1, 31}, answering(R"({"version": "0.1.7"})"));
  EXPECT_EQ(
      later,
      (UpdateNotice{
          .newer_available = true, .latest_version = "0.1.7", .days_remaining = 60, .checked_today = true}));
  EXPECT_EQ(state().at("detected_date"), "2026-01-01");
}

TEST_F(CheckTest, SameOrOlderVersionEndsARunningDeadline) {
  for (const char* reported : {"0.1.5", "0.1.5.0", "0.0.9"}) {
    fs::create_directories(file.parent_path());
    write_bytes(
        file,
        R"({"latest_version": "0.1.6", "detected_date": "2026-01-01", "page_url": "x", "last_error": "t"})");
    const UpdateNotice n = check({2026, 2, 1}, answering(std::string(R"({"version": ")") + reported + "\"}"));
    EXPECT_EQ(n, UpdateNotice{.checked_today = true}) << reported;
    // Everything tied to the old notice is removed, the earlier error included, and the date of
    // the check remains.
    EXPECT_EQ(state(), parse(R"({"last_check_date": "2026-02-01"})")) << reported;
  }
}

TEST_F(CheckTest, OnlyOneRequestPerDayEvenAfterAFailure) {
  const Fetcher offline = [this](const std::string&) -> json::Value {
    ++requests;
    throw FetchError(FetchFailure::connection, "offline");
  };
  const UpdateNotice n = check({2026, 3, 3}, offline);
  EXPECT_FALSE(n.newer_available);
  EXPECT_EQ(n.error, "connection");
  EXPECT_TRUE(n.checked_today);
  const std::string written = read_bytes(file);
  EXPECT_EQ(written, "{\n  \"last_check_date\": \"2026-03-03\",\n  \"last_error\": \"connection\"\n}\n");

  // The failed attempt has used up the day: a working fetcher is not called, the stored result
  // comes back, and the file stays the same byte for byte.
  EXPECT_EQ(check({2026, 3, 3}, answering(R"({"version": "0.1.6"})")), n);
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(read_bytes(file), written);

  // The next day checks again; success removes the error.
  EXPECT_TRUE(check({2026, 3, 4}, answering(R"({"version": "0.1.6"})")).newer_available);
  EXPECT_FALSE(state().contains("last_error"));
}

TEST_F(CheckTest, FailureKeepsARunningDeadline) {
  fs::create_directories(file.parent_path());
  write_bytes(
      file, R"({"x": 1, "latest_version": "0.1.6", "detected_date": "2026-01-01", "page_url": "https://p"})");
  const struct {
    const char* document;
    const char* error;
  } cases[] = {
      {R"([1, 2])", "not_object"},
      {R"({"page_url": "https://other"})", "invalid_version"},
      {R"({"version": "1.0-beta"})", "invalid_version"},
      {R"({"version": false})", "invalid_version"},
      {R"({"version": true})", "invalid_version"},
  };
  // Every case moves to the next day, because a second check on the same day would not call its
  // fetcher.
  int day = 10;
  for (const auto& c : cases) {
    const UpdateNotice n = check({2026, 3, day}, answering(c.document));
    // On March 10, 31 + 28 + 9 = 68 days have passed since January 1, which leaves 22.
    EXPECT_EQ(n, (UpdateNotice{.newer_available = true,
                               .latest_version = "0.1.6",
                               .page_url = "https://p",
                               .days_remaining = 90 - (31 + 28 + day - 1),
                               .checked_today = true,
                               .error = c.error}))
        << c.document;
    EXPECT_EQ(state().at("detected_date"), "2026-01-01");
    // Keys the check does not know survive a failed check too.
    EXPECT_EQ(state().at("x"), 1);
    ++day;
  }
}

TEST_F(CheckTest, ThrowingFetchersAreRecordedNotRethrown) {
  const Fetcher broken = [](const std::string&) -> json::Value { throw std::runtime_error("boom"); };
  EXPECT_EQ(check({2026, 1, 1}, broken).error, "error");
  // Even a thrown int, which is no std::exception, must be caught. The new date is needed so that
  // this fetcher is called at all.
  const Fetcher weird = [](const std::string&) -> json::Value { throw 42; };
  EXPECT_EQ(check({2026, 1, 2}, weird).error, "error");
}

TEST_F(CheckTest, MissingDetectionDateCountsFromTodayAndIsWrittenByTheNextCheck) {
  fs::create_directories(file.parent_path());
  write_bytes(file, R"({"latest_version": "0.1.6"})");
  // Evaluating changes no file, so without a stored date the count would begin anew on each day;
  // the check below writes the date that fixes it.
  EXPECT_EQ(evaluate_update_state(state(), "0.1.5", Date{2026, 6, 1}).days_remaining, 90);
  check({2026, 6, 1}, answering(R"({"version": "0.1.6"})"));
  EXPECT_EQ(state().at("detected_date"), "2026-06-01");
}

TEST_F(CheckTest, AbortLeavesTheStateFileUntouched) {
  const Fetcher aborted = [](const std::string&) -> json::Value {
    throw FetchError(FetchFailure::aborted, "abgebrochen");
  };
  // Unlike other fetch failures, an abort is passed on and nothing is stored, so it does not use
  // up the day's request.
  EXPECT_THROW(check({2026, 1, 1}, aborted), UpdateCheckAborted);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(CheckTest, StateWriteFailureReachesTheCaller) {
  fs::create_directories(dir.path());
  // A regular file in the folder's place makes the save fail; that error is thrown to the caller,
  // whereas fetch errors are recorded in the notice.
  write_bytes(dir / "state", "a file where the folder should be");
  EXPECT_THROW(check({2026, 1, 1}, answering(R"({"version": "0.1.6"})")), Error);
}

}  // namespace
}  // namespace kelmora::update
