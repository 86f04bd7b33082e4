#pragma once
// The signing quota of the Artifact Signing account: the plan the user chose, the meter of the current
// billing month (the calendar month in UTC) and the alerts at fixed thresholds. Purely local: the
// count is what this journal knows, so signings made elsewhere (another computer, a team) are missing
// and the meter can only be lower than Azure's own count.
//
// Files, both JSON objects written atomically (two-space indentation, one line feed at the end):
// - settings.json in the Azure folder of the application data folder, beside metadata.json but never
//   in it (SignTool reads that one and must not meet keys of ours): {"quota_plan": "basic"},
//   {"quota_plan": "premium"} or {"quota_plan": "custom", "quota_signatures": 2500}. Other keys are
//   kept when the plan is saved.
// - quota-alerts.json in the application data folder: {"month": "2026-12", "shown": [50, 80]}, the
//   thresholds already announced in that month.
// Reading either file never throws: a missing, unreadable or malformed file means "no plan" or
// "nothing announced yet". Writing throws kelmora::FileError.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "core/timestamp.hpp"

namespace kelmora::azure {

namespace fs = std::filesystem;

// ---- prices and quotas ------------------------------------------------------------------------
// Microsoft's Artifact Signing documentation, "Change the SKU" and FAQ, checked January 2026. The fee
// is per account and month, not pro-rated; the quota covers every certificate profile of the account;
// one signature is one signed file.
inline constexpr std::int64_t BASIC_SIGNATURES_PER_MONTH = 5000;
inline constexpr std::int64_t PREMIUM_SIGNATURES_PER_MONTH = 100000;
inline constexpr double BASIC_USD_PER_MONTH = 9.99;
inline constexpr double PREMIUM_USD_PER_MONTH = 99.99;
// 0.005 USD, kept in thousandths of a dollar so that sums stay exact.
inline constexpr std::int64_t OVERAGE_MILLI_USD_PER_SIGNATURE = 5;
inline constexpr std::string_view QUOTA_PRICES_SOURCE =
    "Microsoft Artifact Signing documentation, \"Change the SKU\" and FAQ";
inline constexpr std::string_view QUOTA_PRICES_CHECKED = "2026-01";

inline constexpr std::array<int, 4> QUOTA_THRESHOLDS = {50, 80, 90, 100};

// The largest custom quota Kelmora takes: a thousand times Premium, far beyond any plan, and small
// enough that every product of the meter stays exact in 64 bits.
inline constexpr std::int64_t MAX_CUSTOM_SIGNATURES_PER_MONTH = 100000000;

inline constexpr std::string_view QUOTA_SCOPE_NOTE_DE =
    "Gezählt sind nur die Signaturen, die dieses Journal kennt; Signaturen anderer Rechner oder eines "
    "Teams fehlen.";
inline constexpr std::string_view QUOTA_SCOPE_NOTE_EN =
    "Only the signatures this journal knows are counted; signatures made on other computers or by a "
    "team are missing.";

enum class PlanKind { Basic, Premium, Custom };

struct QuotaPlan {
  PlanKind kind = PlanKind::Basic;
  std::int64_t signatures = BASIC_SIGNATURES_PER_MONTH;  // per month, at least 1
  friend bool operator==(const QuotaPlan&, const QuotaPlan&) = default;
};

QuotaPlan basic_plan();
QuotaPlan premium_plan();
// Throws QuotaPlanError unless 1 <= signatures <= MAX_CUSTOM_SIGNATURES_PER_MONTH.
QuotaPlan custom_plan(std::int64_t signatures);

// "basic", "premium" or "custom".
std::string_view plan_key(PlanKind kind);
// "Basic", "Premium" or "Eigenes Kontingent".
std::string_view plan_label_de(PlanKind kind);
// The choice that clears the plan.
inline constexpr std::string_view NO_PLAN_LABEL_DE = "Kein Tarif";
// The monthly fee in USD; nullopt for a custom quota, whose price Kelmora does not know.
std::optional<double> plan_fee_usd(const QuotaPlan& plan);

// A plan the user typed that cannot be used; what() is the German message.
class QuotaPlanError : public Error {
 public:
  using Error::Error;
};

// "basic", "premium" (any letter case) or a whole number of signatures (1 or more) as a custom quota.
// Throws QuotaPlanError.
QuotaPlan parse_plan(std::string_view text);
// A custom quota as typed: decimal digits only, surrounding whitespace ignored, within 1 and
// MAX_CUSTOM_SIGNATURES_PER_MONTH. Throws QuotaPlanError with custom_quota_rule_de() as its message.
QuotaPlan parse_custom_quota(std::string_view text);
// "Das eigene Kontingent muss eine ganze Zahl von 1 bis 100.000.000 Signaturen im Monat sein."
std::string custom_quota_rule_de();

// ---- the settings file ------------------------------------------------------------------------
// settings.json in the Azure folder of the application data folder. Creates nothing.
fs::path default_settings_file();
// The saved plan; nullopt when none is saved or the file cannot be read as one (a custom quota out of
// range included).
std::optional<QuotaPlan> load_quota_plan(const fs::path& settings_file);
// Saves the plan (nullopt removes it), keeping the file's other keys; creates missing folders.
void save_quota_plan(const std::optional<QuotaPlan>& plan, const fs::path& settings_file);

// ---- the meter ------------------------------------------------------------------------------
struct QuotaMeter {
  std::string month;  // YYYY-MM in UTC
  std::int64_t used = 0;
  std::optional<QuotaPlan> plan;
  // Set only with a plan.
  std::optional<double> percent;  // used / quota, floored to one decimal (99.9 until the quota is full)
  std::int64_t projected = 0;     // used at the month's daily rate so far, to the month's end, rounded
  // With a plan: the UTC day the quota was used up, or the day it runs out at the month's daily rate
  // so far; nullopt when it lasts the month (or nothing was signed yet).
  std::optional<std::string> runs_out_on;
  std::int64_t overage_signatures = 0;
  std::int64_t overage_milli_usd = 0;
  double overage_usd() const { return static_cast<double>(overage_milli_usd) / 1000.0; }
  // The highest threshold of QUOTA_THRESHOLDS reached, 0 for none or without a plan.
  int threshold = 0;
  // Whether used >= percent_limit percent of the quota, compared exactly; false without a plan.
  bool at_or_above(double percent_limit) const;
};

// The meter of the UTC month that contains `now`. `signings` are the instants of every journal entry
// (entries of other months are skipped); the day's rate counts the current UTC day as a whole day.
QuotaMeter compute_quota_meter(const std::vector<timeutil::Seconds>& signings,
                               const std::optional<QuotaPlan>& plan, timeutil::Seconds now);

// "0.005 USD", "12.500 USD": thousandths of a dollar, exact, point as decimal mark.
std::string milli_usd_text(std::int64_t milli_usd);
// German figures: "5.000", "12,5 %".
std::string count_text_de(std::int64_t count);
std::string percent_text_de(double percent);

// How the German texts write counts and percentages: German ("5.000", "12,5 %") for the windows and
// the journal tool; Plain ("5000", "12.5 %") where the page around them writes every number with a
// decimal point and no thousands separator (the website). Amounts in USD always have a decimal point.
enum class Figures { German, Plain };
std::string count_text(std::int64_t count, Figures figures);
// Plain: "80 %", "12.5 %".
std::string percent_text(double percent, Figures figures);

// The caption of the quota's card in the main window and on the website.
inline constexpr std::string_view QUOTA_CARD_CAPTION_DE = "Kontingent (Monat, UTC)";
inline constexpr std::string_view QUOTA_CARD_CAPTION_EN = "Quota (month, UTC)";

// The meter as German lines for the journal tool and the windows: the count, the quota line, the
// projection, the run-out day, the overage and the scope note.
std::vector<std::string> quota_lines_de(const QuotaMeter& meter, Figures figures = Figures::German);
// The same in English for the website.
std::vector<std::string> quota_lines_en(const QuotaMeter& meter);

// The prices behind the plans, from the constants above, with their source and date: "Basic: 5.000
// Signaturen für 9.99 USD im Monat · Premium: ... · jede weitere Signatur 0.005 USD ...".
std::string quota_prices_de(Figures figures = Figures::German);
std::string quota_prices_en();
// The keys month, used, quota, percent, projected, runs_out_on, overage_signatures, overage_usd, plan
// (null where the plan is missing), then note_de.
json::Value quota_json(const QuotaMeter& meter);

// The status-line text for a reached threshold ("Kontingent: 80 % erreicht · 4.000 von 5.000
// Signaturen"); empty below the first threshold and without a plan.
std::string threshold_status_de(const QuotaMeter& meter);

// The text of the notice box for the meter's threshold: what is used, then quota_lines_de().
std::string quota_alert_text_de(const QuotaMeter& meter);

// ---- alerts -----------------------------------------------------------------------------------
struct QuotaAlertState {
  std::string month;
  std::vector<int> shown;  // thresholds announced in `month`
  friend bool operator==(const QuotaAlertState&, const QuotaAlertState&) = default;
};

// quota-alerts.json in the application data folder. Creates nothing.
fs::path default_alert_file();
QuotaAlertState load_quota_alerts(const fs::path& alert_file);
void save_quota_alerts(const QuotaAlertState& state, const fs::path& alert_file);

// The threshold to announce now: the meter's threshold when it has not been announced in the meter's
// month; 0 otherwise. Several thresholds crossed at once give one notice, for the highest.
int alert_due(const QuotaAlertState& state, const QuotaMeter& meter);
// The state after announcing the meter's threshold: every threshold up to it counts as announced.
QuotaAlertState alert_shown(const QuotaAlertState& state, const QuotaMeter& meter);

}  // namespace kelmora::azure
