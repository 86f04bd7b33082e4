// Chart colours, counting and the geometry of the four charts, without a screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "app/charts/chart_data.hpp"
#include "app/charts/chart_layouts.hpp"
#include "app/charts/program_color.hpp"
#include "app/charts/quota_line.hpp"
#include "core/timestamp.hpp"
#include "support/record_builder.hpp"

namespace kelmora::charts {
namespace {

// Feeds small journals through the counting code and the layout functions and compares the results
// with values worked out by hand. Records come from rec, pass through count_for_charts and reach a
// layout function together with a message and a canvas size. The Drawing that comes back is plain
// data, so its rectangles, lines and texts can be looked up by type or exact text and measured
// without a renderer. Each test builds its own records and depends on no other test. Expected
// positions repeat the layouts' margins as numbers, so a margin changed there must be changed here
// too.
JournalRecord rec(std::string_view month, std::string_view program) {
  return testing::RecordBuilder().set(Field::Month, month).set(Field::Program, program);
}

// Compares the whole text, so "2" does not also find "2026-07". The result points at the drawing's
// own items, which is why callers keep the Drawing in a local variable for as long as they use the
// pointers.
std::vector<const TextItem*> texts_equal(const Drawing& d, const std::string& text) {
  std::vector<const TextItem*> out;
  for (const auto* t : d.all<TextItem>())
    if (t->text == text) out.push_back(t);
  return out;
}

// A wrong number of matches is recorded as a failure but does not stop the test. The static blank
// item gives the returned reference something that outlives the call when nothing matched; the
// checks that follow then fail on its values instead of reading an empty list.
const TextItem& only_text(const Drawing& d, const std::string& text) {
  const auto found = texts_equal(d, text);
  EXPECT_EQ(found.size(), 1u) << text;
  static const TextItem none;
  return found.empty() ? none : *found.front();
}

// The name is folded before it is turned into a colour: "Straße" and "STRASSE" must agree, which
// plain lower-casing would not achieve because ß has to become ss. An empty name shares its colour
// with "Unbekannt" in any casing, matching the way the counting merges the two.
TEST(ProgramColor, MatchesReferenceColours) {
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "#936ada"},       {"", "#546bea"},
      {"Unbekannt", "#546bea"}, {"unbekannt", "#546bea"},
      {"UNBEKANNT", "#546bea"}, {"Straße", "#dd9c51"},
      {"STRASSE", "#dd9c51"},   {"SignTool Demo", "#afe33b"},
      {"Ωμέγα", "#de5367"},     {"Kelmora-Setup.exe", "#8fda63"},
      {"x", "#ccd556"},
  };
  for (const auto& [name, colour] : cases) EXPECT_EQ(program_color(name), colour) << name;
}

TEST(ProgramColor, HlsConversionCoversEveryHueBranch) {
  // Grey when unsaturated; pure hues at the sector borders.
  const Rgb grey = hls_to_rgb(0.3, 0.4, 0.0);
  EXPECT_DOUBLE_EQ(grey.r, 0.4);
  EXPECT_DOUBLE_EQ(grey.b, 0.4);
  const Rgb red = hls_to_rgb(0.0, 0.5, 1.0);
  EXPECT_DOUBLE_EQ(red.r, 1.0);
  EXPECT_DOUBLE_EQ(red.g, 0.0);
  EXPECT_DOUBLE_EQ(red.b, 0.0);
  // Worked through: the upper value is 0.75 + 1 - 0.75 * 1 = 1 and the lower one 2 * 0.75 - 1 =
  // 0.5. Cyan lies opposite red, so red takes the lower value while green and blue take the upper.
  const Rgb cyan = hls_to_rgb(0.5, 0.75, 1.0);  // lightness above 0.5 uses l + s - l*s
  EXPECT_DOUBLE_EQ(cyan.r, 0.5);
  EXPECT_DOUBLE_EQ(cyan.g, 1.0);
  EXPECT_DOUBLE_EQ(cyan.b, 1.0);
  const Rgb wrapped = hls_to_rgb(1.0, 0.5, 1.0);  // hue 1 wraps to 0
  EXPECT_DOUBLE_EQ(wrapped.r, 1.0);
  EXPECT_DOUBLE_EQ(wrapped.g, 0.0);
}

