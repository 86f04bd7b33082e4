// A stand-in for signtool.exe, driven by environment variables, for running the wrapper script in
// tests and benchmarks:
//   FAKE_SIGNTOOL_RECORD       file to which every call appends one JSON line:
//                              {"args": [...], "metadata": "<text of the /dmdf file>"} ("metadata" on
//                              sign calls only; null when that file could not be read)
//   FAKE_SIGNTOOL_FAIL_SIGN    a sign call naming a file whose name contains this text exits 17
//                              without changing any file
//   FAKE_SIGNTOOL_FAIL_VERIFY  verifying a file whose name contains this text exits 23
//   FAKE_SIGNTOOL_PAUSE        path of a marker file: a verify call creates "<path>.reached" and
//                              then waits while <path> exists (so that a test can stop the caller)
// A successful sign call appends SIGNED_MARKER to every file it is given, so the file's SHA-256
// changes. Any other first argument than sign or verify exits 0.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* SIGNED_MARKER = "\n-- signed by fake signtool --\n";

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

int sign(const std::vector<std::string>& args) {
  // Options that take a value; everything after them that is not an option is a file.
  std::string metadata;
  std::vector<std::string> files;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "/fd" || a == "/tr" || a == "/td" || a == "/d" || a == "/dlib" || a == "/dmdf") {
      if (a == "/dmdf" && i + 1 < args.size()) metadata = args[i + 1];
      ++i;
    } else if (a != "/v") {
      files.push_back(a);
    }
  }
  record(args, &metadata);
  for (const auto& f : files) {
    if (name_contains(f, env("FAKE_SIGNTOOL_FAIL_SIGN"))) return 17;
  }
  for (const auto& f : files) {
    std::ofstream out(f, std::ios::binary | std::ios::app);
    out << SIGNED_MARKER;
    if (!out) return 18;
  }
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
  if (args.size() >= 3 && name_contains(args.back(), env("FAKE_SIGNTOOL_FAIL_VERIFY"))) return 23;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "sign") return sign(args);
  if (!args.empty() && args[0] == "verify") return verify(args);
  record(args, nullptr);
  return 0;
}
