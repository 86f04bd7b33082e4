// The Authenticode reader over hostile bytes: executables (certificate table, WIN_CERTIFICATE entries,
// PKCS#7 inside) and PowerShell signature blocks. The first byte picks the format by name; whatever
// the rest holds, the reader must answer with a report (damage at worst), never read outside the
// input, and its texts must be writable.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/json_writer.hpp"
#include "signature/authenticode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  kelmora::signature::ExamineOptions options;
  options.now = 1'800'000'000;
  options.file_sha256 = (data[0] & 2) != 0;
  const auto report = kelmora::signature::examine_bytes(bytes, (data[0] & 1) ? "a.ps1" : "a.exe", options);
  (void)kelmora::signature::signature_lines_de(report);
  (void)kelmora::json::write(kelmora::signature::signature_json(report));
  return 0;
}