// Beta, Alpha and the unnamed program have two records each, so only their first positions 0, 1
// and 2 decide the order. Gamma comes last because it has a single record.
TEST(ChartData, CountsProgramsMonthsAndOrdersTiesByFirstOccurrence) {
  const RecordList records = {
      rec("2026-08", "Beta"), rec("2026-08", "Alpha"), rec("2026-07", ""),          rec("2026-07", "Alpha"),
      rec("2026-06", "Beta"), rec("", "Gamma"),        rec("2026-06", "Unbekannt"),
  };
  const ChartData data = build_chart_data(records);
  EXPECT_EQ(data.programs, (std::vector<std::string>{"Beta", "Alpha", "Unbekannt", "Gamma"}));
  EXPECT_EQ(data.totals.at("Unbekannt"), 2u);  // empty name and the literal name count together
  EXPECT_EQ(data.totals.at("Gamma"), 1u);      // counted although it has no month
  ASSERT_EQ(data.monthly_programs.size(), 3u);
  EXPECT_EQ(data.monthly_programs.at("2026-07").at("Unbekannt"), 1u);
  EXPECT_EQ(data.monthly_programs.at("2026-06").count("Alpha"), 0u);
  // A record without a month adds to the program's total but to no month, so the monthly counts
  // can add up to less than the totals.
  for (const auto& [month, counts] : data.monthly_programs) EXPECT_EQ(counts.count("Gamma"), 0u);
  EXPECT_EQ(data.color_map.at("Unbekannt"), "#546bea");
  // One colour for each counted program, Gamma included, since a legend may have to show a program
  // that has no month.
  EXPECT_EQ(data.color_map.size(), 4u);

  const auto months = count_months(records);
  ASSERT_EQ(months.size(), 3u);
  // Months come back in ascending order although the records start with the newest one.
  EXPECT_EQ(months.front(), (std::pair<std::string, std::size_t>{"2026-06", 2}));
  EXPECT_EQ(months.back(), (std::pair<std::string, std::size_t>{"2026-08", 2}));
}

TEST(EmptyChart, ShowsCaptureMessageOrFallbackAtFortyForty) {
  for (auto [message, expected] :
       {std::pair<std::string, std::string>{"", std::string(EMPTY_DATA_DE)},
        {"Ein lokaler Wrapper ist vorhanden, hat aber noch keine Signaturdaten erfasst.",
         "Ein lokaler Wrapper ist vorhanden, hat aber noch keine Signaturdaten erfasst."}}) {
    // All three charts must give up their axes and legend when there is nothing to count and leave
    // one text item, so the same checks run on each of them.
    for (const auto& d : {month_chart(count_for_charts({}), message, {1000, 600}),
                          program_chart(count_for_charts({}), message, {1000, 600}),
                          stacked_chart(count_for_charts({}), message, {1000, 600})}) {
      ASSERT_EQ(d.items.size(), 1u);
      const auto& t = std::get<TextItem>(d.items.front());
      EXPECT_EQ(t.text, expected);
      EXPECT_EQ(t.x, 40);
      EXPECT_EQ(t.y, 40);
      EXPECT_EQ(t.anchor, Anchor::NW);
      EXPECT_EQ(t.color, "#ffe8a8");
      EXPECT_EQ(t.font, (Font{12, false}));
      // The canvas width less 40 on both sides: 1000 - 80 = 920.
      EXPECT_EQ(t.wrap_width, 920);
      EXPECT_FALSE(d.scroll_region);
    }
  }
  // 300 - 80 would leave 220 for the text, so the lower limit of 500 applies.
  EXPECT_EQ(std::get<TextItem>(empty_chart("x", {300, 10}).items.front()).wrap_width, 500);
  // Records without any month leave the month chart empty.
  EXPECT_EQ(month_chart(count_for_charts({rec("", "A")}), "", {1000, 600}).items.size(), 1u);
}

