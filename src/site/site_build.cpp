#include "site/site_build.hpp"

#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "azure/cost_estimate.hpp"
#include "azure/quota.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/json_writer.hpp"
#include "journal/locations.hpp"
#include "journal/stats.hpp"
#include "journal/sync.hpp"
#include "platform/platform.hpp"
#include "site/cost_page.hpp"
#include "site/frame.hpp"
#include "site/pages.hpp"
#include "site/results_page.hpp"
#include "wrapper/capture_status.hpp"

namespace kelmora::site {

namespace {

constexpr std::array<std::string_view, 3> LOGO_FILES = {"kelmora.svg", "kelmora.ico", "kelmora.png"};
constexpr std::string_view VERSION_HISTORY = "versionen.txt";

fs::path child(const fs::path& folder, std::string_view name) { return folder / fs::path(std::string(name)); }

// Replaces a file of the site whole. Unlike the journal's sources, the site is derived data that the
// next build regenerates, so its files are not forced to disk one by one; that keeps a build of a
// large journal fast.
void write_site_file(const fs::path& path, std::string_view content) {
  files::write_file_atomic(path, content, files::WriteOptions{.durable = false});
}

// A folder as the help page names it: as passed or defaulted (not made absolute), in the platform's
// normal path form without a trailing separator ("./rel//ws/" shows as "rel/ws").
std::string display_path(const fs::path& path) {
  std::string text = platform::normal_path_text(platform::path_text(path));
  const auto is_separator = [](char c) { return c == '/' || (platform::is_windows() && c == '\\'); };
  while (text.size() > 1 && is_separator(text.back()) && !(text.size() == 3 && text[1] == ':'))
    text.pop_back();
  return text.empty() ? std::string(".") : text;
}

// The version history lines: the workspace's file, else the shipped one; none when neither is a file.
std::vector<std::string> read_version_history(const fs::path& workspace) {
  fs::path path = child(workspace, VERSION_HISTORY);
  if (!files::is_regular_file(path)) path = bundled_resource(VERSION_HISTORY);
  if (!files::is_regular_file(path)) return {};
  try {
    return version_lines(files::read_file(path));
  } catch (const EncodingError& error) {
    throw EncodingError(platform::path_text(path) + ": " + error.what());
  }
}

void copy_bytes(const fs::path& from, const std::vector<fs::path>& targets) {
  const std::string bytes = files::read_file(from);
  for (const fs::path& target : targets) write_site_file(target, bytes);
}

}  // namespace

std::string records_json_text(const RecordList& records) {
  if (records.empty()) return "[]";
  std::string out;
  out.reserve(records.size() * 900);
  out += "[\n";
  for (std::size_t r = 0; r < records.size(); ++r) {
    out += "  {\n";
    bool first = true;
    records[r].for_each([&](std::string_view name, std::string_view value) {
      if (!first) out += ",\n";
      first = false;
      out += "    ";
      json::append_string(out, name);
      out += ": ";
      json::append_string(out, value);
    });
    out += r + 1 < records.size() ? "\n  },\n" : "\n  }\n";
  }
  out += "]";
  return out;
}

fs::path build_site(const std::optional<fs::path>& workspace_arg, const RecordList* records_arg,
                    const std::optional<fs::path>& source_root_arg, timeutil::Seconds now,
                    const std::optional<fs::path>& quota_settings_file) {
  const fs::path workspace = workspace_arg ? *workspace_arg : default_workspace();
  const fs::path source_root = source_root_arg ? *source_root_arg : default_source_root(workspace);
  RecordList synchronised;
  if (records_arg == nullptr) synchronised = sync_journal(workspace, source_root, true, now);
  const RecordList& records = records_arg ? *records_arg : synchronised;

  const JournalStats stats = calculate_stats(records, now);
  const wrapper::CaptureStatus status = wrapper::detect_wrapper_status(source_root, records);
  const azure::AzureDiagnosticCostEstimate estimate =
      azure::estimate_azure_diagnostic_cost(static_cast<std::int64_t>(records.size()));
  const std::optional<azure::QuotaMeter> quota = azure::compute_quota_meter(
      utc_instants(records, now),
      azure::load_quota_plan(quota_settings_file ? *quota_settings_file : azure::default_settings_file()),
      now);

  const fs::path site = child(workspace, SITE_FOLDER);
  const fs::path english = site / "en";
  files::create_directories(site / "assets");
  files::create_directories(english);

  // A journal folder usually has no logo of its own; the shipped one keeps the header and the icon
  // from showing a broken image. A logo file in the workspace still wins, file by file.
  for (std::string_view logo : LOGO_FILES) {
    const fs::path name = fs::path(std::string(logo));
    fs::path from = workspace / "assets" / name;
    if (!files::is_regular_file(from)) from = bundled_resource("assets") / name;
    if (files::is_regular_file(from)) copy_bytes(from, {site / "assets" / name});
  }

  // Everything a page needs is read before the first page is written, so a broken version history
  // leaves the pages of an earlier build untouched. Building a page cannot fail otherwise; each page is
  // written as soon as it is built, so only one large page is held in memory at a time.
  const std::vector<std::string> history = read_version_history(workspace);
  const FailureList failures = read_failure_log(source_root, now);
  const std::string source_text = display_path(source_root);
  const std::string workspace_text = display_path(workspace);
  const auto record_count = static_cast<std::int64_t>(records.size());

  // Every page in both languages: file name, title and subtitle per language, and the body, built for
  // one language at a time when the page is written.
  struct PageText {
    std::string_view key;
    std::string_view title;
    std::string_view subtitle;
  };
  struct SitePage {
    PageText de;
    PageText en;
    std::function<std::string(std::string_view lang)> body;
  };
  const auto de = [](std::string_view lang) { return lang == "de"; };
  const SitePage pages[] = {
      {{"index.html", PRODUCT_NAME, "Lokale Übersicht über Code-Signaturen"},
       {"index.html", "Kelmora", "Local overview of code signatures"},
       [&](std::string_view lang) {
         return home_body(lang, summary_cards(stats, lang), de(lang) ? status.message_de : status.message_en,
                          de(lang) ? stats.coverage_note_de : stats.coverage_note_en);
       }},
      {{"ergebnisse.html", "Signaturergebnisse", "Programm, Datum, Uhrzeit und Prüfergebnis"},
       {"results.html", "Signature results", "Program, date, time, and verification result"},
       [&](std::string_view lang) { return results_body(records, stats, lang, status, failures, quota); }},
      {{"azure-kosten.html", "Azure-Kosten", "Lokaler Wrapper gegenüber hypothetischem Diagnoseexport"},
       {"azure-costs.html", "Azure costs", "Local wrapper versus hypothetical diagnostic export"},
       [&](std::string_view lang) { return azure_cost_body(record_count, lang, quota); }},
      {{"hilfe.html", "Hilfe", "Bedienung und Datenquellen"},
       {"help.html", "Help", "Operation and data sources"},
       [&](std::string_view lang) { return help_body(lang, source_text, workspace_text); }},
      {{"cli-parameter.html", "CLI-Parameter", "Automatisierung ohne GUI"},
       {"cli.html", "CLI parameters", "Automation without the GUI"},
       [](std::string_view lang) { return cli_body(lang); }},
      {{"versionen.html", "Versionen", "Vollständige Änderungshistorie"},
       {"versions.html", "Versions", "Complete change history"},
       [&](std::string_view lang) { return versions_body(lang, history); }},
      {{"impressum.html", "Impressum", "Rechtlicher Anbieter"},
       {"imprint.html", "Imprint", "Legal provider"},
       [](std::string_view lang) { return imprint_body(lang); }},
      {{"datenschutz.html", "Datenschutz", "Das Journal bleibt auf diesem Rechner"},
       {"privacy.html", "Privacy", "The journal remains on this computer"},
       [](std::string_view lang) { return privacy_body(lang); }},
  };
  for (std::string_view lang : {"de", "en"}) {
    const fs::path& folder = de(lang) ? site : english;
    for (const SitePage& page : pages) {
      const PageText& text = de(lang) ? page.de : page.en;
      write_site_file(child(folder, text.key),
                      page_document(lang, text.key, text.title, text.subtitle, page.body(lang)));
    }
  }

  copy_bytes(child(workspace, JOURNAL_FILE_NAME),
             {child(site, JOURNAL_FILE_NAME), child(english, JOURNAL_FILE_NAME)});

  const std::string records_json = records_json_text(records);
  write_site_file(site / "records.json", records_json);
  write_site_file(english / "records.json", records_json);

  const fs::path workspace_history = child(workspace, VERSION_HISTORY);
  if (files::is_regular_file(workspace_history)) {
    copy_bytes(workspace_history, {child(site, VERSION_HISTORY), child(english, VERSION_HISTORY)});
  }

  const std::string_view newline = platform::newline();
  write_site_file(site / "stats.json", stats.to_json_text(newline));

  json::Value costs = estimate.to_dict();
  costs["wrapper_status"] = status.to_json();
  json::Value sources = json::Value::object();
  sources["azure_monitor_pricing"] = std::string(azure::AZURE_MONITOR_PRICING_URL);
  sources["azure_retail_prices"] = std::string(azure::AZURE_RETAIL_PRICES_URL);
  sources["sign_transactions"] = std::string(azure::AZURE_SIGN_TRANSACTION_LOG_URL);
  sources["signing_history"] = std::string(azure::AZURE_SIGN_HISTORY_URL);
  costs["official_sources"] = std::move(sources);
  json::WriteOptions options;
  options.newline = newline;
  write_site_file(site / "azure-costs.json", json::write(costs, options));

  return site / "index.html";
}

}  // namespace kelmora::site
