#pragma once
// Hashing and randomness on OpenSSL libcrypto.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelmora::crypto {

std::array<std::uint8_t, 32> sha256(std::string_view data);
// Lower-case hexadecimal SHA-256 (64 digits).
std::string sha256_hex(std::string_view data);
// Fills the buffer from the system's cryptographic random source; throws kelmora::Error on failure.
void random_bytes(std::uint8_t* out, std::size_t count);

std::string to_hex(const std::uint8_t* data, std::size_t count);
std::string base64_encode(std::string_view data);

}  // namespace kelmora::crypto