// With one month the slot is the whole plot. At width 760 that is 760 - 115 = 645, and 0.66 of it
// would be 425.7, so the cap of 105 decides at all three widths. The 115 consists of 80 to the
// left of the plot and 35 to the right.
TEST(MonthChart, SingleMonthIsCentredAndCappedAt105) {
  for (double width : {760.0, 1000.0, 1600.0}) {
    const Drawing d =
        month_chart(count_for_charts({rec("2026-08", "A"), rec("2026-08", "B")}), "", {width, 600});
    const auto bars = d.all<RectItem>();
    ASSERT_EQ(bars.size(), 1u);
    const double PW = width - 115;
    EXPECT_DOUBLE_EQ((bars[0]->x1 + bars[0]->x2) / 2, 80 + PW / 2);
    EXPECT_DOUBLE_EQ(bars[0]->x2 - bars[0]->x1, 105);
    EXPECT_DOUBLE_EQ(bars[0]->y1, 70);  // the highest month reaches the top of the plot
    // The plot begins at 70 and is 600 - 155 = 445 high, which puts the foot of the bar at 515.
    EXPECT_DOUBLE_EQ(bars[0]->y2, 70 + 600 - 155);
    EXPECT_EQ(bars[0]->fill, "#4da3df");
    EXPECT_EQ(bars[0]->outline, "#8fd1ff");
  }
}

TEST(MonthChart, FailedAttemptsStandBesideTheSignaturesOnOneScale) {
  const RecordList records = {rec("2026-08", "A"), rec("2026-08", "B"), rec("2026-06", "A")};
  // Without failures the chart is the one it always was.
  const Drawing plain = month_chart(count_for_charts(records), "", {1000, 600});
  // A month listed with zero failures must not open a column, a legend or a second scale; the item
  // count would differ from the plain chart if it did.
  const Drawing none = month_chart(count_for_charts(records, {{"2026-07", 0}}), "", {1000, 600});
  ASSERT_EQ(plain.items.size(), none.items.size());
  EXPECT_EQ(only_text(none, "Signaturen je Monat").x, 80);

  // July has only failures, August both; the scale is the largest of all counts (4 failures).
  const Drawing d = month_chart(count_for_charts(records, {{"2026-07", 1}, {"2026-08", 4}}), "", {1000, 600});
  EXPECT_EQ(texts_equal(d, "Signaturen je Monat").size(), 0u);
  only_text(d, "Signaturen und Fehlschläge je Monat");
  only_text(d, "Fehlschläge");  // the legend
  // The numbers are S = 885 / 3 = 295 and B = 105, since 0.66 * 295 = 194.7 exceeds the cap. The
  // two bars of a month share B, so each is 52.5 wide.
  const double PW = 1000 - 115, PH = 600 - 155, S = PW / 3, B = std::min(105.0, 0.66 * S);
  std::vector<const RectItem*> signature_bars, failure_bars;
  for (const RectItem* r : d.all<RectItem>()) {
    // Real bars stand on the base line at 515. Comparing doubles exactly works here because every
    // term is a whole number.
    if (r->y2 != 70 + PH) continue;  // legend squares
    (r->fill == "#4da3df" ? signature_bars : failure_bars).push_back(r);
  }
  ASSERT_EQ(signature_bars.size(), 2u);  // June and August; none for July's 0
  ASSERT_EQ(failure_bars.size(), 2u);    // July and August
  // August is the third month in order, so its centre lies two and a half slots in: 80 + 737.5 =
  // 817.5. Signatures fill 765 to 817.5 and failures 817.5 to 870.
  const double august = 80 + S * 2.5;
  EXPECT_DOUBLE_EQ(signature_bars[1]->x1, august - B / 2);
  EXPECT_DOUBLE_EQ(signature_bars[1]->x2, august);
  EXPECT_DOUBLE_EQ(failure_bars[1]->x1, august);
  EXPECT_DOUBLE_EQ(failure_bars[1]->x2, august + B / 2);
  EXPECT_DOUBLE_EQ(failure_bars[1]->y1, 70);             // 4 of 4
  EXPECT_DOUBLE_EQ(signature_bars[1]->y1, 70 + PH / 2);  // 2 of 4
  // A failure bar keeps the right half of its slot even when there is no signature bar to its
  // left. The month label stays at the slot's centre, which is this bar's left edge.
  EXPECT_DOUBLE_EQ(failure_bars[0]->x1, 80 + S * 1.5);   // July
  EXPECT_DOUBLE_EQ(only_text(d, "2026-07").x, 80 + S * 1.5);
  // The number is centred over its own half bar, a quarter of B to the right of the month's
  // centre.
  EXPECT_DOUBLE_EQ(only_text(d, "4").x, august + B / 4);

  // Failures alone still make a chart.
  EXPECT_EQ(month_chart(count_for_charts({}, {{"2026-07", 2}}), "leer", {1000, 600}).all<RectItem>().size(),
            3u);
}

