#pragma once
// Hypothetical first-month cost of capturing the journal entries through Azure's own diagnostic
// logging (SignTransactions records exported through Azure Monitor platform-log export and kept in
// storage for one month), from built-in dated prices. Purely local; never touches a network.
// Also holds the table of every outside reference link the program shows.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kelmora::azure {

inline constexpr double PLATFORM_LOG_EXPORT_USD_PER_GB = 0.33;
// Rounded assumption for the hot access tier with locally redundant storage ("Hot LRS").
inline constexpr double ESTIMATED_STORAGE_USD_PER_GB_MONTH = 0.02;
inline constexpr std::int64_t ESTIMATED_BYTES_PER_TRANSACTION = 2048;
inline constexpr std::string_view PRICE_REGION = "West Europe";
inline constexpr std::string_view PRICE_CHECKED_DATE = "2026-08-02";

// ---- outside reference links ----------------------------------------------------------------
inline constexpr std::string_view AZURE_MONITOR_PRICING_URL =
    "https://azure.microsoft.com/en-us/pricing/details/monitor/";
inline constexpr std::string_view AZURE_RETAIL_PRICES_URL = "https://prices.azure.com/api/retail/prices";
inline constexpr std::string_view AZURE_SIGN_TRANSACTION_LOG_URL =
    "https://learn.microsoft.com/en-us/azure/azure-monitor/reference/supported-logs/"
    "microsoft-codesigning-codesigningaccounts-logs";
inline constexpr std::string_view AZURE_SIGN_HISTORY_URL =
    "https://learn.microsoft.com/en-us/azure/trusted-signing/how-to-sign-history";
inline constexpr std::string_view AZURE_SETUP_URL =
    "https://learn.microsoft.com/en-us/azure/artifact-signing/how-to-signing-integrations";
inline constexpr std::string_view AZURE_QUICKSTART_URL =
    "https://learn.microsoft.com/en-us/azure/artifact-signing/quickstart";
inline constexpr std::string_view AZURE_LOGIN_URL =
    "https://learn.microsoft.com/en-us/cli/azure/authenticate-azure-cli-interactively";
inline constexpr std::string_view AZURE_ROLES_URL =
    "https://learn.microsoft.com/en-us/azure/artifact-signing/tutorial-assign-roles";

// Immutable result of estimate_azure_diagnostic_cost(). Fields are set once by the constructor.
class AzureDiagnosticCostEstimate {
 public:
  AzureDiagnosticCostEstimate(std::int64_t transaction_count, std::int64_t bytes_per_transaction,
                              std::int64_t estimated_total_bytes, double estimated_decimal_gb,
                              double platform_log_export_usd_per_gb, double platform_log_export_usd,
                              double storage_usd_per_gb_month, double storage_first_month_usd,
                              double estimated_first_month_usd, double local_wrapper_additional_azure_usd,
                              std::string region, std::string price_checked_date);

  std::int64_t transaction_count() const { return transaction_count_; }
  std::int64_t bytes_per_transaction() const { return bytes_per_transaction_; }
  std::int64_t estimated_total_bytes() const { return estimated_total_bytes_; }
  double estimated_decimal_gb() const { return estimated_decimal_gb_; }
  double platform_log_export_usd_per_gb() const { return platform_log_export_usd_per_gb_; }
  double platform_log_export_usd() const { return platform_log_export_usd_; }
  double storage_usd_per_gb_month() const { return storage_usd_per_gb_month_; }
  double storage_first_month_usd() const { return storage_first_month_usd_; }
  double estimated_first_month_usd() const { return estimated_first_month_usd_; }
  double local_wrapper_additional_azure_usd() const { return local_wrapper_additional_azure_usd_; }
  const std::string& region() const { return region_; }
  const std::string& price_checked_date() const { return price_checked_date_; }

  // The twelve fields by name, in field order (integers as integers, amounts as doubles).
  nlohmann::ordered_json to_dict() const;

  friend bool operator==(const AzureDiagnosticCostEstimate&, const AzureDiagnosticCostEstimate&) = default;

 private:
  std::int64_t transaction_count_;
  std::int64_t bytes_per_transaction_;
  std::int64_t estimated_total_bytes_;
  double estimated_decimal_gb_;
  double platform_log_export_usd_per_gb_;
  double platform_log_export_usd_;
  double storage_usd_per_gb_month_;
  double storage_first_month_usd_;
  double estimated_first_month_usd_;
  double local_wrapper_additional_azure_usd_;
  std::string region_;
  std::string price_checked_date_;
};

// The optional, named inputs of the estimate: estimate_azure_diagnostic_cost(n, {.bytes_per_transaction =
// 1024}).
struct CostParameters {
  std::int64_t bytes_per_transaction = ESTIMATED_BYTES_PER_TRANSACTION;
  double platform_log_export_usd_per_gb = PLATFORM_LOG_EXPORT_USD_PER_GB;
  double storage_usd_per_gb_month = ESTIMATED_STORAGE_USD_PER_GB_MONTH;
};

// Negative counts and sizes count as 0; negative prices give a cost of 0 but are kept in the price
// fields. Throws std::overflow_error when the total byte count does not fit into 64 bits.
AzureDiagnosticCostEstimate estimate_azure_diagnostic_cost(std::int64_t transaction_count,
                                                           const CostParameters& parameters = {});

// "0.00000068 USD" below 0.01 (in absolute value, unrounded), "0.0676 USD" otherwise: the exact double
// rounded to 8 or 4 decimals with ties to even, always with a decimal point, never locale-dependent.
std::string format_usd(double value);

}  // namespace kelmora::azure
