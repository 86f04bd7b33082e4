#include "signing_folder_generator.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/csv.hpp"
#include "core/timestamp.hpp"
#include "journal/normalise.hpp"

namespace kelmora::bench {

namespace {

namespace tu = kelmora::timeutil;

using Rng = std::mt19937_64;

// True with a probability of `per_10000` in 10,000.
bool chance(Rng& rng, std::uint64_t per_10000) { return rng() % 10'000 < per_10000; }

std::size_t pick(Rng& rng, std::size_t count) { return static_cast<std::size_t>(rng() % count); }

template <typename T, std::size_t N>
const T& pick_from(Rng& rng, const std::array<T, N>& items) {
  return items[pick(rng, N)];
}

// ---- texts -------------------------------------------------------------------------------------

struct Product {
  const char* title;    // the pipeline's Title cell, often empty
  const char* program;  // what the wrapper is given as -Program (an alias at times, or nothing)
  const char* folder;
  const char* file;
  const char* zip_entry;  // the signed entry when the file is a ZIP archive
  unsigned weight;
};

// The old installer name and the dist/release folders below E:\codex\signing take the two path
// rewrites; the paths below E:\codex and E:\webpages\tervane-software name their program by folder.
constexpr std::array<Product, 13> PRODUCTS = {{
    {"Kelmora", "Kelmora", "E:\\codex\\signing\\dist", "Kelmora-Setup.exe", "", 14},
    {"", "signaturen", "E:\\codex\\signing\\release", "Tervane-Kelmora-Setup.exe", "", 8},
    {"PlotWise", "PlotWise", "D:\\builds\\plotwise_2.2", "PlotWise-Setup.exe", "", 12},
    {"", "velquormachine", "E:\\codex\\VELQUORMachine\\release", "VELQUORMachine-Setup.exe", "", 12},
    {"", "TKR Stations", "E:\\codex\\Stations\\dist", "TKR-Stations-Setup.msi", "", 10},
    {"", "", "E:\\webpages\\tervane-software\\stations\\downloads", "TKR-Stations-portable.zip",
     "TKR-Stations.exe", 8},
    {"Quillo", "Quillo", "C:\\ci\\quillo\\out", "Quillo-portable.zip", "Quillo.exe", 8},
    {"", "Lumen Backup", "C:\\ci\\lumen\\out", "LumenBackup_Installer.msi", "", 10},
    {"Pr\xC3\xBC"
     "fstand Monitor",
     "Pr\xC3\xBC"
     "fstand Monitor",
     "C:\\ci\\pruefstand\\bin", "PruefstandMonitor.exe", "", 4},
    {"", "", "C:\\ci\\tools\\bin", "release-helper.exe", "", 10},
    {"Kelmora Portable", "Kelmora", "E:\\codex\\signing\\dist", "Kelmora-portable.zip", "Kelmora.exe", 4},
    // Signed by hand from a desktop: blanks and umlauts all along the path.
    {"",
     "Pr\xC3\xBC"
     "fprotokoll Viewer",
     "C:\\Users\\J\xC3\xBCrgen M\xC3\xBCller\\Documents\\Pr\xC3\xBC"
     "fprotokolle\\Ausgabe 2025 (final)",
     "Pr\xC3\xBC"
     "fprotokoll Viewer Setup.exe",
     "", 4},
    {"Stra\xC3\x9F"
     "enbahn Fahrplan",
     "",
     "D:\\Projekte\\Stra\xC3\x9F"
     "enbahn Fahrplan\\bin\\Release x64",
     "Fahrplan Editor.exe", "", 3},
}};

const Product& pick_product(Rng& rng) {
  static const unsigned total = [] {
    unsigned sum = 0;
    for (const Product& p : PRODUCTS) sum += p.weight;
    return sum;
  }();
  unsigned n = static_cast<unsigned>(rng() % total);
  for (const Product& p : PRODUCTS) {
    if (n < p.weight) return p;
    n -= p.weight;
  }
  return PRODUCTS[0];
}

// Folders that build agents and release shares nest their output in; some hold blanks or umlauts.
constexpr std::array<std::string_view, 24> DEEP_FOLDERS = {"artifacts",
                                                           "build-output",
                                                           "win-x64",
                                                           "x64",
                                                           "Release",
                                                           "publish",
                                                           "signed",
                                                           "staging",
                                                           "installer",
                                                           "bundle",
                                                           "drop",
                                                           "unsigned-to-signed",
                                                           "obj",
                                                           "Ausgabe",
                                                           "net8.0-windows10.0.19041.0",
                                                           "Tervane.Software.Packaging",
                                                           "Lieferung an Kunden",
                                                           "Programme und Werkzeuge",
                                                           "Archiv",
                                                           "Freigabe",
                                                           "Zwischenstand",
                                                           "Pr\xC3\xBC"
                                                           "fprotokolle",
                                                           "Kundenlieferungen Q3",
                                                           "_work"};

// A path below the product's folder, `target` characters long or a little shorter, ending in the
// product's file.
std::string deep_path(Rng& rng, const Product& p, std::size_t target) {
  std::string path = p.folder;
  const std::string_view file = p.file;
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u_build-%u", 2024 + static_cast<unsigned>(rng() % 3),
                1 + static_cast<unsigned>(rng() % 12), 1 + static_cast<unsigned>(rng() % 28),
                static_cast<unsigned>(rng() % 100'000));
  bool stamped = false;
  for (int guard = 0; guard < 64; ++guard) {
    const std::string_view next =
        !stamped && rng() % 3 == 0 ? std::string_view(stamp) : pick_from(rng, DEEP_FOLDERS);
    if (next == stamp) stamped = true;
    if (path.size() + 1 + next.size() + 1 + file.size() > target) break;
    path.push_back('\\');
    path.append(next);
  }
  // A last folder fills the rest, as a long generated name would.
  constexpr std::string_view FILLER = "Sicherungskopie_vor_Signierung_0123456789abcdefghijklmnopqrstuvwxyz";
  const std::size_t used = path.size() + 1 + file.size();
  if (used + 5 <= target) {
    path.push_back('\\');
    path.append(FILLER.substr(0, std::min(FILLER.size(), target - used - 1)));
  }
  path.push_back('\\');
  path.append(file);
  return path;
}

// Text that was UTF-8, read as ISO-8859-1 and stored again as UTF-8: "ü" becomes "Ã¼".
std::string misread(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  for (char c : utf8) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

constexpr std::array<std::string_view, 6> UMLAUT_WORDS = {
    "Pr\xC3\xBC"
    "fstand",
    "\xC3\x9C"
    "bergabe",
    "Messger\xC3\xA4"
    "te",
    "Gr\xC3\xB6\xC3\x9F"
    "enrechner",
    "Lieferung f\xC3\xBCr K\xC3\xB6ln",
    "Nachsignierung f\xC3\xBCr Kunden"};

// "–" and "€" read as Windows-1252 and stored as UTF-8: code points above U+00FF, which the repair
// cannot turn back into bytes, so such text stays as it is.
constexpr std::array<std::string_view, 2> UNREPAIRABLE_NOTES = {
    "Kundenbuild \xC3\xA2\xE2\x82\xAC\xE2\x80\x9C Gr\xC3\x83\xC2\xB6\xC3\x83\xC2\x9F"
    "e M",
    "Lizenzpaket 49 \xC3\xA2\xE2\x80\x9A\xC2\xAC f\xC3\x83\xC2\xBCr Hamburg"};

constexpr std::array<std::string_view, 4> REASONS = {"release", "release", "nightly", "hotfix"};
constexpr std::array<std::string_view, 6> CUSTOMERS = {
    "Stadtwerke Nord", "Hansa Logistik", "M\xC3\xBCller & S\xC3\xB6hne",
    "Kliniken am See", "Nordbahn",       "Ingenieurb\xC3\xBCro Weber"};

// A note that needs quotes in the CSV: commas, quotes, or several lines. Sets `line_breaks` to the
// number of line breaks it holds.
std::string quoted_note(Rng& rng, std::uint64_t& line_breaks) {
  line_breaks = 0;
  const std::string customer(pick_from(rng, CUSTOMERS));
  const unsigned kind = static_cast<unsigned>(rng() % 20);
  if (kind < 4)
    return "Lieferung an " + customer + ", Version " + std::to_string(2 + rng() % 4) + "." +
           std::to_string(rng() % 10);
  if (kind < 7)
    return "Hotfix \"Zeitzonen\" f\xC3\xBCr " + customer + ", Ticket KEL-" +
           std::to_string(1000 + rng() % 9000);
  const std::string_view eol = rng() % 2 ? "\r\n" : "\n";
  const std::array<std::string, 4> parts = {
      "Freigabe durch QA (M. Kr\xC3\xBCger)",
      "Ticket KEL-" + std::to_string(1000 + rng() % 9000) + ", Build " + std::to_string(rng() % 10) + "." +
          std::to_string(rng() % 20) + "." + std::to_string(rng() % 400),
      "Hinweis: \"nur intern\", nicht ver\xC3\xB6"
      "ffentlichen",
      "Kunde: " + customer};
  const std::size_t count = 2 + pick(rng, 3);  // two to four lines
  std::string note = parts[0];
  for (std::size_t i = 1; i < count; ++i) {
    note.append(eol).append(parts[i]);
    ++line_breaks;
  }
  return note;
}

// ---- time stamps -------------------------------------------------------------------------------

enum class TimeForm {
  Z,               // 2025-03-01T11:00:00Z
  FractionZ,       // 2025-03-01T11:00:00.1234567Z
  Offset,          // 2025-03-01T12:00:00+01:00
  FractionOffset,  // 2025-03-01T12:00:00.1234567+01:00
  NegativeOffset,  // 2025-03-01T06:00:00-05:00
  BlankFraction,   // 2025-03-01 12:00:00.123456+01:00
  NoOffset,        // 2025-03-01T12:00:00
  BlankNoOffset,   // 2025-03-01 12:00:00
  Loose,           // 2025-3-1 12:00:00
  CommaFraction,   // 2025-03-01T11:00:00,123Z
  Basic,           // 20250301T110000Z
  OffsetNoColon,   // 2025-03-01T12:00:00+0100
  Minutes,         // 2025-03-01T11:00Z
  WeekDate,        // 2025-W09-6T11:00:00Z
  DateOnly,        // 2025-03-01
  OffsetSeconds,   // 2025-03-01T12:00:00+01:00:00
  OffsetHours,     // 2025-03-01T12:00:00+01
  Blanks,          // " 2025-03-01T11:00:00Z "
  WideDigits,      // full-width digits and a tab: ２０２５-３-１<TAB>12:00:00
  OtherZone,       // a host in another zone: 2025-03-01T16:30:00.123+05:30
  LowerT,          // a lower-case separator: 2025-03-01t11:00:00Z
  Count
};

struct TimeFormShare {
  TimeForm form;
  const char* name;
  unsigned per_10000;
  bool has_offset;  // read the same at any moment (no offset of "now" involved)
};

// The pipeline writes "Z" and offsets with and without fractions; other tools and hand-made rows
// bring the rest.
constexpr std::array<TimeFormShare, static_cast<std::size_t>(TimeForm::Count)> TIME_FORMS = {{
    {TimeForm::Z, "Z", 3750, true},
    {TimeForm::FractionZ, "fraction Z", 1200, true},
    {TimeForm::Offset, "offset", 2000, true},
    {TimeForm::FractionOffset, "fraction offset", 800, true},
    {TimeForm::NegativeOffset, "negative offset", 100, true},
    {TimeForm::BlankFraction, "blank, fraction, offset", 300, true},
    {TimeForm::NoOffset, "no offset", 500, false},
    {TimeForm::BlankNoOffset, "blank, no offset", 500, false},
    {TimeForm::Loose, "loose Y-M-D H:M:S", 200, false},
    {TimeForm::CommaFraction, "comma fraction", 50, true},
    {TimeForm::Basic, "basic form", 50, true},
    {TimeForm::OffsetNoColon, "offset without colon", 50, true},
    {TimeForm::Minutes, "hours and minutes", 50, true},
    {TimeForm::WeekDate, "week date", 20, true},
    {TimeForm::DateOnly, "date only", 20, false},
    {TimeForm::OffsetSeconds, "offset with seconds", 10, true},
    {TimeForm::OffsetHours, "offset hours only", 10, true},
    {TimeForm::Blanks, "blanks around", 30, true},
    {TimeForm::WideDigits, "full-width digits, tab", 10, false},
    {TimeForm::OtherZone, "offset of another zone", 300, true},
    {TimeForm::LowerT, "lower-case separator", 50, true},
}};

const TimeFormShare& pick_time_form(Rng& rng) {
  unsigned n = static_cast<unsigned>(rng() % 10'000);
  for (const TimeFormShare& f : TIME_FORMS) {
    if (n < f.per_10000) return f;
    n -= f.per_10000;
  }
  return TIME_FORMS[0];
}

// The offset of Central European time at an instant: summer time from the last Sunday of March to
// the last Sunday of October, 01:00 UTC each.
int berlin_offset(tu::Seconds t) {
  const int year = tu::to_utc(t).year;
  const auto last_sunday = [year](int month) {
    const std::int64_t day = tu::days_from_civil(year, month, 31);
    return day - tu::iso_weekday(year, month, 31) % 7;
  };
  const tu::Seconds summer = last_sunday(3) * 86400 + 3600;
  const tu::Seconds winter = last_sunday(10) * 86400 + 3600;
  return t >= summer && t < winter ? 7200 : 3600;
}

void append_offset(std::string& out, int offset, bool colon) {
  char text[16];
  const int a = offset < 0 ? -offset : offset;
  std::snprintf(text, sizeof text, colon ? "%c%02d:%02d" : "%c%02d%02d", offset < 0 ? '-' : '+', a / 3600,
                a / 60 % 60);
  out.append(text);
}

// Full-width digits (U+FF10..U+FF19) of a number with at least `width` digits.
std::string wide_number(unsigned value, int width) {
  char ascii[16];
  std::snprintf(ascii, sizeof ascii, "%0*u", width, value);
  std::string out;
  for (const char* p = ascii; *p; ++p) {
    out.append("\xEF\xBC");
    out.push_back(static_cast<char>(0x90 + (*p - '0')));
  }
  return out;
}

// The instant `t` written in `form`; local forms use Central European time.
std::string time_text(Rng& rng, tu::Seconds t, TimeForm form) {
  const tu::CivilTime u = tu::to_utc(t);
  // Hosts abroad: India, Nepal, Japan, Brazil, Newfoundland.
  constexpr std::array<int, 5> OTHER_OFFSETS = {19800, 20700, 32400, -10800, -12600};
  const int offset = form == TimeForm::NegativeOffset ? -5 * 3600
                     : form == TimeForm::OtherZone    ? pick_from(rng, OTHER_OFFSETS)
                                                      : berlin_offset(t);
  const tu::CivilTime l = tu::to_utc(t + offset);
  char text[80];
  const auto date_time = [&](const tu::CivilTime& c, char sep) {
    std::snprintf(text, sizeof text, "%04d-%02d-%02d%c%02d:%02d:%02d", c.year, c.month, c.day, sep, c.hour,
                  c.minute, c.second);
    return std::string(text);
  };
  const auto fraction = [&](int digits) {
    std::uint64_t scale = 1;
    for (int i = 0; i < digits; ++i) scale *= 10;
    std::snprintf(text, sizeof text, ".%0*llu", digits, static_cast<unsigned long long>(rng() % scale));
    return std::string(text);
  };
  std::string out;
  switch (form) {
    case TimeForm::Z:
      return date_time(u, 'T') + "Z";
    case TimeForm::FractionZ:
      return date_time(u, 'T') + fraction(7) + "Z";
    case TimeForm::Offset:
    case TimeForm::NegativeOffset:
      out = date_time(l, 'T');
      append_offset(out, offset, true);
      return out;
    case TimeForm::FractionOffset:
      out = date_time(l, 'T') + fraction(7);
      append_offset(out, offset, true);
      return out;
    case TimeForm::BlankFraction:
      out = date_time(l, ' ') + fraction(6);
      append_offset(out, offset, true);
      return out;
    case TimeForm::NoOffset:
      return date_time(l, 'T');
    case TimeForm::BlankNoOffset:
      return date_time(l, ' ');
    case TimeForm::Loose:
      std::snprintf(text, sizeof text, "%04d-%d-%d %d:%02d:%02d", l.year, l.month, l.day, l.hour, l.minute,
                    l.second);
      return text;
    case TimeForm::CommaFraction:
      out = date_time(u, 'T') + fraction(3) + "Z";
      out[19] = ',';
      return out;
    case TimeForm::Basic:
      std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02dZ", u.year, u.month, u.day, u.hour, u.minute,
                    u.second);
      return text;
    case TimeForm::OffsetNoColon:
      out = date_time(l, 'T');
      append_offset(out, offset, false);
      return out;
    case TimeForm::Minutes:
      std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02dZ", u.year, u.month, u.day, u.hour, u.minute);
      return text;
    case TimeForm::WeekDate: {
      const tu::IsoWeek w = tu::iso_week(u.year, u.month, u.day);
      std::snprintf(text, sizeof text, "%04d-W%02d-%dT%02d:%02d:%02dZ", w.year, w.week,
                    tu::iso_weekday(u.year, u.month, u.day), u.hour, u.minute, u.second);
      return text;
    }
    case TimeForm::DateOnly:
      std::snprintf(text, sizeof text, "%04d-%02d-%02d", l.year, l.month, l.day);
      return text;
    case TimeForm::OffsetSeconds:
      out = date_time(l, 'T');
      append_offset(out, offset, true);
      return out + ":00";
    case TimeForm::OffsetHours:
      out = date_time(l, 'T');
      append_offset(out, offset, true);
      out.resize(out.size() - 3);  // whole hours: drop ":00"
      return out;
    case TimeForm::Blanks:
      return " " + date_time(u, 'T') + "Z ";
    case TimeForm::WideDigits:
      std::snprintf(text, sizeof text, "\t%02d:%02d:%02d", l.hour, l.minute, l.second);
      return wide_number(static_cast<unsigned>(l.year), 4) + "-" +
             wide_number(static_cast<unsigned>(l.month), 1) + "-" +
             wide_number(static_cast<unsigned>(l.day), 1) + text;
    case TimeForm::OtherZone:
      out = date_time(l, 'T');
      if (rng() % 2) out += fraction(3);
      append_offset(out, offset, true);
      return out;
    case TimeForm::LowerT:
      return date_time(u, 't') + "Z";
    case TimeForm::Count:
      break;
  }
  return date_time(u, 'T') + "Z";
}

// ---- rows --------------------------------------------------------------------------------------

std::string hex64(Rng& rng, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s(64, '0');
  for (int i = 0; i < 64; i += 16) {
    std::uint64_t v = rng();
    for (int k = 0; k < 16; ++k) s[static_cast<std::size_t>(i + k)] = digits[(v >> (4 * k)) & 15];
  }
  return s;
}

std::string guid(Rng& rng) {
  const std::string h = hex64(rng, false);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-a" + h.substr(17, 3) + "-" +
         h.substr(20, 12);
}

std::size_t characters(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// What a row looks like apart from its time: the path, the title and notes, with their costly cases.
struct RowText {
  std::string title;
  std::string path;
  std::string notes;  // empty: the row's plain note
  bool repairable = false;
  bool unrepairable = false;
  bool umlaut = false;
  bool quoted = false;
  bool multiline = false;
};

// Decides the costly cases of one row: long paths (7 %, 0.8 % near the 260-character limit),
// misread umlauts (3 %, one in ten of them Windows-1252 text that stays), correct umlauts in notes
// (2 %), quoted notes (5 %).
RowText row_text(Rng& rng, const Product& p, std::uint64_t& line_breaks) {
  RowText r;
  r.title = p.title;
  const unsigned path_kind = static_cast<unsigned>(rng() % 10'000);
  if (path_kind < 80)
    r.path = deep_path(rng, p, 230 + pick(rng, 30));
  else if (path_kind < 700)
    r.path = deep_path(rng, p, 110 + pick(rng, 90));
  else
    r.path = std::string(p.folder) + "\\" + p.file;

  line_breaks = 0;
  const unsigned text_kind = static_cast<unsigned>(rng() % 10'000);
  if (text_kind < 270) {
    r.repairable = true;
    const std::string word = misread(pick_from(rng, UMLAUT_WORDS));
    switch (rng() % 3) {
      case 0:  // the title, or one where the pipeline gave none
        r.title = r.title.empty() ? word + " Werkzeuge" : misread(r.title) + " " + word;
        break;
      case 1:  // a folder of the path (one with correct umlauts already could not be repaired), below
               // the 260 characters of a Windows path
        if (characters(r.path) == r.path.size() && r.path.size() + 1 + characters(word) < 260) {
          r.path.insert(r.path.rfind('\\'), "\\" + word);
          break;
        }
        [[fallthrough]];
      default:
        r.notes = "Nachsignierung " + word;
    }
  } else if (text_kind < 300) {
    r.unrepairable = true;
    r.notes = pick_from(rng, UNREPAIRABLE_NOTES);
  } else if (text_kind < 500) {
    r.umlaut = true;
    r.notes = std::string(pick_from(rng, UMLAUT_WORDS)) + " " + std::string(pick_from(rng, CUSTOMERS));
  } else if (text_kind < 1000) {
    r.quoted = true;
    r.notes = quoted_note(rng, line_breaks);
    r.multiline = line_breaks > 0;
  }
  return r;
}

// The RecordId the synchronisation gives an automatic row, computed in this process's time zone.
std::string auto_identity(std::string_view timestamp, std::string_view path, std::string_view zip,
                          std::string_view run) {
  const tu::ZonedTime t = kelmora::parse_timestamp(timestamp, 0);
  const std::string local = tu::local_text(t);
  const std::string repaired_path = detail::repair_mojibake(path);
  return detail::record_id(
      {std::string_view("auto"), std::string_view(local), std::string_view(repaired_path), zip, run});
}

// An automatic row that a manual row repeats.
struct Repeated {
  tu::Seconds time;
  std::string identity;
  std::string path;
  std::string zip_entry;
  std::string run;
  std::string sha;
  std::string program;
};

class Output {
 public:
  Output(const std::filesystem::path& path, GeneratedFolder& result)
      : out_(path, std::ios::binary), result_(result) {
    buffer_.reserve(1 << 21);
  }
  ~Output() { flush(); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  std::string& buffer() { return buffer_; }
  void row_done() {
    if (buffer_.size() > (1 << 20)) flush();
  }

 private:
  void flush() {
    out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    result_.bytes += buffer_.size();
    result_.lines += static_cast<std::uint64_t>(std::count(buffer_.begin(), buffer_.end(), '\n'));
    buffer_.clear();
  }
  std::ofstream out_;
  GeneratedFolder& result_;
  std::string buffer_;
};

void count_row(GeneratedFolder& result, const RowText& r) {
  result.repairable_rows += r.repairable;
  result.unrepairable_rows += r.unrepairable;
  result.umlaut_rows += r.umlaut;
  result.quoted_note_rows += r.quoted;
  result.multiline_rows += r.multiline;
  const std::size_t length = characters(r.path);
  result.long_path_rows += length > 100;
  result.very_long_path_rows += length >= 230;
}

constexpr std::string_view SIGNER = "CN=Tervane Software GmbH, O=Tervane Software GmbH, C=DE";

// One row: every cell quoted as PowerShell's Export-Csv writes them, or quoted only where needed.
void append_row(std::string& b, std::initializer_list<std::string_view> cells, bool quote_all,
                std::string_view eol) {
  bool first = true;
  for (const std::string_view cell : cells) {
    if (!first) b += ',';
    first = false;
    if (!quote_all) {
      csv::append_field(b, cell);
      continue;
    }
    b += '"';
    for (const char c : cell) {
      if (c == '"') b += '"';
      b += c;
    }
    b += '"';
  }
  b += eol;
}

std::string hex40(Rng& rng) { return hex64(rng, true).substr(0, 40); }

// What `signtool sign /v` followed by `signtool verify /pa /v` prints for one to three files: 1.5 to
// 5 KB over 30 to 100 lines, with quotes, as pipelines keep it in a cell of their log.
std::string tool_output(Rng& rng, std::string_view path) {
  const std::string_view eol = "\r\n";
  std::string out;
  const std::size_t files = 1 + pick(rng, 3);
  for (std::size_t f = 0; f < files; ++f) {
    out.append("The following certificate was selected:").append(eol);
    out.append("    Issued to: Tervane Software GmbH").append(eol);
    out.append("    Issued by: Microsoft ID Verified CS EOC CA 01").append(eol);
    out.append("    Expires:   Sat Mar 07 12:00:00 2026").append(eol);
    out.append("    SHA1 hash: ").append(hex40(rng)).append(eol).append(eol);
    out.append("Done Adding Additional Store").append(eol);
    out.append("Successfully signed: ").append(path).append(eol).append(eol);
    out.append("Number of files successfully Signed: 1").append(eol);
    out.append("Number of warnings: 0").append(eol);
    out.append("Number of errors: 0").append(eol);
    out.append("Verifying: ").append(path).append(eol).append(eol);
    out.append("Signature Index: 0 (Primary Signature)").append(eol);
    out.append("Hash of file (sha256): ").append(hex64(rng, true)).append(eol).append(eol);
    out.append("Signing Certificate Chain:").append(eol);
    for (const char* issuer : {"Microsoft Identity Verification Root Certificate Authority 2020",
                               "Microsoft ID Verified CS EOC CA 01", "Tervane Software GmbH"}) {
      out.append("    Issued to: ").append(issuer).append(eol);
      out.append("    Expires:   Mon Apr 16 18:44:40 2035").append(eol);
      out.append("    SHA1 hash: ").append(hex40(rng)).append(eol).append(eol);
    }
    out.append("The signature is timestamped: Thu Mar 06 11:02:17 2025").append(eol);
    out.append("Timestamp Verified by:").append(eol);
    out.append("    Issued to: Microsoft Public RSA Timestamping CA 2020").append(eol);
    out.append("    SHA1 hash: ").append(hex40(rng)).append(eol);
    if (rng() % 4 == 0)
      out.append("SignTool Warning: \"")
          .append(path)
          .append("\" was already signed; the signature was replaced.")
          .append(eol);
    out.append("Successfully verified: ").append(path).append(eol);
  }
  return out;
}

constexpr std::array<std::string_view, 5> HOSTS = {
    "BUILD-AGENT-01", "BUILD-AGENT-02", "build-agent-07.tervane.local", "SIGN-VM", "WS-K\xC3\x96LN-12"};

}  // namespace

GeneratedFolder generate_signing_folder(const std::filesystem::path& folder, std::uint64_t rows,
                                        std::uint64_t seed) {
  std::filesystem::create_directories(folder);
  Rng rng(seed);
  GeneratedFolder result;
  std::array<std::uint64_t, TIME_FORMS.size()> form_counts{};
  const auto timestamp_of = [&](tu::Seconds t, const TimeFormShare& f) {
    ++form_counts[static_cast<std::size_t>(f.form)];
    return time_text(rng, t, f.form);
  };
  const std::uint64_t manual = rows / 7;
  const std::uint64_t automatic = rows - manual;
  // About 7 % of the manual rows repeat an automatic row; candidates are chosen a little more often
  // and thinned out evenly afterwards.
  const std::uint64_t wanted_repeats = std::min<std::uint64_t>(manual * 7 / 100, automatic);
  const std::uint64_t candidate_per_10000 =
      automatic == 0 ? 0 : std::min<std::uint64_t>(10'000, wanted_repeats * 14'000 / automatic + 1);
  std::vector<Repeated> candidates;
  // The rows spread over about three years before mid-December 2026.
  const std::int64_t first_second = 1'700'000'000;
  const std::int64_t span = 1'797'000'000 - first_second;

  {
    Output out(folder / "signature-log.csv", result);
    std::string& b = out.buffer();
    // The pipeline's log has more columns than are read; the signing tool's output is the widest.
    b += "\xEF\xBB\xBFTimestamp,Host,RunId,Title,ArtifactPath,ZipEntry,Reason,BeforeStatus,BeforeSha256,"
         "AfterStatus,AfterSha256,DurationMs,SignToolOutput\r\n";
    // The pipeline appends its rows as it signs, so times mostly rise; about one row in twelve is
    // reconstructed afterwards for an earlier signing.
    const std::int64_t step = span / static_cast<std::int64_t>(automatic + 1);
    std::int64_t clock = first_second;
    for (std::uint64_t i = 0; i < automatic; ++i) {
      const Product& p = pick_product(rng);
      clock += 1 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(2 * step + 1));
      const bool backfill = rng() % 12 == 0;
      const std::int64_t t = backfill ? clock - static_cast<std::int64_t>(rng() % (60 * 86400)) : clock;
      const TimeFormShare& form = pick_time_form(rng);
      const std::string timestamp = timestamp_of(t, form);
      const std::string run = "run-" + std::to_string(100000 + i / 3);
      std::uint64_t breaks = 0;
      RowText text = row_text(rng, p, breaks);
      // A few pipeline hosts write forward slashes.
      if (rng() % 100 == 0) std::replace(text.path.begin(), text.path.end(), '\\', '/');
      count_row(result, text);
      const std::string sha = hex64(rng, true);

      // Hosts that write with PowerShell's Export-Csv quote every cell (15 %); some rows lack the run
      // (1 %), unsigned ones the hash after; 2 % keep the tool's whole output.
      const bool quote_all = rng() % 100 < 15;
      const bool signed_ok = rng() % 200 != 0;
      const std::string run_cell = rng() % 100 == 0 ? std::string() : run;
      const std::string reason = backfill              ? std::string("historical-backfill")
                                 : !text.notes.empty() ? text.notes
                                                       : std::string(pick_from(rng, REASONS));
      const std::string before_sha = rng() % 10 < 3 ? hex64(rng, true) : std::string();
      const std::string duration = std::to_string(200 + rng() % 20'000);
      std::string output;
      const unsigned output_kind = static_cast<unsigned>(rng() % 100);
      if (output_kind < 2) {
        output = tool_output(rng, text.path);
        ++result.long_output_rows;
      } else if (output_kind < 50) {
        output = "Successfully signed: " + text.path;
      }
      result.fully_quoted_rows += quote_all;
      append_row(b,
                 {timestamp, pick_from(rng, HOSTS), run_cell, text.title, text.path, p.zip_entry, reason,
                  before_sha.empty() ? "" : "Valid", before_sha, signed_ok ? "Valid" : "NotSigned",
                  signed_ok ? std::string_view(sha) : std::string_view(), duration, output},
                 quote_all, "\r\n");
      out.row_done();

      if (form.has_offset && chance(rng, candidate_per_10000)) {
        candidates.push_back({t, auto_identity(timestamp, text.path, p.zip_entry, run), text.path,
                              p.zip_entry, run, sha, text.title});
      }
    }
  }

  // Thin the candidates out evenly to the wanted number.
  std::vector<Repeated> repeats;
  const std::uint64_t repeat_count = std::min<std::uint64_t>(wanted_repeats, candidates.size());
  repeats.reserve(repeat_count);
  for (std::uint64_t k = 0; k < repeat_count; ++k)
    repeats.push_back(std::move(candidates[k * candidates.size() / repeat_count]));
  candidates.clear();
  std::sort(repeats.begin(), repeats.end(),
            [](const Repeated& a, const Repeated& b) { return a.time < b.time; });

  {
    Output out(folder / "manual-signature-log.csv", result);
    std::string& b = out.buffer();
    b += "RecordId,TimestampLocal,TimestampUTC,Month,Program,ArtifactName,ArtifactPath,CaptureMode,Source,"
         "Status,"
         "OperationId,Signer,FileSha256,Notes,OriginalRunId,RecordQuality\n";
    const std::uint64_t own = manual - repeat_count;
    const std::int64_t manual_step = span / static_cast<std::int64_t>(own + 1);
    std::int64_t manual_clock = first_second;
    std::size_t next_repeat = 0;
    std::uint64_t written_own = 0;
    char month[16];
    const auto wrapper_times = [&](tu::Seconds t) {
      std::string local = time_text(rng, t, TimeForm::Offset);
      const tu::CivilTime l = tu::to_utc(t + berlin_offset(t));
      std::snprintf(month, sizeof month, "%04d-%02d", l.year, l.month);
      return std::make_pair(local, time_text(rng, t, TimeForm::Z));
    };
    while (written_own < own || next_repeat < repeats.size()) {
      const bool repeat =
          next_repeat < repeats.size() && (written_own == own || repeats[next_repeat].time <= manual_clock);
      if (repeat) {
        // The wrapper ran inside the pipeline and logged the same signing with the pipeline's identity.
        const Repeated& r = repeats[next_repeat++];
        const auto [local, utc] = wrapper_times(r.time);
        ++form_counts[static_cast<std::size_t>(TimeForm::Offset)];
        std::string sha = r.sha;
        std::transform(sha.begin(), sha.end(), sha.begin(),
                       [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c + 32) : c; });
        b += r.identity;
        b += ',' + local + ',' + utc + ',' + month + ',';
        csv::append_field(b, r.program);
        b += ',';
        b += r.zip_entry.empty() ? std::string(detail::last_path_component(r.path)) : r.zip_entry;
        b += ',' + r.path + ",Lokaler Wrapper,Zentrale Signierung,Valid," + guid(rng) + ',';
        csv::append_field(b, SIGNER);
        b += ',' + sha + ",Pipeline-Signierung," + r.run + ",Direkt protokolliert\r\n";
        ++result.duplicate_rows;
        out.row_done();
        continue;
      }
      manual_clock += 1 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(2 * manual_step + 1));
      ++written_own;
      const tu::Seconds t = manual_clock;
      const Product& p = pick_product(rng);
      std::uint64_t breaks = 0;
      RowText text = row_text(rng, p, breaks);
      count_row(result, text);
      if (rng() % 2 == 0) {
        // The wrapper's own row: every column filled, CR LF.
        const auto [local, utc] = wrapper_times(t);
        ++form_counts[static_cast<std::size_t>(TimeForm::Offset)];
        std::string program = p.program;
        std::string path = text.path;
        // Downloads checked in the central signing folder's report area, named after their group.
        if (rng() % 50 == 0) {
          program = "Signaturen";
          path = "E:\\codex\\signing\\reports\\" + std::string(month) +
                 "\\work\\velquor_machine_downloads_\\" + p.file;
        }
        if (text.repairable && text.title != p.title) program = text.title;
        b += ',' + local + ',' + utc + ',' + month + ',';
        csv::append_field(b, program);
        b += ',';
        b += p.file;
        b += ',' + path + ",Lokaler Wrapper,Zentrale Signierung,Valid," + guid(rng) + ',';
        csv::append_field(b, SIGNER);
        b += ',' + hex64(rng, false) + ',';
        csv::append_field(b, text.notes);
        b += ",,Direkt protokolliert\r\n";
      } else {
        // Rows of the older recording tool: sparse, some with an identity of their own, times in
        // whatever form, LF; a third with every cell quoted, a few with the tool's output as notes.
        const std::string identity =
            rng() % 3 == 0 ? std::to_string(rng() % 1'000'000'007ULL) + "abcdef0123456" : std::string();
        const std::string stamp = timestamp_of(t, pick_time_form(rng));
        const std::string utc = rng() % 2 ? time_text(rng, t, TimeForm::Z) : std::string();
        const std::string program = text.title != p.title ? text.title : std::string();
        const std::string operation = "op-" + std::to_string(written_own);
        const std::string sha = hex64(rng, true);
        std::string notes = text.notes;
        if (notes.empty() && rng() % 100 == 0) {
          notes = tool_output(rng, text.path);
          ++result.long_output_rows;
        }
        const bool quote_all = rng() % 3 == 0;
        result.fully_quoted_rows += quote_all;
        append_row(b,
                   {identity, stamp, utc, "", program, "", text.path, "", "", "Valid", operation,
                    "CN=Tervane Software GmbH, C=DE", sha, notes, "", ""},
                   quote_all, "\n");
      }
      out.row_done();
    }
  }
  result.automatic_rows = automatic;
  result.manual_rows = manual;
  for (const TimeFormShare& f : TIME_FORMS)
    result.time_forms.emplace_back(f.name, form_counts[static_cast<std::size_t>(f.form)]);
  return result;
}

}  // namespace kelmora::bench