// The records arrive as March, January, February, so the test also shows that the bars are ordered
// by month and not by arrival.
TEST(MonthChart, SlotsHeightsLabelsAndCaption) {
  RecordList records;
  for (int i = 0; i < 4; ++i) records.push_back(rec("2026-03", "A"));
  records.push_back(rec("2026-01", "A"));
  for (int i = 0; i < 2; ++i) records.push_back(rec("2026-02", "A"));
  // A canvas below the minimum size is drawn at 760 x 470.
  const Drawing d = month_chart(count_for_charts(records), "", {400, 300});
  const double PW = 760 - 115, PH = 470 - 155, S = PW / 3, B = 105;  // 0.66 S would be wider
  const auto bars = d.all<RectItem>();
  ASSERT_EQ(bars.size(), 3u);
  const double counts[] = {1, 2, 4};
  const char* months[] = {"2026-01", "2026-02", "2026-03"};
  for (int i = 0; i < 3; ++i) {
    // For January this gives C = 80 + 215 * 0.5 = 187.5 and h = 315 * 1 / 4 = 78.75. The bar's top
    // is then at 385 - 78.75 = 306.25 and its number ten pixels higher.
    const double C = 80 + S * (i + 0.5), h = PH * counts[i] / 4;
    EXPECT_DOUBLE_EQ(bars[i]->x1, C - B / 2);
    EXPECT_DOUBLE_EQ(bars[i]->x2, C + B / 2);
    EXPECT_DOUBLE_EQ(bars[i]->y1, 70 + PH - h);
    const TextItem& label = only_text(d, months[i]);
    EXPECT_DOUBLE_EQ(label.x, C);
    EXPECT_DOUBLE_EQ(label.y, 70 + PH + 20);
    const TextItem& count = only_text(d, std::to_string(static_cast<int>(counts[i])));
    EXPECT_DOUBLE_EQ(count.y, 70 + PH - h - 10);
    EXPECT_EQ(count.font, (Font{11, true}));
  }
  const TextItem& title = only_text(d, "Signaturen je Monat");
  EXPECT_EQ(title.anchor, Anchor::W);
  EXPECT_EQ(title.x, 80);
  EXPECT_EQ(title.y, 25);
  const TextItem& caption = only_text(d, "Anzahl");
  EXPECT_EQ(caption.angle, 90);
  EXPECT_DOUBLE_EQ(caption.y, 70 + PH / 2);
  EXPECT_EQ(caption.x, 18);
  const auto axes = d.all<LineItem>();
  ASSERT_EQ(axes.size(), 2u);
  EXPECT_DOUBLE_EQ(axes[1]->x2, 80 + PW);
  EXPECT_FALSE(d.scroll_region);

  // Ten months make the slots narrow enough for bars of 0.66 of a slot.
  RecordList many;
  // The leading zero matters because months are ordered as text: "2025-10" has to follow "2025-09"
  // for narrow[9] to be October.
  for (int m = 1; m <= 10; ++m)
    many.push_back(rec("2025-" + std::string(m < 10 ? "0" : "") + std::to_string(m), "A"));
  const Drawing narrow_chart = month_chart(count_for_charts(many), "", {1000, 500});
  const auto narrow = narrow_chart.all<RectItem>();
  ASSERT_EQ(narrow.size(), 10u);
  // A slot is 88.5 wide, so the bar measures 58.41 and stays below the cap of 105. A tolerance is
  // needed because the width is the difference of two rounded positions.
  EXPECT_NEAR(narrow[9]->x2 - narrow[9]->x1, 0.66 * (885.0 / 10), 1e-9);
  EXPECT_DOUBLE_EQ((narrow[9]->x1 + narrow[9]->x2) / 2, 80 + 88.5 * 9.5);
}

