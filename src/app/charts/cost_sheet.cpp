/*
 * Builds the cost sheet in two steps that meet in CostSheetText. The first takes a record count,
 * gets the estimate and turns its figures into finished strings; the second only places those
 * strings on the canvas. Rows, footnote and sources are stacked from one running y position, so a
 * change to the row count or spacing moves everything below. No scroll region is set.
 */
#include <algorithm>
#include <charconv>

#include "app/charts/chart_layouts.hpp"
#include "app/charts/chart_palette.hpp"
#include "azure/cost_estimate.hpp"

namespace kelmora::charts {
namespace {

// Fixed notation with a decimal point whatever the process locale says (the toolkit sets the user's).
std::string fixed(double value, int decimals) {
  // With nine decimals and the point, 64 characters leave 54 for the sign and the integer digits.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  // to_chars writes no terminating zero, so the text ends at result.ptr. For example, fixed(0.5,
  // 2) gives "0.50".
  return std::string(buffer, result.ptr);
}

}  // namespace

CostSheetText cost_sheet_text(std::size_t record_count) {
  const auto e = azure::estimate_azure_diagnostic_cost(static_cast<std::int64_t>(record_count));
  CostSheetText t;
  // The order here is the order on the sheet. The last row is a constant text and does not depend
  // on the record count.
  t.rows = {{
      {"Vorhandene Journalzeilen", std::to_string(e.transaction_count())},
      {"Annahme je SignTransactions-JSON", std::to_string(e.bytes_per_transaction()) + " Byte"},
      {"Geschätztes Exportvolumen",
       std::to_string(e.estimated_total_bytes()) + " Byte / " + fixed(e.estimated_decimal_gb(), 9) + " GB"},
      {"Azure Monitor Platform Logs (" + e.region() + ")",
       fixed(e.platform_log_export_usd_per_gb(), 2) + " USD/GB"},
      {"Hypothetischer Protokollexport", azure::format_usd(e.platform_log_export_usd())},
      {"Storage im ersten Monat (gerundete Annahme)", azure::format_usd(e.storage_first_month_usd())},
      {"Geschätzte Zusatzkosten im ersten Monat", azure::format_usd(e.estimated_first_month_usd())},
      {"Lokale Wrapper-Erfassung", "0,00 USD"},
  }};
  t.price_checked_date = e.price_checked_date();
  t.pricing_url = azure::AZURE_MONITOR_PRICING_URL;
  t.sign_transaction_log_url = azure::AZURE_SIGN_TRANSACTION_LOG_URL;
  return t;
}

Drawing cost_sheet(const CostSheetText& text, CanvasSize canvas) {
  // A canvas 600 wide still gets W = 820, with the values ending at x = 760; at 1000 wide they end
  // at x = 940.
  const double W = std::max(COST_MIN_WIDTH, canvas.width);
  const std::string title_colour(palette::TITLE);
  Drawing d;
  d.items.emplace_back(
      TextItem{48, 34, "Hypothetische Azure-Diagnosekosten", Anchor::NW, title_colour, {18, true}});

  TextItem intro{
      48,
      82,
      "Der lokale SignTool-Wrapper verursacht 0,00 USD zusätzliche Azure-Kosten für die Journalerfassung. "
      "Die folgende Vergleichsrechnung zeigt, was ein Diagnoseexport aller vorhandenen Journalzeilen "
      "ungefähr kosten würde.",
      Anchor::NW,
      std::string(palette::COST_INTRO),
      {11, true}};
  // The 96 is the left and right margin of 48 each, so at W = 820 the text wraps at 724 pixels.
  // Without this the default of 0 would leave it on one line.
  intro.wrap_width = W - 96;
  d.items.emplace_back(std::move(intro));

  // This is the centre line of the first row, as the W and E anchors centre text vertically. Eight
  // rows lie at 170 to 436, and the loop leaves y at 474.
  double y = 170;
  for (const auto& [label, value] : text.rows) {
    d.items.emplace_back(TextItem{60, y, label, Anchor::W, std::string(palette::LABEL), {10, false}});
    d.items.emplace_back(TextItem{W - 60, y, value, Anchor::E, std::string(palette::COST_VALUE), {10, true}});
    // The line lies 17 below the row's centre and 21 above the next one.
    d.items.emplace_back(LineItem{48, y + 17, W - 48, y + 17, std::string(palette::COST_SEPARATOR)});
    y += 38;
  }

  // With y at 474 the footnote's top edge is at 484.
  TextItem footnote{
      48,
      y + 10,
      "Preisstand " + text.price_checked_date +
          ". Die Rechnung ist eine Schätzung und keine Azure-Rechnung. Region, Vertrag, tatsächliche "
          "JSON-Größe, Speicheroperationen und Aufbewahrung können abweichen. Event Hubs und Log "
          "Analytics sind nicht eingerechnet.",
      Anchor::NW,
      std::string(palette::NOTICE),
      {10, false}};
  footnote.wrap_width = W - 96;
  d.items.emplace_back(std::move(footnote));

  // The sources start at 556, which leaves the wrapped footnote 72 pixels of height; a longer text
  // or larger font there needs a larger offset here.
  TextItem sources{48,
                   y + 82,
                   "Offizielle Quellen: " + text.pricing_url + "\n" + text.sign_transaction_log_url,
                   Anchor::NW,
                   std::string(palette::COST_SOURCES),
                   {9, false}};
  sources.wrap_width = W - 96;
  d.items.emplace_back(std::move(sources));
  return d;
}

}  // namespace kelmora::charts
