#pragma once
// The cost page body: what capturing the journal through Azure diagnostic logging would cost.
#include <cstdint>
#include <string>
#include <string_view>

namespace kelmora::site {

// The body of azure-kosten.html ("de") or en/azure-costs.html (other languages), from its own estimate
// for `record_count` entries. Numbers use a decimal point and no thousands separator on both languages.
std::string azure_cost_body(std::int64_t record_count, std::string_view lang);

// `value` in fixed notation with exactly `decimals` digits after the point, correctly rounded and
// independent of the process locale.
std::string fixed_decimals(double value, int decimals);

}  // namespace kelmora::site