TEST(ProgramChart, RowsBarsAndScrollRegion) {
  const RecordList records = {rec("2026-08", "Zeta"), rec("2026-08", ""), rec("2026-07", "Alpha"),
                              rec("2026-07", "Alpha"), rec("2026-07", "Zeta")};
  const Drawing d = program_chart(count_for_charts(records), "", {1000, 300});
  // 250 on the left for the names and 75 on the right for the numbers leave 675 for the longest
  // bar.
  const double PW = 1000 - 325;
  // Zeta and Alpha both have 2; Zeta occurs first. Unbekannt stands for the empty name.
  const char* names[] = {"Zeta", "Alpha", "Unbekannt"};
  const double counts[] = {2, 2, 1};
  const auto bars = d.all<RectItem>();
  ASSERT_EQ(bars.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // Rows are 30 apart and bars 20 high. The third row runs from y = 130 to 150, and its single
    // record out of a maximum of 2 gives a length of 337.5.
    const double y = 70 + 30.0 * i, b = PW * counts[i] / 2;
    const TextItem& name = only_text(d, names[i]);
    EXPECT_EQ(name.anchor, Anchor::E);
    EXPECT_EQ(name.x, 238);
    EXPECT_EQ(name.y, y + 10);
    EXPECT_EQ(bars[i]->x1, 250);
    EXPECT_DOUBLE_EQ(bars[i]->x2, 250 + b);
    EXPECT_EQ(bars[i]->y1, y);
    EXPECT_EQ(bars[i]->y2, y + 20);
    EXPECT_TRUE(bars[i]->outline.empty());
    EXPECT_EQ(bars[i]->fill, program_color(names[i]));
  }
  EXPECT_EQ(bars[2]->fill, "#546bea");
  // Zeta and Alpha both show "2", so only_text would report a failure. The first match belongs to
  // Zeta, the upper row, and sits at 250 + 675 + 8 = 933.
  const auto counts_text = texts_equal(d, "2");
  ASSERT_EQ(counts_text.size(), 2u);
  EXPECT_DOUBLE_EQ(counts_text[0]->x, 250 + PW + 8);
  EXPECT_EQ(counts_text[0]->anchor, Anchor::W);
  ASSERT_TRUE(d.scroll_region);
  // The height follows the rows and not the canvas: 70 + 90 + 45 = 205, although the canvas is 300
  // high.
  EXPECT_EQ(*d.scroll_region, (ScrollRegion{1000, 70 + 30 * 3 + 45}));
  // Narrow canvases keep the 800 minimum width.
  EXPECT_EQ(program_chart(count_for_charts(records), "", {500, 300}).scroll_region->width, 800);
}

