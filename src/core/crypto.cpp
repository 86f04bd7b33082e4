/*
 * Wraps OpenSSL's SHA-256 and random generator and turns raw bytes into hex or Base64 text. The
 * one-shot hash functions run through the incremental Sha256 class: construct it, feed it with
 * update(), then read digest(), which leaves the running hash open for more data. An OpenSSL
 * failure is thrown as an Error with a German message, so a half-finished digest is not returned.
 */
#include "core/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

#include "core/error.hpp"
#include "core/files.hpp"

namespace kelmora::crypto {

namespace {
[[noreturn]] void hash_failed() { throw Error("SHA-256 konnte nicht berechnet werden."); }
}  // namespace

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) hash_failed();
}

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) hash_failed();
}

Sha256Digest Sha256::digest() const {
  // Finishing consumes a context, so a copy is finished and the original can go on.
  std::unique_ptr<EVP_MD_CTX, Free> copy(EVP_MD_CTX_new());
  Sha256Digest out{};
  unsigned int len = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1 ||
      EVP_DigestFinal_ex(copy.get(), out.data(), &len) != 1 || len != out.size())
    hash_failed();
  return out;
}

Sha256Digest sha256(std::string_view data) {
  Sha256 hash;
  hash.update(data);
  return hash.digest();
}

std::string sha256_hex(std::string_view data) {
  const auto digest = sha256(data);
  return to_hex(digest.data(), digest.size());
}

std::string sha256_file_hex(const std::filesystem::path& path) {
  Sha256 hash;
  // Where the chunks are split does not change the digest; only their order matters.
  files::read_chunks(path, [&](std::string_view chunk) { hash.update(chunk); });
  const auto digest = hash.digest();
  return to_hex(digest.data(), digest.size());
}

void random_bytes(std::uint8_t* out, std::size_t count) {
  while (count > 0) {
    // RAND_bytes takes its length as an int, so larger requests go out in pieces of at most
    // INT_MAX.
    const int chunk = count > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
    if (RAND_bytes(out, chunk) != 1) {
      throw Error("Der Zufallszahlengenerator des Systems ist nicht verfügbar.");
    }
    out += chunk;
    count -= static_cast<std::size_t>(chunk);
  }
}

std::string to_hex(const std::uint8_t* data, std::size_t count) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(count * 2, '0');
  for (std::size_t i = 0; i < count; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0x0F];
  }
  return out;
}

std::string base64_encode(std::string_view data) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of three bytes gives four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) {
    // Without the step through unsigned char, bytes from 0x80 on could be sign-extended and spill
    // into their neighbours' bits.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k]));
  };
  for (; i + 3 <= data.size(); i += 3) {
    // "Man" is 0x4D616E, read as the six-bit values 19, 22, 5 and 46, giving "TWFu".
    const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(alphabet[(v >> 18) & 0x3F]);
    out.push_back(alphabet[(v >> 12) & 0x3F]);
    out.push_back(alphabet[(v >> 6) & 0x3F]);
    out.push_back(alphabet[v & 0x3F]);
  }
  const std::size_t rest = data.size() - i;
  // One byte left fills two characters, the second padded with four zero bits: "M" becomes "TQ==".
  if (rest == 1) {
    const std::uint32_t v = byte(i) << 16;
    out.push_back(alphabet[(v >> 18) & 0x3F]);
    out.push_back(alphabet[(v >> 12) & 0x3F]);
    out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out.push_back(alphabet[(v >> 18) & 0x3F]);
    out.push_back(alphabet[(v >> 12) & 0x3F]);
    out.push_back(alphabet[(v >> 6) & 0x3F]);
    out.push_back('=');
  }
  return out;
}

}  // namespace kelmora::crypto
