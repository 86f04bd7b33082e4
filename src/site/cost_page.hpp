#pragma once
// The cost page body: what capturing the journal through Azure diagnostic logging would cost, and the
// signing quota of the billing month.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "azure/quota.hpp"

namespace kelmora::site {

// The body of azure-kosten.html ("de") or en/azure-costs.html (other languages), from its own estimate
// for `record_count` entries. Numbers use a decimal point and no thousands separator on both languages.
// With a quota meter the quota's section (quota_section()) follows the cost panel.
std::string azure_cost_body(std::int64_t record_count, std::string_view lang,
                            const std::optional<azure::QuotaMeter>& quota = std::nullopt);

// A panel (id "kontingent" / "quota") with the meter of the billing month in the page's language, one
// paragraph per line of the meter, the note that only the signings this journal knows are counted as
// a notice, and the plans' prices with their source. Numbers as on the rest of the page; every text
// is escaped.
std::string quota_section(const azure::QuotaMeter& meter, std::string_view lang);

// `value` in fixed notation with exactly `decimals` digits after the point, correctly rounded and
// independent of the process locale.
std::string fixed_decimals(double value, int decimals);

}  // namespace kelmora::site
