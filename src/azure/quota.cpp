#include "azure/quota.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "azure/profile.hpp"
#include "core/files.hpp"
#include "core/json_reader.hpp"
#include "core/unicode.hpp"

namespace kelmora::azure {

namespace {

// A JSON object from the file, or an empty object when it cannot be read as one.
json::Value read_object(const fs::path& path) {
  try {
    const std::string bytes = files::read_file(path);
    json::Value value = json::read(bytes, 16);
    return value.is_object() ? value : json::Value::object();
  } catch (const std::exception&) {
    return json::Value::object();
  }
}

void write_object(const json::Value& value, const fs::path& path) {
  if (path.has_parent_path()) files::create_directories(path.parent_path());
  files::write_file_atomic(path, json::write(value) + "\n");
}

std::string two_digits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

}  // namespace

QuotaPlan basic_plan() { return {PlanKind::Basic, BASIC_SIGNATURES_PER_MONTH}; }
QuotaPlan premium_plan() { return {PlanKind::Premium, PREMIUM_SIGNATURES_PER_MONTH}; }
QuotaPlan custom_plan(std::int64_t signatures) {
  if (signatures < 1 || signatures > MAX_CUSTOM_SIGNATURES_PER_MONTH)
    throw QuotaPlanError(custom_quota_rule_de());
  return {PlanKind::Custom, signatures};
}

std::string custom_quota_rule_de() {
  return "Das eigene Kontingent muss eine ganze Zahl von 1 bis " +
         count_text_de(MAX_CUSTOM_SIGNATURES_PER_MONTH) + " Signaturen im Monat sein.";
}

QuotaPlan parse_custom_quota(std::string_view text) {
  const std::string trimmed = text::is_valid_utf8(text) ? text::trim(text) : std::string();
  const bool digits = !trimmed.empty() && std::all_of(trimmed.begin(), trimmed.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
  std::int64_t n = 0;
  // Leading zeros do not count against the length; an overflow leaves n out of range.
  if (!digits || std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), n).ec != std::errc())
    throw QuotaPlanError(custom_quota_rule_de());
  return custom_plan(n);
}

std::string_view plan_key(PlanKind kind) {
  switch (kind) {
    case PlanKind::Basic:
      return "basic";
    case PlanKind::Premium:
      return "premium";
    case PlanKind::Custom:
      break;
  }
  return "custom";
}

std::string_view plan_label_de(PlanKind kind) {
  switch (kind) {
    case PlanKind::Basic:
      return "Basic";
    case PlanKind::Premium:
      return "Premium";
    case PlanKind::Custom:
      break;
  }
  return "Eigenes Kontingent";
}

std::optional<double> plan_fee_usd(const QuotaPlan& plan) {
  switch (plan.kind) {
    case PlanKind::Basic:
      return BASIC_USD_PER_MONTH;
    case PlanKind::Premium:
      return PREMIUM_USD_PER_MONTH;
    case PlanKind::Custom:
      break;
  }
  return std::nullopt;
}

QuotaPlan parse_plan(std::string_view text) {
  if (!text::is_valid_utf8(text)) throw QuotaPlanError("Der Tarif ist kein gültiger UTF-8-Text.");
  const std::string folded = text::casefold(text::trim(text));
  if (folded == "basic") return basic_plan();
  if (folded == "premium") return premium_plan();
  std::int64_t n = 0;
  const auto [end, error] = std::from_chars(folded.data(), folded.data() + folded.size(), n);
  if (folded.empty() || error != std::errc() || end != folded.data() + folded.size()) {
    throw QuotaPlanError("Unbekannter Tarif \"" + std::string(text) +
                         "\": erlaubt sind basic, premium oder eine Anzahl Signaturen im Monat.");
  }
  return custom_plan(n);
}

// ---- the settings file ------------------------------------------------------------------------

fs::path default_settings_file() { return local_app_root() / "Azure" / "settings.json"; }

std::optional<QuotaPlan> load_quota_plan(const fs::path& settings_file) {
  const json::Value settings = read_object(settings_file);
  const auto kind = settings.find("quota_plan");
  if (kind == settings.end() || !kind->is_string()) return std::nullopt;
  const std::string key = kind->get<std::string>();
  if (key == plan_key(PlanKind::Basic)) return basic_plan();
  if (key == plan_key(PlanKind::Premium)) return premium_plan();
  const auto count = settings.find("quota_signatures");
  if (key != plan_key(PlanKind::Custom) || count == settings.end() || !count->is_number_integer()) {
    return std::nullopt;
  }
  const auto n = count->get<std::int64_t>();
  return n >= 1 && n <= MAX_CUSTOM_SIGNATURES_PER_MONTH ? std::optional<QuotaPlan>(custom_plan(n))
                                                        : std::nullopt;
}

