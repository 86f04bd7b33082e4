/*
 * Builds the HTML of the cost page as one string from top to bottom, German for "de" and English
 * for any other language. azure_cost_body() takes one estimate for the record count, turns its
 * figures into text with fixed_decimals() and azure::format_usd(), and adds quota_section() when a
 * meter is given. The append helpers escape the plain text handed to them, while literals added
 * straight to the string are finished HTML. Nothing is kept between calls, and both section
 * builders end on a closing tag without a line feed.
 */
#include "site/cost_page.hpp"

#include <charconv>
#include <stdexcept>
#include <vector>

#include "azure/cost_estimate.hpp"
#include "core/markup.hpp"

namespace kelmora::site {

// std::to_chars does not look at the locale, so the point stays a point. Rounding works on the
// binary value: 1.005 with 2 decimals gives "1.00", since the nearest double lies just below
// 1.005. Infinity and NaN come back as words, not as an error.
std::string fixed_decimals(double value, int decimals) {
  char buffer[400];
  // The largest finite double has 309 digits before the point, so with a sign and the point 400
  // bytes leave room for 89 decimals. to_chars writes no terminating zero, hence the string is
  // built from the range up to `end`.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (ec != std::errc()) throw std::range_error("number too large to format");
  return std::string(buffer, end);
}

namespace {

// Takes plain text for both parts. The row belongs inside the cost-grid element, which the caller
// opens and closes.
void append_row(std::string& out, std::string_view label, std::string_view value) {
  out += "<div class=\"cost-row\"><span>";
  markup::append_escaped(out, label);
  out += "</span><strong>";
  markup::append_escaped(out, value);
  out += "</strong></div>\n";
}

// Escaping the address keeps a quote in it from ending the attribute. No line feed follows, so the
// caller separates neighbouring links.
void append_link(std::string& out, std::string_view href, std::string_view text) {
  out += "<a href=\"";
  markup::append_escaped(out, href);
  out += "\">";
  markup::append_escaped(out, text);
  out += "</a>";
}

// `css_class` goes into the tag unescaped and must be a fixed class name; an empty one leaves the
// attribute out.
void append_paragraph(std::string& out, std::string_view css_class, std::string_view text) {
  out += css_class.empty() ? std::string("<p>") : "<p class=\"" + std::string(css_class) + "\">";
  markup::append_escaped(out, text);
  out += "</p>\n";
}

}  // namespace

std::string quota_section(const azure::QuotaMeter& meter, std::string_view lang) {
  const bool de = lang == "de";
  // Plain figures are asked for in German because the page writes numbers alike in both languages.
  const std::vector<std::string> lines =
      de ? azure::quota_lines_de(meter, azure::Figures::Plain) : azure::quota_lines_en(meter);
  std::string out =
      de ? "<section class=\"panel\" id=\"kontingent\">\n<h2>Signaturkontingent im "
           "Abrechnungsmonat</h2>\n"
         : "<section class=\"panel\" id=\"quota\">\n<h2>Signing quota of the billing month</h2>\n";
  append_paragraph(
      out, "",
      de ? "Gezählt werden die Signaturen des laufenden Kalendermonats in UTC (des Abrechnungsmonats von "
           "Artifact Signing) und mit dem Kontingent des Tarifs verglichen, der in der Azure-Konfiguration "
           "der Kelmora-App gewählt ist. Jeder Journaleintrag ist eine signierte Datei; fehlgeschlagene "
           "Versuche zählen nicht."
         : "Kelmora counts the signatures of the current calendar month in UTC (Artifact Signing's billing "
           "month) and compares them with the quota of the plan chosen in the Kelmora app's Azure "
           "configuration. Each journal record is one signed file; failed attempts do not count.");
  // The last line is held back for the notice below. Three lines give paragraphs for indexes 0 and
  // 1 and a notice for index 2; a single line becomes the notice alone. The test adds 1 to `i`
  // because subtracting 1 from the size of an empty list would wrap around.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) append_paragraph(out, "", lines[i]);
  if (!lines.empty()) append_paragraph(out, "notice", lines.back());
  append_paragraph(out, "", de ? azure::quota_prices_de(azure::Figures::Plain) : azure::quota_prices_en());
  out += "</section>";
  return out;
}

std::string azure_cost_body(std::int64_t record_count, std::string_view lang,
                            const std::optional<azure::QuotaMeter>& quota) {
  using namespace kelmora::azure;
  const bool de = lang == "de";
  // Every calculated figure below comes from this one estimate. Even the record count is read back
  // from it instead of from the parameter, so the page shows the number the sums belong to.
  const AzureDiagnosticCostEstimate e = estimate_azure_diagnostic_cost(record_count);
  const std::string count = std::to_string(e.transaction_count());
  const std::string bytes_per = std::to_string(e.bytes_per_transaction());
  const std::string export_price = fixed_decimals(e.platform_log_export_usd_per_gb(), 2);
  const std::string storage_price = fixed_decimals(e.storage_usd_per_gb_month(), 2);

  // From here on most literals close one element and open the next, so the order of the appends is
  // the nesting of the page.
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
  // Nine decimals keep small volumes visible: with 10^9 bytes to the GB, 1500 bytes read as
  // 0.000001500 GB.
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
  // Put together as plain text and escaped as a whole afterwards, because region and date are
  // taken from the estimate. Markup written into it would show up literally.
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
  // Without a meter the page ends with the cost panel, and no empty quota panel is shown.
  if (quota) {
    out += "\n";
    out += quota_section(*quota, lang);
  }
  return out;
}

}  // namespace kelmora::site
