/*
 * Estimates what exporting and storing diagnostic logs costs in the first month, from a
 * transaction count and a set of prices. The estimate function clamps the counts, derives the data
 * volume, prices it twice and packs inputs and results into one value object. That object can be
 * written out as JSON, and a separate formatter turns single amounts into text.
 */
#include "azure/cost_estimate.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

namespace kelmora::azure {

// Stores the values as given, without checking or recomputing them. Many neighbouring parameters
// are doubles, so the compiler will not notice two swapped arguments; keep the order in step with
// the call in estimate_azure_diagnostic_cost().
AzureDiagnosticCostEstimate::AzureDiagnosticCostEstimate(
    std::int64_t transaction_count, std::int64_t bytes_per_transaction, std::int64_t estimated_total_bytes,
    double estimated_decimal_gb, double platform_log_export_usd_per_gb, double platform_log_export_usd,
    double storage_usd_per_gb_month, double storage_first_month_usd, double estimated_first_month_usd,
    double local_wrapper_additional_azure_usd, std::string region, std::string price_checked_date)
    : transaction_count_(transaction_count),
      bytes_per_transaction_(bytes_per_transaction),
      estimated_total_bytes_(estimated_total_bytes),
      estimated_decimal_gb_(estimated_decimal_gb),
      platform_log_export_usd_per_gb_(platform_log_export_usd_per_gb),
      platform_log_export_usd_(platform_log_export_usd),
      storage_usd_per_gb_month_(storage_usd_per_gb_month),
      storage_first_month_usd_(storage_first_month_usd),
      estimated_first_month_usd_(estimated_first_month_usd),
      local_wrapper_additional_azure_usd_(local_wrapper_additional_azure_usd),
      region_(std::move(region)),
      price_checked_date_(std::move(price_checked_date)) {}

// The ordered JSON type keeps the keys in the order of insertion, so moving a line here changes
// the output. A NaN or infinite price is written as null when the object is serialised.
nlohmann::ordered_json AzureDiagnosticCostEstimate::to_dict() const {
  nlohmann::ordered_json d = nlohmann::ordered_json::object();
  d["transaction_count"] = transaction_count_;
  d["bytes_per_transaction"] = bytes_per_transaction_;
  d["estimated_total_bytes"] = estimated_total_bytes_;
  d["estimated_decimal_gb"] = estimated_decimal_gb_;
  d["platform_log_export_usd_per_gb"] = platform_log_export_usd_per_gb_;
  d["platform_log_export_usd"] = platform_log_export_usd_;
  d["storage_usd_per_gb_month"] = storage_usd_per_gb_month_;
  d["storage_first_month_usd"] = storage_first_month_usd_;
  d["estimated_first_month_usd"] = estimated_first_month_usd_;
  d["local_wrapper_additional_azure_usd"] = local_wrapper_additional_azure_usd_;
  d["region"] = region_;
  d["price_checked_date"] = price_checked_date_;
  return d;
}

// With 2,000,000 transactions of 1,000 bytes the volume is 2,000,000,000 bytes, or 2.0 decimal GB.
// An export price of 0.5 and a storage price of 0.25 then give 1.0 + 0.5 = 1.5 USD. Negative
// counts or sizes are raised to 0, and the result holds the raised values.
AzureDiagnosticCostEstimate estimate_azure_diagnostic_cost(std::int64_t transaction_count,
                                                           const CostParameters& parameters) {
  const std::int64_t count = std::max<std::int64_t>(0, transaction_count);
  const std::int64_t byte_count = std::max<std::int64_t>(0, parameters.bytes_per_transaction);
  std::int64_t total_bytes = 0;
  // The builtin returns true when the product does not fit in 64 signed bits, which is caught
  // before a wrapped number could enter the price calculation.
  if (__builtin_mul_overflow(count, byte_count, &total_bytes)) {
    throw std::overflow_error("Die geschätzte Datenmenge ist zu groß.");
  }
  const double decimal_gb = static_cast<double>(total_bytes) / 1'000'000'000.0;
  const double export_price = parameters.platform_log_export_usd_per_gb;
  const double storage_price = parameters.storage_usd_per_gb_month;
  // Negative (and NaN) prices cost nothing; the price fields keep what was passed.
  const double export_cost = decimal_gb * (export_price > 0.0 ? export_price : 0.0);
  // Any comparison with NaN is false, so the same test catches both NaN and negative prices.
  const double storage_cost = decimal_gb * (storage_price > 0.0 ? storage_price : 0.0);
  return AzureDiagnosticCostEstimate(count, byte_count, total_bytes, decimal_gb, export_price, export_cost,
                                     storage_price, storage_cost, export_cost + storage_cost, 0.0,
                                     std::string(PRICE_REGION), std::string(PRICE_CHECKED_DATE));
}

// Amounts below one cent get eight decimals so that they do not round away to zero: 0.005 gives
// "0.00500000 USD", while 1.5 gives "1.5000 USD". Exactly zero also takes the eight-digit form.
std::string format_usd(double value) {
  if (std::isnan(value)) return "nan USD";
  if (std::isinf(value)) return value < 0 ? "-inf USD" : "inf USD";
  const int digits = std::fabs(value) < 0.01 ? 8 : 4;
  // std::to_chars rounds the exact binary value (ties to even) and ignores the process locale.
  char buffer[400];
  // The longest finite double has 309 digits before the point; with sign, point and four decimals
  // that makes 315 characters, so the buffer suffices and the error code need not be read.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
  std::string text(buffer, result.ptr);
  text += " USD";
  return text;
}

}  // namespace kelmora::azure