TEST(StackedChart, FrameFollowsLegendRows) {
  struct Case {
    double width;
    std::size_t programs;
    int columns, rows;
    double top;
  };
  // The cases sit on the limits. Four columns start at 980, which is four legend columns of 245;
  // 979 still gives three, 300 does not go below three, and 3000 does not go above four. Each
  // legend row adds 22 to the plot's top: 94, 116, 138, and 292 for ten rows.
  for (const Case& c : {Case{1000, 9, 4, 3, 138}, Case{820, 9, 3, 3, 138}, Case{979, 4, 3, 2, 116},
                        Case{980, 4, 4, 1, 94}, Case{3000, 40, 4, 10, 292}, Case{300, 1, 3, 1, 94}}) {
    const StackedFrame f = stacked_frame(c.programs, {c.width, 500});
    EXPECT_EQ(f.legend_columns, c.columns) << c.width;
    EXPECT_EQ(f.legend_rows, c.rows) << c.width;
    EXPECT_EQ(f.plot_top, c.top) << c.width;
    // The canvas height is kept unless the plot would become too low. The 450 are 360 of plot and
    // 90 below it, which is why the next check can demand 360 in every case.
    EXPECT_EQ(f.height, std::max(500.0, c.top + 450));
    EXPECT_GE(f.plot_height, 360);
  }
  const StackedFrame nine = stacked_frame(9, {1000, 400});
  EXPECT_EQ(nine.height, 588);
  EXPECT_EQ(nine.plot_height, 588 - 138 - 90);
  EXPECT_EQ(stacked_frame(9, {1000, 900}).height, 900);
}

TEST(StackedChart, SegmentsStackInProgramOrderWithNumbersFromEighteenPixels) {
  // Big: 40 records in 2026-01; Small: 1 record in 2026-01 and 1 in 2026-02.
  RecordList records;
  // Small occurs first but has 2 records against Big's 40, so the stacking order must come from
  // the totals and not from the first occurrence.
  records.push_back(rec("2026-02", "Small"));
  for (int i = 0; i < 40; ++i) records.push_back(rec("2026-01", "Big"));
  records.push_back(rec("2026-01", "Small"));
  const Drawing d = stacked_chart(count_for_charts(records), "", {1000, 600});
  const StackedFrame f = stacked_frame(2, {1000, 600});
  // M is the highest month total, January's 40 + 1, and not the largest single segment. Every
  // segment is scaled by it.
  const double base = f.plot_top + f.plot_height, M = 41, S = f.plot_width / 2, B = std::min(105.0, 0.66 * S);

  std::vector<const RectItem*> segments;
  // The outline colour separates stack segments from the legend squares, which are rectangles too.
  for (const auto* r : d.all<RectItem>())
    if (r->outline == "#0b2035") segments.push_back(r);
  ASSERT_EQ(segments.size(), 3u);
  // Month 2026-01: Big at the bottom, Small on top.
  const double big = f.plot_height * 40 / M, small = f.plot_height * 1 / M;
  // The later check for missing segment numbers means something only while this holds. Here the
  // plot is 600 - 94 - 90 = 416 high, so one record measures about 10.1 pixels.
  ASSERT_LT(small, 18);
  EXPECT_DOUBLE_EQ(segments[0]->y2, base);
  EXPECT_DOUBLE_EQ(segments[0]->y1, base - big);
  EXPECT_EQ(segments[0]->fill, program_color("Big"));
  EXPECT_DOUBLE_EQ(segments[1]->y2, base - big);
  EXPECT_NEAR(segments[1]->y1, f.plot_top, 1e-9);  // the highest month reaches the top
  EXPECT_DOUBLE_EQ(segments[0]->x1, 80 + S * 0.5 - B / 2);

  EXPECT_EQ(texts_equal(d, "40").size(), 1u);  // Big's segment carries its number
  // Small's segments are under 18 px: only the month totals "41" and "1" and no segment number "1".
  const auto ones = texts_equal(d, "1");
  // Numbers in Small's two segments would raise this to three matches. The single one left is
  // February's total, ten pixels above its short stack.
  ASSERT_EQ(ones.size(), 1u);
  EXPECT_EQ(ones[0]->font, (Font{10, true}));
  EXPECT_DOUBLE_EQ(ones[0]->y, base - small - 10);
  const TextItem& total = only_text(d, "41");
  EXPECT_NEAR(total.y, f.plot_top - 10, 1e-9);
  EXPECT_EQ(only_text(d, "40").color, "#ffffff");

  // Legend: Big first (more records), squares of 13 px, names 19 px to the right.
  const TextItem& big_label = only_text(d, "Big");
  EXPECT_EQ(big_label.x, 99);
  EXPECT_EQ(big_label.y, 69);
  const TextItem& small_label = only_text(d, "Small");
  EXPECT_EQ(small_label.x, 80 + 245 + 19);
  EXPECT_EQ(only_text(d, "2026-02").y, base + 20);
  ASSERT_TRUE(d.scroll_region);
  EXPECT_EQ(*d.scroll_region, (ScrollRegion{1000, 600}));
}