void save_quota_plan(const std::optional<QuotaPlan>& plan, const fs::path& settings_file) {
  json::Value settings = read_object(settings_file);
  settings.erase("quota_plan");
  settings.erase("quota_signatures");
  if (plan) {
    settings["quota_plan"] = std::string(plan_key(plan->kind));
    if (plan->kind == PlanKind::Custom) settings["quota_signatures"] = plan->signatures;
  }
  write_object(settings, settings_file);
}

// ---- the meter ------------------------------------------------------------------------------

bool QuotaMeter::at_or_above(double percent_limit) const {
  if (!plan) return false;
  return static_cast<double>(used) * 100.0 >= percent_limit * static_cast<double>(plan->signatures);
}

QuotaMeter compute_quota_meter(const std::vector<timeutil::Seconds>& signings,
                               const std::optional<QuotaPlan>& plan, timeutil::Seconds now) {
  constexpr std::int64_t DAY = 86400;
  const timeutil::CivilTime today = timeutil::to_utc(now);
  const std::int64_t first_day = timeutil::days_from_civil(today.year, today.month, 1);
  const std::int64_t next_first_day = today.month == 12
                                          ? timeutil::days_from_civil(today.year + 1, 1, 1)
                                          : timeutil::days_from_civil(today.year, today.month + 1, 1);
  const std::int64_t days_in_month = next_first_day - first_day;
  const std::int64_t day = today.day;

  std::vector<timeutil::Seconds> in_month;
  for (const timeutil::Seconds t : signings) {
    if (t >= first_day * DAY && t < next_first_day * DAY) in_month.push_back(t);
  }

  QuotaMeter meter;
  meter.month = std::to_string(today.year) + "-" + two_digits(today.month);
  meter.used = static_cast<std::int64_t>(in_month.size());
  meter.plan = plan;
  meter.projected = (2 * meter.used * days_in_month + day) / (2 * day);
  if (!plan) return meter;

  const std::int64_t quota = plan->signatures;
  meter.percent = static_cast<double>(meter.used * 1000 / quota) / 10.0;
  for (const int t : QUOTA_THRESHOLDS) {
    if (meter.used * 100 >= t * quota) meter.threshold = t;
  }
  meter.overage_signatures = std::max<std::int64_t>(0, meter.used - quota);
  meter.overage_milli_usd = meter.overage_signatures * OVERAGE_MILLI_USD_PER_SIGNATURE;
  if (meter.used >= quota) {
    // The day the quota-th signature of the month was made.
    std::nth_element(in_month.begin(), in_month.begin() + (quota - 1), in_month.end());
    meter.runs_out_on = timeutil::date_text(timeutil::to_utc(in_month[static_cast<std::size_t>(quota - 1)]));
  } else if (meter.used > 0) {
    const std::int64_t runs_out_day = (quota * day + meter.used - 1) / meter.used;
    if (runs_out_day <= days_in_month) {
      meter.runs_out_on = timeutil::date_text(timeutil::civil_from_days(first_day + runs_out_day - 1));
    }
  }
  return meter;
}

// ---- texts ----------------------------------------------------------------------------------

std::string milli_usd_text(std::int64_t milli_usd) {
  const std::int64_t fraction = milli_usd % 1000;
  return std::to_string(milli_usd / 1000) + (fraction < 100 ? (fraction < 10 ? ".00" : ".0") : ".") +
         std::to_string(fraction) + " USD";
}

std::string count_text_de(std::int64_t count) {
  const std::string digits = std::to_string(count < 0 ? -count : count);
  std::string text = count < 0 ? "-" : "";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text += '.';
    text += digits[i];
  }
  return text;
}

std::string percent_text_de(double percent) {
  const auto tenths = static_cast<std::int64_t>(std::llround(percent * 10.0));
  std::string text = count_text_de(tenths / 10);
  if (tenths % 10 != 0) text += "," + std::to_string(tenths % 10);
  return text + " %";
}

namespace {

std::string fee_text(double usd) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, usd, std::chars_format::fixed, 2);
  return std::string(buffer, result.ptr) + " USD";
}

}  // namespace

