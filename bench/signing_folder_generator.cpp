#include "signing_folder_generator.hpp"

#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

namespace kelmora::bench {

namespace {

struct Product {
  const char* title;
  const char* path;
  const char* zip_entry;
};

constexpr std::array<Product, 10> PRODUCTS = {{
    {"Kelmora", "E:\\codex\\signing\\dist\\Kelmora-Setup.exe", ""},
    {"", "E:\\codex\\signing\\release\\Tervane-Kelmora-Setup.exe", ""},
    {"PlotWise", "D:\\builds\\plotwise_2.2\\PlotWise-Setup.exe", ""},
    {"", "E:\\codex\\VELQUORMachine\\release\\VELQUORMachine-Setup.exe", ""},
    {"", "E:\\codex\\Stations\\dist\\TKR-Stations-Setup.msi", ""},
    {"", "E:\\webpages\\tervane-software\\stations\\downloads\\TKR-Stations-portable.zip",
     "TKR-Stations.exe"},
    {"Quillo", "C:\\ci\\quillo\\out\\Quillo-portable.zip", "Quillo.exe"},
    {"", "C:\\ci\\lumen\\out\\LumenBackup_Installer.msi", ""},
    {"Pr\xC3\x83\xC2\xBC"
     "fstand Monitor",
     "C:\\ci\\pruefstand\\bin\\PruefstandMonitor.exe", ""},
    {"", "C:\\ci\\tools\\bin\\release-helper.exe", ""},
}};

constexpr const char* REASONS[] = {"release", "release", "nightly", "hotfix"};

std::string hex64(std::mt19937_64& rng) {
  static const char* digits = "0123456789ABCDEF";
  std::string s(64, '0');
  for (int i = 0; i < 64; i += 16) {
    std::uint64_t v = rng();
    for (int k = 0; k < 16; ++k) s[static_cast<std::size_t>(i + k)] = digits[(v >> (4 * k)) & 15];
  }
  return s;
}

// Calendar date of a day number since 1970 (proleptic Gregorian).
void civil(std::int64_t z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yoe + era * 400) + (m <= 2);
}

}  // namespace

GeneratedFolder generate_signing_folder(const std::filesystem::path& folder, std::uint64_t rows,
                                        std::uint64_t seed) {
  std::filesystem::create_directories(folder);
  std::mt19937_64 rng(seed);
  GeneratedFolder result;
  const std::uint64_t manual = rows / 7;
  const std::uint64_t automatic = rows - manual;
  // The rows spread over about three years before mid-December 2026.
  const std::int64_t first_second = 1'700'000'000;
  const std::int64_t span = 1'797'000'000 - first_second;

  std::string buffer;
  buffer.reserve(1 << 21);
  const auto flush = [&](std::ofstream& out, bool force) {
    if (force || buffer.size() > (1 << 20)) {
      out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      result.bytes += buffer.size();
      buffer.clear();
    }
  };
  const auto timestamp = [&](std::int64_t t, int style) {
    const std::int64_t days = t / 86400;
    const std::int64_t secs = t % 86400;
    int y;
    unsigned m, d;
    civil(days, y, m, d);
    char text[48];
    const int hh = static_cast<int>(secs / 3600), mm = static_cast<int>(secs / 60 % 60),
              ss = static_cast<int>(secs % 60);
    if (style == 0)
      std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", y, m, d, hh, mm, ss);
    else if (style == 1)
      std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%07dZ", y, m, d, hh, mm, ss,
                    static_cast<int>(rng() % 10'000'000));
    else if (style == 2)  // written as UTC+01:00 wall-clock time
      std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d+00:00", y, m, d, hh, mm, ss);
    else  // without offset
      std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d", y, m, d, hh, mm, ss);
    return std::string(text);
  };

  {
    std::ofstream out(folder / "signature-log.csv", std::ios::binary);
    buffer += "\xEF\xBB\xBFTimestamp,RunId,Title,ArtifactPath,ZipEntry,Reason,AfterStatus,AfterSha256\r\n";
    // The pipeline appends its rows as it signs, so times mostly rise; about one row in twelve is
    // reconstructed afterwards for an earlier signing.
    const std::int64_t step = span / static_cast<std::int64_t>(automatic + 1);
    std::int64_t clock = first_second;
    for (std::uint64_t i = 0; i < automatic; ++i) {
      const Product& p = PRODUCTS[rng() % PRODUCTS.size()];
      clock += 1 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(2 * step + 1));
      const bool backfill = rng() % 12 == 0;
      const std::int64_t t = backfill ? clock - static_cast<std::int64_t>(rng() % (60 * 86400)) : clock;
      const int style = static_cast<int>(rng() % 8);
      buffer += timestamp(t, style < 4 ? 0 : style < 6 ? 2 : style < 7 ? 1 : 3);
      buffer += ",run-" + std::to_string(100000 + i / 3) + ",";
      buffer += p.title;
      buffer += ',';
      buffer += p.path;
      buffer += ',';
      buffer += p.zip_entry;
      buffer += ',';
      buffer += backfill ? "historical-backfill" : REASONS[rng() % 4];
      buffer += ",Valid,";
      buffer += hex64(rng);
      buffer += "\r\n";
      flush(out, false);
    }
    flush(out, true);
  }
  {
    std::ofstream out(folder / "manual-signature-log.csv", std::ios::binary);
    buffer +=
        "RecordId,TimestampLocal,TimestampUTC,Month,Program,ArtifactName,ArtifactPath,CaptureMode,Source,"
        "Status,"
        "OperationId,Signer,FileSha256,Notes,OriginalRunId,RecordQuality\n";
    const std::int64_t manual_step = span / static_cast<std::int64_t>(manual + 1);
    std::int64_t manual_clock = first_second;
    for (std::uint64_t i = 0; i < manual; ++i) {
      const Product& p = PRODUCTS[rng() % PRODUCTS.size()];
      manual_clock += 1 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(2 * manual_step + 1));
      const std::int64_t t = manual_clock;
      if (rng() % 3 == 0) buffer += std::to_string(rng() % 1'000'000'007ULL) + "abcdef0123456";
      buffer += ',';
      buffer += timestamp(t, 2);
      buffer += ',';
      if (rng() % 2) buffer += timestamp(t, 0);
      buffer += ",,,,";
      buffer += p.path;
      buffer += ",,,Valid,op-" + std::to_string(i) + ",\"CN=Tervane Software GmbH, C=DE\",";
      buffer += hex64(rng);
      buffer += rng() % 10 == 0 ? ",Kundenbuild f\xC3\x83\xC2\xBCr Hamburg,," : ",,,";
      buffer += "\n";
      flush(out, false);
    }
    flush(out, true);
  }
  result.automatic_rows = automatic;
  result.manual_rows = manual;
  return result;
}

}  // namespace kelmora::bench
