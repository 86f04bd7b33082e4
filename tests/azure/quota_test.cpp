/*
 * Checks how signing times are turned into a monthly quota figure, and what is then built on that
 * figure. Timestamps, an optional plan and a chosen "now" go into compute_quota_meter; the
 * resulting QuotaMeter feeds the text lines, the JSON and the alert decision. Nothing here takes
 * the time from the clock, so the expected days and projections are fixed. Plans come from typed
 * text or from a settings file, and the alert state is kept in a file of its own. The tests of
 * both files use a temporary folder and run their steps in order, each building on what the step
 * before left on disk.
 */
#include "azure/quota.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

namespace kelmora::azure {
namespace {

using kelmora::testing::TempDir;
using kelmora::testing::write_bytes;

// A timestamp that cannot be read marks the test as failed but does not stop it: the value falls
// back to 0, so later failures in the same test may only follow from this one.
timeutil::Seconds at(std::string_view text) {
  const auto t = timeutil::read_timestamp(text, 0);
  EXPECT_TRUE(t) << text;
  return t.value_or(0);
}

// The text is read once and the result copied n times, so a bad timestamp is reported once rather
// than thousands of times. n must not be negative, since the cast would turn it into a huge size.
std::vector<timeutil::Seconds> repeated(std::string_view text, int n) {
  return std::vector<timeutil::Seconds>(static_cast<std::size_t>(n), at(text));
}

struct MeterCase {
  const char* name;
  std::vector<timeutil::Seconds> signings;
  std::optional<QuotaPlan> plan;
  // Selects the billing month and the day up to which the projection counts; in the "empty month"
  // case the only signature is from November, and the December meter stays at 0.
  const char* now;
  const char* month;
  std::int64_t used;
  // Cut down to one decimal, not rounded: 3999 of 5000 is 79.98 and gives 79.9. Empty without a
  // plan, as there is nothing to divide by.
  std::optional<double> percent;
  // Signatures so far times the days of the month, divided by the days begun, then rounded. Today
  // counts as a full day: 7 signatures by the 2nd of December give 7 * 31 / 2 = 108.5, so 109.
  std::int64_t projected;
  // Once the quota is used up, this is the day of the signature that filled it; before that, a
  // forecast at the present rate. 3999 in 10 days is 399.9 a day, and 5000 / 399.9 = 12.5 falls on
  // day 13. Empty when the month is projected to end below the quota, or without a plan.
  std::optional<std::string> runs_out_on;
  std::int64_t overage;
  const char* overage_usd;
  // The highest alert step reached, or 0 when there is none or no plan. 79.98 % still gives 50,
  // because 80 has not been reached.
  int threshold;
};

TEST(QuotaMeter, CountsTheUtcBillingMonth) {
  // 00:30 on the 1st in Berlin (winter time) is 23:30 UTC on the last day of the month before.
  const auto berlin_first = at("2026-12-01T00:30:00+01:00");
  const MeterCase cases[] = {
      {"berlin first belongs to november",
       {berlin_first, at("2026-12-01T01:30:00+01:00")},
       basic_plan(),
       "2026-12-01T12:00:00Z",
       "2026-12",
       1,
       0.0,
       31,
       std::nullopt,
       0,
       "0.000 USD",
       0},
      {"and is counted in november",
       {berlin_first},
       basic_plan(),
       "2026-11-30T23:59:59Z",
       "2026-11",
       1,
       0.0,
       1,
       std::nullopt,
       0,
       "0.000 USD",
       0},
      {"empty month",
       {at("2026-11-15T10:00:00Z")},
       basic_plan(),
       "2026-12-10T08:00:00Z",
       "2026-12",
       0,
       0.0,
       0,
       std::nullopt,
       0,
       "0.000 USD",
       0},
      // 2,500 in 10 of 31 days: 7,750 at that rate, the 5,000th on day 20.
      {"exactly at a threshold", repeated("2026-12-05T10:00:00Z", 2500), basic_plan(), "2026-12-10T08:00:00Z",
       "2026-12", 2500, 50.0, 7750, "2026-12-20", 0, "0.000 USD", 50},
      {"one short of a threshold", repeated("2026-12-05T10:00:00Z", 3999), basic_plan(),
       "2026-12-10T08:00:00Z", "2026-12", 3999, 79.9, 12397, "2026-12-13", 0, "0.000 USD", 50},
      {"overage",
       [] {
         // The 5,000th signature falls on the 3rd and the one beyond the quota on the 4th, so the
         // expected run-out day shows that the quota-filling signature decides, not the latest
         // one.
         auto v = repeated("2026-02-03T10:00:00Z", 5000);
         v.push_back(at("2026-02-04T09:00:00Z"));
         return v;
       }(),
       basic_plan(), "2026-02-14T23:00:00Z", "2026-02", 5001, 100.0, 10002, "2026-02-03", 1, "0.005 USD",
       100},
      {"premium", repeated("2026-12-02T10:00:00Z", 1000), premium_plan(), "2026-12-31T23:59:59Z", "2026-12",
       1000, 1.0, 1000, std::nullopt, 0, "0.000 USD", 0},
      {"custom quota, used up on the day of its last signature",
       [] {
         // Signatures 9 and 10 stand exactly at midnight UTC. The 9th fills the quota of 9, so the
         // run-out day is the 2nd, although the last signature is from the 3rd.
         auto v = repeated("2026-12-01T10:00:00Z", 8);
         v.push_back(at("2026-12-02T00:00:00Z"));
         v.push_back(at("2026-12-03T00:00:00Z"));
         return v;
       }(),
       custom_plan(9), "2026-12-03T01:00:00Z", "2026-12", 10, 111.1, 103, "2026-12-02", 1, "0.005 USD", 100},
      {"no plan", repeated("2026-12-02T10:00:00Z", 7), std::nullopt, "2026-12-02T11:00:00Z", "2026-12", 7,
       std::nullopt, 109, std::nullopt, 0, "0.000 USD", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The percentages are compared as exact doubles, so the computed value has to be the very
    // double that a literal such as 79.9 gives.
    const QuotaMeter m = compute_quota_meter(c.signings, c.plan, at(c.now));
    EXPECT_EQ(m.month, c.month);
    EXPECT_EQ(m.used, c.used);
    EXPECT_EQ(m.plan, c.plan);
    EXPECT_EQ(m.percent, c.percent);
    EXPECT_EQ(m.projected, c.projected);
    EXPECT_EQ(m.runs_out_on, c.runs_out_on);
    EXPECT_EQ(m.overage_signatures, c.overage);
    EXPECT_EQ(milli_usd_text(m.overage_milli_usd), c.overage_usd);
    EXPECT_EQ(m.threshold, c.threshold);
  }
}

TEST(QuotaMeter, GateComparesExactlyAndNeverPassesWithoutPlan) {
  const auto now = at("2026-12-10T08:00:00Z");
  const QuotaMeter m = compute_quota_meter(repeated("2026-12-05T10:00:00Z", 3999), basic_plan(), now);
  EXPECT_FALSE(m.at_or_above(80));  // 79.98 %, which the floored percent shows as 79.9
  EXPECT_TRUE(m.at_or_above(79.98));
  // Even a limit of 0 is not met without a plan, however many signatures there are; a caller
  // cannot read a pass as "no quota set".
  EXPECT_FALSE(compute_quota_meter(repeated("2026-12-05T10:00:00Z", 9999), std::nullopt, now).at_or_above(0));
}

TEST(QuotaMeter, TextsAndJsonSayWhatTheCountCovers) {
  const auto now = at("2026-12-10T08:00:00Z");
  // 4000 of 5000 is exactly 80 %, so the step counts as reached at equality. The forecast is 400 a
  // day, 5000 / 400 = 12.5, hence the 13th in the JSON below.
  const QuotaMeter with_plan = compute_quota_meter(repeated("2026-12-05T10:00:00Z", 4000), basic_plan(), now);
  const auto de = quota_lines_de(with_plan);
  EXPECT_EQ(de.front(), "Signaturen im Abrechnungsmonat 2026-12 (UTC): 4.000");
  EXPECT_EQ(de[1], "Kontingent: 5.000 (Basic, Monatsgebühr 9.99 USD) · verbraucht: 80 %");
  EXPECT_EQ(de.back(), QUOTA_SCOPE_NOTE_DE);
  EXPECT_EQ(quota_lines_en(with_plan).back(), QUOTA_SCOPE_NOTE_EN);
  EXPECT_EQ(threshold_status_de(with_plan),
            "Kontingent: 80 % erreicht · 4.000 von 5.000 Signaturen (nur dieses Journal)");
  EXPECT_EQ(
      json::write(quota_json(with_plan), {.indent = -1}),
      "{\"month\": \"2026-12\", \"used\": 4000, \"quota\": 5000, \"percent\": 80.0, \"projected\": 12400, "
      "\"runs_out_on\": \"2026-12-13\", \"overage_signatures\": 0, \"overage_usd\": 0.0, \"plan\": "
      "\"basic\", \"note_de\": \"" +
          std::string(QUOTA_SCOPE_NOTE_DE) + "\"}");

  const QuotaMeter no_plan = compute_quota_meter({}, std::nullopt, now);
  const auto json = quota_json(no_plan);
  // The keys stay in the object with null as their value, so a reader can tell "no plan" from a
  // count of zero without testing for missing keys.
  for (const char* key : {"quota", "percent", "runs_out_on", "overage_signatures", "overage_usd", "plan"}) {
    EXPECT_TRUE(json.at(key).is_null()) << key;
  }
  for (const auto& line : quota_lines_de(no_plan)) EXPECT_EQ(line.find('%'), std::string::npos) << line;
  EXPECT_EQ(quota_lines_de(no_plan)[1], "Kein Tarif gewählt: ohne Kontingent zeigt Kelmora nur die Anzahl.");
  EXPECT_EQ(threshold_status_de(no_plan), "");
}

TEST(QuotaMeter, PlainFiguresForPagesWithDecimalPoints) {
  const auto now = at("2026-12-10T08:00:00Z");
  auto signings = repeated("2026-12-05T10:00:00Z", 5001);
  const QuotaMeter over = compute_quota_meter(signings, basic_plan(), now);
  // Compares the whole list, so the order of the lines is fixed too. 5001 of 5000 is 100.02 %,
  // shown as 100 % with no decimal; the projection is 5001 * 31 / 10 = 15503.1.
  EXPECT_EQ(quota_lines_de(over, Figures::Plain),
            (std::vector<std::string>{"Signaturen im Abrechnungsmonat 2026-12 (UTC): 5001",
                                      "Kontingent: 5000 (Basic, Monatsgebühr 9.99 USD) · verbraucht: 100 %",
                                      "Hochrechnung zum Monatsende: 15503",
                                      "Das Kontingent war am 2026-12-05 aufgebraucht.",
                                      "Mehrverbrauch: 1 Signaturen · 0.005 USD zusätzlich zur Monatsgebühr",
                                      std::string(QUOTA_SCOPE_NOTE_DE)}));
  EXPECT_EQ(quota_lines_de(over)[1], "Kontingent: 5.000 (Basic, Monatsgebühr 9.99 USD) · verbraucht: 100 %");
  // 625 of 5000 is 12.5 %, a share that needs its decimal. Plain writes it with a point and the
  // default German form with a comma, while dollar amounts keep the point in both.
  const QuotaMeter part = compute_quota_meter(repeated("2026-12-05T10:00:00Z", 625), basic_plan(), now);
  EXPECT_EQ(quota_lines_de(part, Figures::Plain)[1],
            "Kontingent: 5000 (Basic, Monatsgebühr 9.99 USD) · verbraucht: 12.5 %");
  EXPECT_EQ(quota_lines_de(part)[1], "Kontingent: 5.000 (Basic, Monatsgebühr 9.99 USD) · verbraucht: 12,5 %");
}

TEST(QuotaPlan, PricesAreQuotedWithTheirSource) {
  EXPECT_EQ(
      quota_prices_de(),
      "Preise laut Microsoft Artifact Signing documentation, \"Change the SKU\" and FAQ (Stand 2026-01): "
      "Basic 5.000 Signaturen für 9.99 USD im Monat, Premium 100.000 Signaturen für 99.99 USD im Monat; "
      "jede weitere Signatur 0.005 USD. Die Gebühr wird nicht anteilig berechnet; das Kontingent gilt "
      "für alle Zertifikatsprofile des Kontos.");
  EXPECT_THAT(quota_prices_de(Figures::Plain), ::testing::HasSubstr("Basic 5000 Signaturen"));
  EXPECT_EQ(quota_prices_en(),
            "Prices per Microsoft Artifact Signing documentation, \"Change the SKU\" and FAQ (checked "
            "2026-01): Basic 5000 signatures for 9.99 USD a month, Premium 100000 signatures for 99.99 USD a "
            "month; each further signature 0.005 USD. The fee is not pro-rated; the quota covers every "
            "certificate profile of the account.");
}

// Names are matched after trimming and without regard to letter case, and a bare whole number
// means a custom quota. Anything else throws, including a number too long for 64 bits, which must
// not wrap into a valid one.
TEST(QuotaPlan, ParsesTypedPlansAndRefusesOthers) {
  EXPECT_EQ(parse_plan(" Basic "), basic_plan());
  EXPECT_EQ(parse_plan("PREMIUM"), premium_plan());
  EXPECT_EQ(parse_plan("2500"), custom_plan(2500));
  for (const char* bad : {"", "0", "-5", "12.5", "5000x", "gold", "99999999999999999999"}) {
    EXPECT_THROW(parse_plan(bad), QuotaPlanError) << bad;
  }
}

TEST(QuotaPlan, CustomQuotaIsAWholeNumberWithinBounds) {
  EXPECT_EQ(parse_custom_quota(" 2500 "), custom_plan(2500));
  EXPECT_EQ(parse_custom_quota("1"), custom_plan(1));
  EXPECT_EQ(parse_custom_quota("100000000"), custom_plan(MAX_CUSTOM_SIGNATURES_PER_MONTH));
  // Plan names are refused here, unlike in parse_plan, and so are signs and digit grouping:
  // "5.000" must not be taken for 5 or for 5000.
  for (const char* bad : {"", "  ", "0", "-5", "+5", "12.5", "5.000", "5 000", "2500x", "basic", "100000001",
                          "99999999999999999999", "\xff"}) {
    // Caught by hand rather than with EXPECT_THROW because the wording is checked as well: each
    // bad input gets the same message, which names the allowed range.
    try {
      parse_custom_quota(bad);
      ADD_FAILURE() << bad;
    } catch (const QuotaPlanError& e) {
      EXPECT_STREQ(
          e.what(),
          "Das eigene Kontingent muss eine ganze Zahl von 1 bis 100.000.000 Signaturen im Monat sein.");
    }
  }
  // The journal tool's --plan keeps the same bound.
  EXPECT_THROW(parse_plan("100000001"), QuotaPlanError);
  EXPECT_THROW(custom_plan(0), QuotaPlanError);
}

TEST(QuotaPlan, SettingsFileKeepsOtherKeysAndReadsBadFilesAsNoPlan) {
  TempDir dir;
  // The Azure folder is not created by the test, so the first save has to create it; loading
  // before that finds no file and reports no plan.
  const auto file = dir / "Azure" / "settings.json";
  EXPECT_EQ(load_quota_plan(file), std::nullopt);
  save_quota_plan(custom_plan(2500), file);
  EXPECT_EQ(load_quota_plan(file), custom_plan(2500));
  EXPECT_EQ(kelmora::testing::read_bytes(file),
            "{\n  \"quota_plan\": \"custom\",\n  \"quota_signatures\": 2500\n}\n");

  // Stands for a file with a setting that the quota code does not know. Saving must keep that key
  // and its place, and a named plan is written without quota_signatures.
  write_bytes(file, "{\"theme\": \"dark\", \"quota_plan\": \"premium\"}");
  EXPECT_EQ(load_quota_plan(file), premium_plan());
  save_quota_plan(basic_plan(), file);
  EXPECT_EQ(kelmora::testing::read_bytes(file),
            "{\n  \"theme\": \"dark\",\n  \"quota_plan\": \"basic\"\n}\n");
  save_quota_plan(std::nullopt, file);
  EXPECT_EQ(load_quota_plan(file), std::nullopt);

  // Broken JSON, a wrong top-level type, a missing or out-of-range count and an unknown name all
  // load as no plan instead of throwing; the last count is one above the maximum.
  for (const char* bad : {"not json", "[]", "{\"quota_plan\": \"custom\", \"quota_signatures\": 0}",
                          "{\"quota_plan\": \"custom\"}", "{\"quota_plan\": 5}", "{\"quota_plan\": \"gold\"}",
                          "{\"quota_plan\": \"custom\", \"quota_signatures\": 100000001}"}) {
    write_bytes(file, bad);
    EXPECT_EQ(load_quota_plan(file), std::nullopt) << bad;
  }
}

TEST(QuotaAlerts, EachThresholdOnceAMonthAcrossRestarts) {
  TempDir dir;
  const auto file = dir / "quota-alerts.json";
  const auto plan = custom_plan(10);
  // One run of the program: load the state, announce what is due, save it.
  const auto run = [&](int signings, const char* now) {
    const QuotaMeter m = compute_quota_meter(repeated("2026-12-01T10:00:00Z", signings), plan, at(now));
    const QuotaAlertState state = load_quota_alerts(file);
    const int due = alert_due(state, m);
    if (due != 0) save_quota_alerts(alert_shown(state, m), file);
    return due;
  };
  EXPECT_EQ(run(4, "2026-12-02T10:00:00Z"), 0);
  EXPECT_EQ(run(5, "2026-12-02T10:00:00Z"), 50);
  EXPECT_EQ(run(5, "2026-12-02T11:00:00Z"), 0);
  EXPECT_EQ(run(7, "2026-12-02T12:00:00Z"), 0);
  // Crossing 80 and 90 at once gives one notice, and neither comes again.
  EXPECT_EQ(run(9, "2026-12-03T10:00:00Z"), 90);
  EXPECT_EQ(run(9, "2026-12-03T11:00:00Z"), 0);
  // 80 is recorded although only 90 was announced; otherwise it would still look due on the next
  // run.
  EXPECT_EQ(load_quota_alerts(file), (QuotaAlertState{"2026-12", {50, 80, 90}}));
  EXPECT_EQ(run(10, "2026-12-04T10:00:00Z"), 100);
  EXPECT_EQ(run(12, "2026-12-05T10:00:00Z"), 0);
  // A new month starts over (the signings of December no longer count in January).
  EXPECT_EQ(run(0, "2027-01-01T00:10:00Z"), 0);
  // The run before had nothing due and so saved nothing: the file still holds December's steps. 50
  // is due again only because the stored month differs from the meter's.
  const QuotaMeter january =
      compute_quota_meter(repeated("2027-01-01T00:05:00Z", 5), plan, at("2027-01-01T00:10:00Z"));
  EXPECT_EQ(alert_due(load_quota_alerts(file), january), 50);
  // A damaged state file only means that nothing was announced yet.
  write_bytes(file, "{\"month\": 12}");
  // The file is valid JSON, but its month is a number instead of text; that too yields the empty
  // state rather than an error.
  EXPECT_EQ(load_quota_alerts(file), QuotaAlertState{});
}

}  // namespace
}  // namespace kelmora::azure