std::string count_text(std::int64_t count, Figures figures) {
  return figures == Figures::German ? count_text_de(count) : std::to_string(count);
}

std::string percent_text(double percent, Figures figures) {
  if (figures == Figures::German) return percent_text_de(percent);
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, percent, std::chars_format::fixed, 1);
  std::string text(buffer, end.ptr);
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  return text + " %";
}

std::vector<std::string> quota_lines_de(const QuotaMeter& meter, Figures figures) {
  std::vector<std::string> lines;
  lines.push_back("Signaturen im Abrechnungsmonat " + meter.month +
                  " (UTC): " + count_text(meter.used, figures));
  if (!meter.plan) {
    lines.push_back(std::string(NO_PLAN_LABEL_DE) +
                    " gewählt: ohne Kontingent zeigt Kelmora nur die Anzahl.");
  } else {
    const QuotaPlan& plan = *meter.plan;
    std::string quota =
        "Kontingent: " + count_text(plan.signatures, figures) + " (" + std::string(plan_label_de(plan.kind));
    if (const auto fee = plan_fee_usd(plan)) quota += ", Monatsgebühr " + fee_text(*fee);
    lines.push_back(quota + ") · verbraucht: " + percent_text(*meter.percent, figures));
  }
  lines.push_back("Hochrechnung zum Monatsende: " + count_text(meter.projected, figures));
  if (meter.plan) {
    if (meter.used >= meter.plan->signatures) {
      lines.push_back("Das Kontingent war am " + *meter.runs_out_on + " aufgebraucht.");
    } else if (meter.runs_out_on) {
      lines.push_back("Bei diesem Tempo ist das Kontingent am " + *meter.runs_out_on + " aufgebraucht.");
    } else {
      lines.push_back("Bei diesem Tempo reicht das Kontingent bis zum Monatsende.");
    }
    lines.push_back("Mehrverbrauch: " + count_text(meter.overage_signatures, figures) + " Signaturen · " +
                    milli_usd_text(meter.overage_milli_usd) + " zusätzlich zur Monatsgebühr");
  }
  lines.emplace_back(QUOTA_SCOPE_NOTE_DE);
  return lines;
}

std::vector<std::string> quota_lines_en(const QuotaMeter& meter) {
  std::vector<std::string> lines;
  lines.push_back("Signatures in the billing month " + meter.month + " (UTC): " + std::to_string(meter.used));
  if (!meter.plan) {
    lines.push_back("No plan chosen: without a quota Kelmora shows the count only.");
  } else {
    const QuotaPlan& plan = *meter.plan;
    const std::string label =
        plan.kind == PlanKind::Custom ? "custom quota" : std::string(plan_label_de(plan.kind));
    std::string quota = "Quota: " + std::to_string(plan.signatures) + " (" + label;
    if (const auto fee = plan_fee_usd(plan)) quota += ", monthly fee " + fee_text(*fee);
    char percent[32];
    const auto end =
        std::to_chars(percent, percent + sizeof percent, *meter.percent, std::chars_format::fixed, 1);
    lines.push_back(quota + ") · used: " + std::string(percent, end.ptr) + " %");
  }
  lines.push_back("Projected to the end of the month: " + std::to_string(meter.projected));
  if (meter.plan) {
    if (meter.used >= meter.plan->signatures) {
      lines.push_back("The quota was used up on " + *meter.runs_out_on + ".");
    } else if (meter.runs_out_on) {
      lines.push_back("At this rate the quota runs out on " + *meter.runs_out_on + ".");
    } else {
      lines.push_back("At this rate the quota lasts until the end of the month.");
    }
    lines.push_back("Overage: " + std::to_string(meter.overage_signatures) + " signatures · " +
                    milli_usd_text(meter.overage_milli_usd) + " on top of the monthly fee");
  }
  lines.emplace_back(QUOTA_SCOPE_NOTE_EN);
  return lines;
}

std::string quota_prices_de(Figures figures) {
  return "Preise laut " + std::string(QUOTA_PRICES_SOURCE) + " (Stand " + std::string(QUOTA_PRICES_CHECKED) +
         "): Basic " + count_text(BASIC_SIGNATURES_PER_MONTH, figures) + " Signaturen für " +
         fee_text(BASIC_USD_PER_MONTH) + " im Monat, Premium " +
         count_text(PREMIUM_SIGNATURES_PER_MONTH, figures) + " Signaturen für " +
         fee_text(PREMIUM_USD_PER_MONTH) + " im Monat; jede weitere Signatur " +
         milli_usd_text(OVERAGE_MILLI_USD_PER_SIGNATURE) +
         ". Die Gebühr wird nicht anteilig berechnet; das Kontingent gilt für alle Zertifikatsprofile des "
         "Kontos.";
}

