// A stand-in for signtool.exe, driven by environment variables, for running the wrapper script in
// tests and benchmarks. It prints SignTool's own message texts and exits with SignTool's codes (0
// success, 1 error, 2 warnings):
//   FAKE_SIGNTOOL_RECORD       file to which every call appends one JSON line:
//                              {"args": [...], "metadata": "<text of the /dmdf file>"} ("metadata" on
//                              sign calls only; null when that file could not be read)
//   FAKE_SIGNTOOL_OUTCOMES     "part=outcome;part=outcome": a file whose name contains part fails to
//                              sign as outcome says (below); other files are signed
//   FAKE_SIGNTOOL_NOCERT       when set, a sign call fails as a whole ("No certificates were found
//                              ...") before any file is touched
//   FAKE_SIGNTOOL_FAIL_SIGN    a sign call naming a file whose name contains this text exits 17
//                              without changing any file or printing anything
//   FAKE_SIGNTOOL_FAIL_VERIFY  verifying a file whose name contains this text exits 1 with an
//                              untrusted-root error
//   FAKE_SIGNTOOL_PAUSE        path of a marker file: a verify call creates "<path>.reached" and
//                              then waits while <path> exists (so that a test can stop the caller)
// Outcomes: "denied" (the service answers 403, 0x80004005), "format" (0x800B0003), "inuse"
// (0x80070020), each leaving the file unchanged; "folder" (fails as "inuse", and a folder takes the
// file's place); "warn" (signed, with a warning); "ts:N" (signed, but the first N time stamp
// attempts fail, the one of the sign call included); "vanish" (signed, and a folder takes the file's
// place once its signature has been verified). A failing outcome followed by "@short" names the
// file in its error line by another path (as SignTool may print a short 8.3 name), "@upper" by the
// path in capitals.
// A signed file gets SIGNED_MARKER appended (so its SHA-256 changes) and a time-stamped one
// TIMESTAMP_MARKER; verify fails on a file without SIGNED_MARKER and tells with /v whether it is
// time-stamped. Any other first argument than sign, timestamp or verify exits 0.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* SIGNED_MARKER = "\n-- signed by fake signtool --\n";
constexpr const char* TIMESTAMP_MARKER = "\n-- timestamped by fake signtool --\n";
constexpr const char* TIMESTAMP_ERROR =
    "SignTool Error: The specified timestamp server either could not be reached or returned an invalid "
    "response.";

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

bool read_text(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

// One write with O_APPEND, so that lines of parallel callers never interleave.
void record(const std::vector<std::string>& args, const std::string* metadata_path) {
  const std::string path = env("FAKE_SIGNTOOL_RECORD");
  if (path.empty()) return;
  std::string line = "{\"args\": [";
  for (std::size_t i = 0; i < args.size(); ++i) line += (i ? ", " : "") + json_string(args[i]);
  line += "]";
  if (metadata_path != nullptr) {
    std::string text;
    line += ", \"metadata\": " + (read_text(*metadata_path, text) ? json_string(text) : std::string("null"));
  }
  line += "}\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) std::exit(90);
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::exit(91);
  ::close(fd);
}

bool name_contains(const std::string& path, const std::string& needle) {
  return !needle.empty() && std::filesystem::path(path).filename().string().find(needle) != std::string::npos;
}

// The outcome FAKE_SIGNTOOL_OUTCOMES gives the file ("" = signed without trouble).
std::string outcome(const std::string& file) {
  std::istringstream list(env("FAKE_SIGNTOOL_OUTCOMES"));
  std::string entry;
  while (std::getline(list, entry, ';')) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos && name_contains(file, entry.substr(0, eq))) return entry.substr(eq + 1);
  }
  return "";
}

// Time stamp attempts on the file so far: its sign calls and timestamp calls in the record.
int timestamp_attempts(const std::string& file) {
  std::string text;
  if (!read_text(env("FAKE_SIGNTOOL_RECORD"), text)) return 0;
  int n = 0;
  std::istringstream lines(text);
  std::string line;
  const std::string quoted = json_string(file);
  while (std::getline(lines, line)) {
    const bool relevant =
        line.starts_with("{\"args\": [\"timestamp\"") || line.starts_with("{\"args\": [\"sign\"");
    if (relevant && (line.find(", " + quoted + "]") != std::string::npos ||
                     line.find(", " + quoted + ", ") != std::string::npos)) {
      ++n;
    }
  }
  return n;
}

bool append(const std::string& file, const char* marker) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << marker;
  return static_cast<bool>(out);
}

bool file_has(const std::string& file, const char* marker) {
  std::string text;
  return read_text(file, text) && text.find(marker) != std::string::npos;
}

// The failing time stamp of attempt `attempt` (counted from 1), per the file's "ts:N" outcome.
bool timestamp_fails(const std::string& file, int attempt) {
  const std::string o = outcome(file);
  return o.starts_with("ts:") && attempt <= std::atoi(o.c_str() + 3);
}