TEST(StackedChart, NinePrograms) {
  RecordList records;
  // Program p gets p + 1 records spread over up to three months, so P8 leads with nine and P0 ends
  // with one. No totals are equal, which makes the legend order unambiguous.
  for (int p = 0; p < 9; ++p)
    for (int i = 0; i <= p; ++i)
      records.push_back(rec("2026-0" + std::to_string(1 + i % 3), "P" + std::to_string(p)));
  const Drawing d = stacked_chart(count_for_charts(records), "", {1000, 500});
  // Nine legend squares in four columns and three rows, then the stacks.
  const TextItem& last = only_text(d, "P0");  // fewest records: last legend item, column 0 of row 2
  EXPECT_EQ(last.x, 99);
  // Legend index 8 in four columns is row 2, column 0. The rows start at 62 and are 22 apart, and
  // the text sits 7 lower: 62 + 44 + 7 = 113.
  EXPECT_EQ(last.y, 62 + 44 + 7);
  const auto axes = d.all<LineItem>();
  ASSERT_EQ(axes.size(), 2u);
  EXPECT_EQ(axes[0]->y1, 138);
  EXPECT_EQ(d.scroll_region->height, 588);
}

// The same kind of record leaves the month chart with only its message. This chart still has a
// program to name, so it keeps the legend and draws empty axes.
TEST(StackedChart, RecordsWithoutMonthsDrawLegendAndAxesOnly) {
  const Drawing d = stacked_chart(count_for_charts({rec("", "A")}), "", {1000, 600});
  EXPECT_EQ(only_text(d, "A").x, 99);
  EXPECT_EQ(d.all<LineItem>().size(), 2u);
  EXPECT_EQ(d.all<RectItem>().size(), 1u);  // the legend square
}