std::string quota_prices_en() {
  return "Prices per " + std::string(QUOTA_PRICES_SOURCE) + " (checked " + std::string(QUOTA_PRICES_CHECKED) +
         "): Basic " + std::to_string(BASIC_SIGNATURES_PER_MONTH) + " signatures for " +
         fee_text(BASIC_USD_PER_MONTH) + " a month, Premium " + std::to_string(PREMIUM_SIGNATURES_PER_MONTH) +
         " signatures for " + fee_text(PREMIUM_USD_PER_MONTH) + " a month; each further signature " +
         milli_usd_text(OVERAGE_MILLI_USD_PER_SIGNATURE) +
         ". The fee is not pro-rated; the quota covers every certificate profile of the account.";
}

json::Value quota_json(const QuotaMeter& meter) {
  json::Value out = json::Value::object();
  out["month"] = meter.month;
  out["used"] = meter.used;
  out["quota"] = meter.plan ? json::Value(meter.plan->signatures) : json::Value();
  out["percent"] = meter.percent ? json::Value(*meter.percent) : json::Value();
  out["projected"] = meter.projected;
  out["runs_out_on"] = meter.runs_out_on ? json::Value(*meter.runs_out_on) : json::Value();
  out["overage_signatures"] = meter.plan ? json::Value(meter.overage_signatures) : json::Value();
  out["overage_usd"] = meter.plan ? json::Value(meter.overage_usd()) : json::Value();
  out["plan"] = meter.plan ? json::Value(std::string(plan_key(meter.plan->kind))) : json::Value();
  out["note_de"] = std::string(QUOTA_SCOPE_NOTE_DE);
  return out;
}

std::string threshold_status_de(const QuotaMeter& meter) {
  if (meter.threshold == 0) return {};
  return "Kontingent: " + std::to_string(meter.threshold) + " % erreicht · " + count_text_de(meter.used) +
         " von " + count_text_de(meter.plan->signatures) + " Signaturen (nur dieses Journal)";
}

std::string quota_alert_text_de(const QuotaMeter& meter) {
  std::string text = "Im Abrechnungsmonat " + meter.month + " sind " + std::to_string(meter.threshold) +
                     " % des Kontingents erreicht.";
  for (const std::string& line : quota_lines_de(meter)) text += "\n" + line;
  return text;
}

// ---- alerts -----------------------------------------------------------------------------------

fs::path default_alert_file() { return local_app_root() / "quota-alerts.json"; }

QuotaAlertState load_quota_alerts(const fs::path& alert_file) {
  const json::Value value = read_object(alert_file);
  QuotaAlertState state;
  const auto month = value.find("month");
  const auto shown = value.find("shown");
  if (month == value.end() || !month->is_string() || shown == value.end() || !shown->is_array()) return state;
  state.month = month->get<std::string>();
  for (const auto& t : *shown) {
    if (t.is_number_integer()) state.shown.push_back(t.get<int>());
  }
  return state;
}

void save_quota_alerts(const QuotaAlertState& state, const fs::path& alert_file) {
  json::Value value = json::Value::object();
  value["month"] = state.month;
  value["shown"] = state.shown;
  write_object(value, alert_file);
}

int alert_due(const QuotaAlertState& state, const QuotaMeter& meter) {
  if (meter.threshold == 0) return 0;
  const bool shown = state.month == meter.month &&
                     std::find(state.shown.begin(), state.shown.end(), meter.threshold) != state.shown.end();
  return shown ? 0 : meter.threshold;
}

QuotaAlertState alert_shown(const QuotaAlertState& state, const QuotaMeter& meter) {
  QuotaAlertState next;
  next.month = meter.month;
  if (state.month == meter.month) next.shown = state.shown;
  for (const int t : QUOTA_THRESHOLDS) {
    if (t <= meter.threshold && std::find(next.shown.begin(), next.shown.end(), t) == next.shown.end()) {
      next.shown.push_back(t);
    }
  }
  std::sort(next.shown.begin(), next.shown.end());
  return next;
}

}  // namespace kelmora::azure