int sign(const std::vector<std::string>& args) {
  // Options that take a value; everything after them that is not an option is a file.
  std::string metadata;
  std::vector<std::string> files;
  bool timestamp = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "/fd" || a == "/tr" || a == "/td" || a == "/d" || a == "/dlib" || a == "/dmdf") {
      if (a == "/dmdf" && i + 1 < args.size()) metadata = args[i + 1];
      if (a == "/tr") timestamp = true;
      ++i;
    } else if (a != "/v") {
      files.push_back(a);
    }
  }
  record(args, &metadata);
  for (const auto& f : files) {
    if (name_contains(f, env("FAKE_SIGNTOOL_FAIL_SIGN"))) return 17;
  }
  std::cout << "The following certificate was selected:\n    Issued to: Kelmora Test\n" << std::flush;
  if (!env("FAKE_SIGNTOOL_NOCERT").empty()) {
    std::cerr << "SignTool Error: No certificates were found that met all the given criteria.\n";
    return 1;
  }
  int signed_count = 0;
  int warnings = 0;
  int errors = 0;
  for (const auto& f : files) {
    std::string o = outcome(f);
    std::string named = f;
    if (const auto at = o.find('@'); at != std::string::npos) {
      if (o.substr(at) == "@short") named = "C:\\PROGRA~1\\" + std::filesystem::path(f).filename().string();
      if (o.substr(at) == "@upper") {
        for (auto& c : named) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      o.resize(at);
    }
    std::cout << "Done Adding Additional Store\n";
    const auto fail = [&](std::initializer_list<const char*> lines) {
      for (const char* line : lines) std::cerr << line << "\n";
      std::cerr << "SignTool Error: An error occurred while attempting to sign: " << named << "\n";
      ++errors;
    };
    if (o == "denied") {
      std::cout << "Submitting digest for signing...\n";
      // What a careless client library might print: a token inside an error line.
      std::cerr << "Azure.RequestFailedException: Service request failed. Authorization: Bearer "
                   "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ4In0.c2lnbmF0dXJl client_secret=hunter2\n"
                << "Azure.RequestFailedException: Storage request failed. AccountKey=c3RvcmFnZWtleQ==; "
                   "Authorization: SharedKey kelmora:c2hhcmVka2V5 "
                   "key=plainkey42\n"
                << "Status: 403 (Forbidden)\n";
      fail({"SignTool Error: An unexpected internal error has occurred.",
            "Error information: \"Error: SignerSign() failed.\" (-2147467259/0x80004005)"});
      continue;
    }
    if (o == "format") {
      fail({"SignTool Error: SignedCode::Sign returned error: 0x800B0003",
            "\tThe form specified for the subject is not one supported or known by the specified trust "
            "provider."});
      continue;
    }
    if (o == "inuse" || o == "folder") {
      fail({"SignTool Error: The process cannot access the file because it is being used by another process.",
            "Error information: \"CreateFile\" (-2147024864/0x80070020)"});
      if (o == "folder") {
        std::filesystem::remove(f);
        std::filesystem::create_directory(f);
      }
      continue;
    }
    if (!append(f, SIGNED_MARKER)) return 18;
    if (timestamp && timestamp_fails(f, 1)) {
      fail({TIMESTAMP_ERROR});
      continue;
    }
    if (timestamp) append(f, TIMESTAMP_MARKER);
    if (o == "warn") {
      std::cerr << "SignTool Warning: The signing certificate expires within 3 days.\n";
      ++warnings;
    }
    std::cout << "Successfully signed: " << f << "\n";
    ++signed_count;
  }
  std::cout << "\nNumber of files successfully Signed: " << signed_count
            << "\nNumber of warnings: " << warnings << "\nNumber of errors: " << errors << "\n";
  return errors > 0 ? 1 : warnings > 0 ? 2 : 0;
}

int timestamp(const std::vector<std::string>& args) {
  const int attempt = args.empty() ? 1 : timestamp_attempts(args.back()) + 1;
  record(args, nullptr);
  const std::string& file = args.back();
  if (!file_has(file, SIGNED_MARKER)) {
    std::cerr << "SignTool Error: No signature found.\nSignTool Error: An error occurred while attempting to "
                 "timestamp: "
              << file << "\n";
    return 1;
  }
  if (timestamp_fails(file, attempt)) {
    std::cerr << TIMESTAMP_ERROR
              << "\nSignTool Error: An error occurred while attempting to timestamp: " << file
              << "\n\nNumber of errors: 1\n";
    return 1;
  }
  append(file, TIMESTAMP_MARKER);
  std::cout << "Successfully timestamped: " << file << "\n\nNumber of files successfully timestamped: 1\n";
  return 0;
}

int verify(const std::vector<std::string>& args) {
  record(args, nullptr);
  const std::string pause = env("FAKE_SIGNTOOL_PAUSE");
  if (!pause.empty()) {
    std::ofstream(pause + ".reached") << "";
    for (int i = 0; i < 6000 && std::filesystem::exists(pause); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const std::string& file = args.back();
  std::cout << "Verifying: " << file << "\n";
  if (!file_has(file, SIGNED_MARKER)) {
    std::cerr << "SignTool Error: No signature found.\n\nNumber of errors: 1\n";
    return 1;
  }
  if (name_contains(file, env("FAKE_SIGNTOOL_FAIL_VERIFY"))) {
    std::cerr
        << "SignTool Error: A certificate chain processed, but terminated in a root certificate which is "
           "not trusted by the trust provider.\nError information: \"WinVerifyTrust\" "
           "(-2146762487/0x800b0109)\n\nNumber of errors: 1\n";
    return 1;
  }
  bool verbose = false;
  for (const auto& a : args) verbose = verbose || a == "/v";
  if (verbose) {
    std::cout << (file_has(file, TIMESTAMP_MARKER)
                      ? "The signature is timestamped: Fri Dec 18 04:00:00 2026\n"
                      : "File is not timestamped.\n");
  }
  std::cout << "Successfully verified: " << file << "\n\nNumber of files successfully Verified: 1\n";
  if (outcome(file) == "vanish") {
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "sign") return sign(args);
  if (args.size() >= 2 && args[0] == "timestamp") return timestamp(args);
  if (args.size() >= 2 && args[0] == "verify") return verify(args);
  record(args, nullptr);
  return 0;
}
