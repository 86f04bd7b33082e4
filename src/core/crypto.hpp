#pragma once
// Hashing and randomness on OpenSSL libcrypto.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace kelmora::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 over data handed in pieces. digest() may be taken at any point and hashing continues after
// it, so one pass over a text yields the digest of a prefix and of the whole. Throws kelmora::Error
// when the library fails.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view data);
  // The digest of everything handed in so far.
  Sha256Digest digest() const;

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

Sha256Digest sha256(std::string_view data);
// Lower-case hexadecimal SHA-256 (64 digits).
std::string sha256_hex(std::string_view data);

// Lower-case hexadecimal SHA-256 of a file's content, read in pieces (constant memory, any size).
// Throws FileError naming the file when it cannot be opened or read, or is a folder.
std::string sha256_file_hex(const std::filesystem::path& path);

// Fills the buffer from the system's cryptographic random source; throws kelmora::Error on failure.
void random_bytes(std::uint8_t* out, std::size_t count);

std::string to_hex(const std::uint8_t* data, std::size_t count);
std::string base64_encode(std::string_view data);

}  // namespace kelmora::crypto