TEST(CostSheet, RowsFootnoteAndSources) {
  const CostSheetText text = cost_sheet_text(0);
  const std::pair<const char*, const char*> expected[] = {
      {"Vorhandene Journalzeilen", "0"},
      {"Annahme je SignTransactions-JSON", "2048 Byte"},
      {"Geschätztes Exportvolumen", "0 Byte / 0.000000000 GB"},
      {"Azure Monitor Platform Logs (West Europe)", "0.33 USD/GB"},
      {"Hypothetischer Protokollexport", "0.00000000 USD"},
      {"Storage im ersten Monat (gerundete Annahme)", "0.00000000 USD"},
      {"Geschätzte Zusatzkosten im ersten Monat", "0.00000000 USD"},
      {"Lokale Wrapper-Erfassung", "0,00 USD"},
  };
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(text.rows[i].first, expected[i].first);
    EXPECT_EQ(text.rows[i].second, expected[i].second);
  }
  const CostSheetText many = cost_sheet_text(100000);
  // 100000 rows of 2048 bytes make 204800000 bytes, and a GB here is 10^9 bytes. At 0.33 USD that
  // is 0.067584, shown as 0.0676; the zero amounts above are printed with eight decimals instead
  // of four.
  EXPECT_EQ(many.rows[2].second, "204800000 Byte / 0.204800000 GB");
  EXPECT_EQ(many.rows[4].second, "0.0676 USD");
  EXPECT_EQ(many.rows[6].second, "0.0717 USD");

  const Drawing d = cost_sheet(text, {1200, 300});
  for (std::size_t i = 0; i < 8; ++i) {
    const double y = 170 + 38.0 * i;
    const TextItem& label = only_text(d, expected[i].first);
    EXPECT_EQ(label.x, 60);
    EXPECT_EQ(label.y, y);
    EXPECT_EQ(label.anchor, Anchor::W);
    // "0.00000000 USD" stands in three rows, so the value cannot be looked up as unique. Any of
    // the matches will do, because the checks below cover only what all value texts share.
    const auto values = texts_equal(d, expected[i].second);
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back()->x, 1200 - 60);
    EXPECT_EQ(values.back()->anchor, Anchor::E);
    EXPECT_EQ(values.back()->color, "#4fc3a1");
  }
  const auto lines = d.all<LineItem>();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[7]->y1, 436 + 17);
  EXPECT_EQ(lines[7]->x2, 1200 - 48);

  const auto texts = d.all<TextItem>();
  // The last two texts are found by drawing order, so a text added after the sources would break
  // these lookups.
  const TextItem& footnote = *texts[texts.size() - 2];
  EXPECT_EQ(footnote.y, 484);
  EXPECT_EQ(footnote.wrap_width, 1200 - 96);
  // rfind with start position 0 can match only at the beginning, so this tests for a prefix.
  EXPECT_EQ(footnote.text.rfind("Preisstand 2026-08-02. Die Rechnung ist eine Schätzung", 0), 0u);
  const TextItem& sources = *texts.back();
  EXPECT_EQ(sources.y, 556);
  EXPECT_EQ(sources.x, 48);
  EXPECT_EQ(sources.text,
            "Offizielle Quellen: https://azure.microsoft.com/en-us/pricing/details/monitor/\n"
            "https://learn.microsoft.com/en-us/azure/azure-monitor/reference/supported-logs/"
            "microsoft-codesigning-codesigningaccounts-logs");
  EXPECT_EQ(only_text(d, "Hypothetische Azure-Diagnosekosten").y, 34);
  EXPECT_FALSE(d.scroll_region);
  // A canvas of 500 is laid out at the minimum width of 820, so the line ends at 772.
  EXPECT_EQ(cost_sheet(text, {500, 300}).all<LineItem>()[0]->x2, 820 - 48);
}

TEST(QuotaLine, MeterInOneParagraphThenTheScopeNote) {
  const auto at = [](const char* text) { return timeutil::read_timestamp(text, 0).value_or(0); };
  const std::vector<timeutil::Seconds> signings(5001, at("2026-12-05T10:00:00Z"));
  const auto now = at("2026-12-10T08:00:00Z");
  // The forecast counts the current day as a whole one: 5001 signatures in 10 of 31 days give 5001
  // * 31 / 10 = 15503.1, shown as 15.503. One signature exceeds the 5000 included and costs 0.005
  // USD, while the share still rounds to 100 %.
  EXPECT_EQ(quota_line_text(azure::compute_quota_meter(signings, azure::basic_plan(), now)),
            "Signaturen im Abrechnungsmonat 2026-12 (UTC): 5.001 · Kontingent: 5.000 (Basic, Monatsgebühr "
            "9.99 USD) · verbraucht: 100 % · Hochrechnung zum Monatsende: 15.503 · Das Kontingent war am "
            "2026-12-05 aufgebraucht · Mehrverbrauch: 1 Signaturen · 0.005 USD zusätzlich zur Monatsgebühr\n"
            "Gezählt sind nur die Signaturen, die dieses Journal kennt; Signaturen anderer Rechner oder "
            "eines Teams fehlen.");
  // Without a plan the quota, the share and the extra cost drop out of the text; the count, the
  // forecast and the scope note remain.
  const std::string no_plan = quota_line_text(azure::compute_quota_meter(signings, std::nullopt, now));
  EXPECT_EQ(no_plan,
            "Signaturen im Abrechnungsmonat 2026-12 (UTC): 5.001 · Kein Tarif gewählt: ohne Kontingent zeigt "
            "Kelmora nur die Anzahl · Hochrechnung zum Monatsende: 15.503\n" +
                std::string(azure::QUOTA_SCOPE_NOTE_DE));
}

}  // namespace
}  // namespace kelmora::charts
