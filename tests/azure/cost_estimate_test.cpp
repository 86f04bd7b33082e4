/*
 * Checks the cost estimate for Azure signing logs, from a number of transactions to the dollar
 * text shown for it. The estimate multiplies the count by the bytes per transaction, converts to
 * decimal gigabytes and applies one price for export and one for storage; format_usd then turns
 * each amount into text. Doubles are compared exactly, without a tolerance, so a changed order of
 * calculation can fail a test even where the printed text stays the same. Further tests cover
 * negative and overflowing input, the field order of to_dict, rounding and the reference links.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "azure/cost_estimate.hpp"

namespace kelmora::azure {
namespace {

// One row of the price table: a count with its expected size and the three amounts as formatted
// text. The expected doubles are calculated from decimal_gb in the loop.
struct CountCase {
  std::int64_t count;
  std::int64_t total_bytes;
  double decimal_gb;
  const char* export_usd;
  const char* storage_usd;
  const char* total_usd;
};

TEST(CostEstimate, DefaultPricesForTypicalJournalSizes) {
  // For 1000 transactions: 1000 * 2048 = 2048000 bytes, or 0.002048 GB. Export costs 0.002048 *
  // 0.33 = 0.00067584, storage 0.002048 * 0.02 = 0.00004096, together 0.0007168.
  const CountCase cases[] = {
      {0, 0, 0.0, "0.00000000 USD", "0.00000000 USD", "0.00000000 USD"},
      {1, 2048, 0.000002048, "0.00000068 USD", "0.00000004 USD", "0.00000072 USD"},
      {1000, 2048000, 0.002048, "0.00067584 USD", "0.00004096 USD", "0.00071680 USD"},
      {100000, 204800000, 0.2048, "0.0676 USD", "0.00409600 USD", "0.0717 USD"},
      {1000000, 2048000000, 2.048, "0.6758 USD", "0.0410 USD", "0.7168 USD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    const auto e = estimate_azure_diagnostic_cost(c.count);
    EXPECT_EQ(e.transaction_count(), c.count);
    EXPECT_EQ(e.bytes_per_transaction(), 2048);
    EXPECT_EQ(e.estimated_total_bytes(), c.total_bytes);
    EXPECT_EQ(e.estimated_decimal_gb(), c.decimal_gb);
    EXPECT_EQ(e.platform_log_export_usd_per_gb(), 0.33);
    EXPECT_EQ(e.storage_usd_per_gb_month(), 0.02);
    EXPECT_EQ(e.platform_log_export_usd(), c.decimal_gb * 0.33);
    // The total is the sum of two products. Multiplying once by 0.35 could differ in the last bit
    // and fail this comparison.
    EXPECT_EQ(e.estimated_first_month_usd(), c.decimal_gb * 0.33 + c.decimal_gb * 0.02);
    // Amounts below 0.01 get eight decimals, others four, decided for each amount by itself. For
    // 100000 transactions the export of 0.067584 prints as 0.0676, while the storage of 0.004096
    // prints as 0.00409600.
    EXPECT_EQ(format_usd(e.platform_log_export_usd()), c.export_usd);
    EXPECT_EQ(format_usd(e.storage_first_month_usd()), c.storage_usd);
    EXPECT_EQ(format_usd(e.estimated_first_month_usd()), c.total_usd);
    EXPECT_EQ(e.local_wrapper_additional_azure_usd(), 0.0);
    EXPECT_EQ(e.region(), "West Europe");
    EXPECT_EQ(e.price_checked_date(), "2026-08-02");
  }
  // The exact doubles, as the website writes them into azure-costs.json.
  EXPECT_EQ(estimate_azure_diagnostic_cost(1).platform_log_export_usd(), 6.758400000000001e-07);
  // The digits at the end are the rounding of binary arithmetic: on paper 0.000002048 * 0.35 is
  // 7.168e-07.
  EXPECT_EQ(estimate_azure_diagnostic_cost(1).estimated_first_month_usd(), 7.168000000000001e-07);
  EXPECT_EQ(estimate_azure_diagnostic_cost(100000).estimated_first_month_usd(), 0.07168000000000001);
}

TEST(CostEstimate, NegativeInputsCountAsZeroButPricesKeepWhatWasPassed) {
  EXPECT_EQ(estimate_azure_diagnostic_cost(-5), estimate_azure_diagnostic_cost(0));
  // The negative price is reported as passed but charged as zero. 1000 * 1000 bytes are 0.001 GB,
  // so storage at 0.5 costs 0.0005 and makes up the whole total.
  const auto e = estimate_azure_diagnostic_cost(1000, {.bytes_per_transaction = 1000,
                                                       .platform_log_export_usd_per_gb = -1.5,
                                                       .storage_usd_per_gb_month = 0.5});
  EXPECT_EQ(e.estimated_total_bytes(), 1000000);
  EXPECT_EQ(e.platform_log_export_usd_per_gb(), -1.5);
  EXPECT_EQ(e.platform_log_export_usd(), 0.0);
  EXPECT_EQ(e.storage_first_month_usd(), 0.0005);
  EXPECT_EQ(e.estimated_first_month_usd(), 0.0005);
  // Unlike a price, a negative size is itself reported as 0.
  const auto no_size = estimate_azure_diagnostic_cost(10, {.bytes_per_transaction = -1});
  EXPECT_EQ(no_size.bytes_per_transaction(), 0);
  EXPECT_EQ(no_size.estimated_total_bytes(), 0);
}

// Twice the largest value is 2^64 - 2, far above the signed limit of 2^63 - 1, so the
// multiplication has to be checked before its result is used.
TEST(CostEstimate, TotalBytesBeyondSixtyFourBitsAreRefusedNotWrapped) {
  EXPECT_THROW(
      estimate_azure_diagnostic_cost(std::numeric_limits<std::int64_t>::max(), {.bytes_per_transaction = 2}),
      std::overflow_error);
}

TEST(CostEstimate, DictListsTheTwelveFieldsInOrder) {
  const auto d = estimate_azure_diagnostic_cost(3).to_dict();
  // Joining the keys tests their order as well as their names. A JSON object that sorts its keys
  // would fail here, as bytes_per_transaction would come first.
  std::string keys;
  for (const auto& [key, value] : d.items()) keys += key + ",";
  EXPECT_EQ(keys,
            "transaction_count,bytes_per_transaction,estimated_total_bytes,estimated_decimal_gb,"
            "platform_log_export_usd_per_gb,platform_log_export_usd,storage_usd_per_gb_month,"
            "storage_first_month_usd,estimated_first_month_usd,local_wrapper_additional_azure_usd,region,"
            "price_checked_date,");
  EXPECT_TRUE(d["transaction_count"].is_number_integer());
  EXPECT_TRUE(d["estimated_total_bytes"].is_number_integer());
  // The zero has to remain a floating-point number, because nlohmann::json writes it as 0.0 and an
  // integer as 0.
  EXPECT_TRUE(d["local_wrapper_additional_azure_usd"].is_number_float());
  EXPECT_EQ(d["local_wrapper_additional_azure_usd"].get<double>(), 0.0);
  EXPECT_EQ(d["estimated_total_bytes"].get<std::int64_t>(), 6144);
  EXPECT_EQ(d["region"], "West Europe");
}

TEST(FormatUsd, RoundsTheExactBinaryValueWithTiesToEven) {
  // The choice between eight and four decimals goes by the size without the sign: -0.5 gets four,
  // -0.001 gets eight. A negative zero keeps its sign. 0.03125 lies exactly between 0.0312 and
  // 0.0313 and goes to the even 2; 0.09375 goes up to 0.0938 because 8 is even.
  const std::pair<double, const char*> cases[] = {
      {0.01, "0.0100 USD"},
      {-0.5, "-0.5000 USD"},
      {-0.001, "-0.00100000 USD"},
      {0.009999999999, "0.01000000 USD"},  // threshold on the unrounded value
      {0.00999999999999, "0.01000000 USD"},
      {0.000000015, "0.00000001 USD"},  // 1.49999999999999986...e-08 in binary: below the tie
      {0.000000005, "0.00000001 USD"},  // 5.0000000000000001...e-09 in binary: above the tie
      {0.125, "0.1250 USD"},
      {0.00005, "0.00005000 USD"},
      {2.00005, "2.0000 USD"},  // 2.00004999999999988... in binary
      {1.00015, "1.0002 USD"},  // 1.00015000000000009... in binary
      {0.03125, "0.0312 USD"},  // an exact tie: to even
      {0.09375, "0.0938 USD"},  // an exact tie: to even
      {1234567.891, "1234567.8910 USD"},
      {-0.0, "-0.00000000 USD"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(format_usd(value), expected) << value;
}

TEST(ReferenceLinks, AreHttpsAddressesOnTheRealPublicHosts) {
  EXPECT_EQ(AZURE_MONITOR_PRICING_URL, "https://azure.microsoft.com/en-us/pricing/details/monitor/");
  EXPECT_EQ(AZURE_RETAIL_PRICES_URL, "https://prices.azure.com/api/retail/prices");
  for (std::string_view url : {AZURE_SIGN_TRANSACTION_LOG_URL, AZURE_SIGN_HISTORY_URL, AZURE_SETUP_URL,
                               AZURE_QUICKSTART_URL, AZURE_LOGIN_URL, AZURE_ROLES_URL}) {
    // 33 is the length of the expected prefix: 8 for the scheme, 19 for the host and 6 for
    // "/en-us".
    EXPECT_EQ(url.substr(0, 33), "https://learn.microsoft.com/en-us") << url;
  }
  EXPECT_EQ(AZURE_ROLES_URL,
            "https://learn.microsoft.com/en-us/azure/artifact-signing/tutorial-assign-roles");
}

}  // namespace
}  // namespace kelmora::azure
