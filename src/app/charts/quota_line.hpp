#pragma once
// The quota line of the statistics window: the signing quota's meter of the billing month (azure/quota.hpp)
// as text, without any toolkit.
#include <string>

#include "azure/quota.hpp"

namespace kelmora::charts {

// The meter's German lines (azure::quota_lines_de) but the last run together with " · ", each without
// its closing full stop, then a line break and the scope note, which says that only the signings this
// journal knows are counted. Without a plan the text carries the count and no percentage.
std::string quota_line_text(const azure::QuotaMeter& meter);

}  // namespace kelmora::charts
