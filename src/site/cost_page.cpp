#include "site/cost_page.hpp"

#include <charconv>
#include <stdexcept>

#include "azure/cost_estimate.hpp"
#include "core/markup.hpp"

namespace kelmora::site {

std::string fixed_decimals(double value, int decimals) {
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (ec != std::errc()) throw std::range_error("number too large to format");
  return std::string(buffer, end);
}

namespace {

void append_row(std::string& out, std::string_view label, std::string_view value) {
  out += "<div class=\"cost-row\"><span>";
  markup::append_escaped(out, label);
  out += "</span><strong>";
  markup::append_escaped(out, value);
  out += "</strong></div>\n";
}

void append_link(std::string& out, std::string_view href, std::string_view text) {
  out += "<a href=\"";
  markup::append_escaped(out, href);
  out += "\">";
  markup::append_escaped(out, text);
  out += "</a>";
}

}  // namespace

std::string azure_cost_body(std::int64_t record_count, std::string_view lang) {
  using namespace kelmora::azure;
  const bool de = lang == "de";
  const AzureDiagnosticCostEstimate e = estimate_azure_diagnostic_cost(record_count);
  const std::string count = std::to_string(e.transaction_count());
  const std::string bytes_per = std::to_string(e.bytes_per_transaction());
  const std::string export_price = fixed_decimals(e.platform_log_export_usd_per_gb(), 2);
  const std::string storage_price = fixed_decimals(e.storage_usd_per_gb_month(), 2);

  std::string out = "<section class=\"panel\">\n<h2>";
  out += de ? "Hypothetische Azure-Diagnosekosten" : "Hypothetical Azure diagnostic costs";
  out += "</h2>\n<p>";
  out +=
      de ? "Diese Rechnung zeigt ausschließlich, welche zusätzlichen Journalkosten entstehen könnten, wenn "
           "statt "
           "des lokalen Wrappers alle vorhandenen Einträge als Azure-SignTransactions-Diagnoseprotokolle "
           "exportiert würden. Die normalen Kosten der eigentlichen Artifact-Signing-Vorgänge sind nicht "
           "enthalten, weil sie mit und ohne Wrapper anfallen."
         : "This calculation only shows the additional journal costs that could arise if all existing "
           "records "
           "were exported as Azure SignTransactions diagnostic logs instead of being captured by the local "
           "wrapper. Normal Artifact Signing transaction charges are excluded because they apply with or "
           "without the wrapper.";
  out += "</p>\n<p class=\"success\">";
  out += de ? "Lokaler Wrapper: 0,00 USD zusätzliche Azure-Kosten für die Journalerfassung."
            : "Local wrapper: USD 0.00 additional Azure cost for journal capture.";
  out += "</p>\n<div class=\"cost-grid\">\n";
  append_row(out, de ? "Einträge" : "Records", count);
  append_row(out, de ? "Geschätztes Exportvolumen" : "Estimated export volume",
             std::to_string(e.estimated_total_bytes()) + (de ? " Byte / " : " bytes / ") +
                 fixed_decimals(e.estimated_decimal_gb(), 9) + " GB");
  append_row(out, de ? "Azure-Monitor-Export" : "Azure Monitor export",
             format_usd(e.platform_log_export_usd()));
  append_row(out, de ? "Storage, erster Monat" : "Storage, first month",
             format_usd(e.storage_first_month_usd()));
  append_row(out, de ? "Geschätzte Zusatzkosten, erster Monat" : "Estimated additional first-month cost",
             format_usd(e.estimated_first_month_usd()));
  append_row(out, de ? "Lokaler Wrapper" : "Local wrapper", de ? "0,00 USD" : "USD 0.00");
  out += "</div>\n<p>";
  std::string assumptions;
  if (de) {
    assumptions = "Annahmen: " + count + " Journal-Einträge als konservative Obergrenze, " + bytes_per +
                  " Byte je exportiertem JSON-Datensatz, " + export_price +
                  " USD/GB für Azure Monitor Platform Logs in " + e.region() + " (Preisstand " +
                  e.price_checked_date() + ") und " + storage_price +
                  " USD/GB-Monat als gerundete Hot-LRS-Speicherannahme.";
  } else {
    assumptions = "Assumptions: " + count + " journal records as a conservative upper bound, " + bytes_per +
                  " bytes per exported JSON record, USD " + export_price +
                  "/GB for Azure Monitor Platform Logs in " + e.region() + " (price checked " +
                  e.price_checked_date() + "), and USD " + storage_price +
                  "/GB-month as a rounded Hot LRS storage assumption.";
  }
  markup::append_escaped(out, assumptions);
  out += "</p>\n<p class=\"notice\">";
  out += de ? "Die tatsächliche Rechnung kann nach Region, Vertrag, Datenformat, Redundanz, "
              "Speicheroperationen und "
              "Aufbewahrungsdauer abweichen. Event Hubs und Log Analytics sind nicht eingerechnet."
            : "The actual invoice can differ by region, contract, data format, redundancy, storage "
              "operations, and "
              "retention. Event Hubs and Log Analytics are not included.";
  out += "</p>\n<h3>";
  out += de ? "Offizielle Preis- und Protokollquellen" : "Official pricing and logging sources";
  out += "</h3>\n<p class=\"buttons\">";
  append_link(out, AZURE_MONITOR_PRICING_URL, "Azure Monitor Pricing");
  out += "\n";
  append_link(out, AZURE_SIGN_TRANSACTION_LOG_URL, "SignTransactions");
  out += "\n";
  append_link(out, AZURE_SIGN_HISTORY_URL, "Signing history");
  out += "\n";
  append_link(out, AZURE_RETAIL_PRICES_URL, "Retail Prices API");
  out += "</p>\n</section>";
  return out;
}

}  // namespace kelmora::site
