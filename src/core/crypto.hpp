#pragma once
// Hashing and randomness on OpenSSL libcrypto.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kelmora::crypto {

std::array<std::uint8_t, 32> sha256(std::string_view data);
// Lower-case hexadecimal SHA-256 (64 digits).
std::string sha256_hex(std::string_view data);

// SHA-256 over data handed over in pieces; the digest equals sha256() of the pieces joined.
// finish() ends the stream: a further update() or finish() throws kelmora::Error.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view data);
  std::array<std::uint8_t, 32> finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// Lower-case hexadecimal SHA-256 of a file's content, read in pieces (constant memory, any size).
// Throws FileError naming the file when it cannot be opened or read, or is a folder.
std::string sha256_file_hex(const std::filesystem::path& path);

// Fills the buffer from the system's cryptographic random source; throws kelmora::Error on failure.
void random_bytes(std::uint8_t* out, std::size_t count);

std::string to_hex(const std::uint8_t* data, std::size_t count);
std::string base64_encode(std::string_view data);

}  // namespace kelmora::crypto
