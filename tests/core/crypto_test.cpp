#include <gtest/gtest.h>

#include <set>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "support/matchers.hpp"
#include "support/test_support.hpp"

namespace kelmora::crypto {
namespace {

TEST(Crypto, Sha256KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Entry identities hash UTF-8 parts joined by U+001F, including empty parts.
  const std::string parts =
      "auto\x1f"
      "2026-06-15T12:00:00+02:00\x1f"
      "E:\\codex\\signing\\dist\\Tool.exe\x1f\x1f"
      "4711";
  EXPECT_EQ(sha256_hex(parts).substr(0, 24), "9df24ec012a7bf8ad2a02882");
  const auto raw = sha256("abc");
  EXPECT_EQ(to_hex(raw.data(), raw.size()), sha256_hex("abc"));
}

TEST(Crypto, Sha256InPiecesGivesThePrefixAndTheWholeInOnePass) {
  Sha256 hash;
  EXPECT_EQ(hash.digest(), sha256(""));
  hash.update("ab");
  hash.update("c");
  EXPECT_EQ(hash.digest(), sha256("abc"));
  EXPECT_EQ(hash.digest(), sha256("abc"));  // taking the digest does not disturb the hash
  hash.update(std::string(1000, 'x'));
  EXPECT_EQ(hash.digest(), sha256("abc" + std::string(1000, 'x')));
}

TEST(Crypto, FileDigestReadsFilesLargerThanTheReadBufferAndNamesUnreadableOnes) {
  testing::TempDir dir;
  // 1 MiB pieces are read: 2.5 MiB crosses two piece boundaries, and a zero-length file is valid.
  std::string big(5 * 512 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 31) >> 3);
  testing::write_bytes(dir / "big.bin", big);
  testing::write_bytes(dir / "empty.bin", "");
  EXPECT_EQ(sha256_file_hex(dir / "big.bin"), sha256_hex(big));
  EXPECT_EQ(sha256_file_hex(dir / "empty.bin"), sha256_hex(""));
  for (const auto& path : {dir / "missing.bin", dir.path()}) {
    EXPECT_THAT([&] { sha256_file_hex(path); }, ThrowsMessage<FileError>(HasSubstr(path.filename().string())))
        << path;
  }
}

TEST(Crypto, HexIsLowerCaseTwoDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(to_hex(bytes, 4), "000fa0ff");
  EXPECT_EQ(to_hex(bytes, 0), "");
}

TEST(Crypto, Base64StandardAlphabetWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xfe", "+//+"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out) << in;
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty.push_back(static_cast<char>(i));
  // 80 characters and no line break, unlike MIME encoders.
  EXPECT_EQ(base64_encode(sixty),
            "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7");
}

TEST(Crypto, RandomBytesFillTheWholeBuffer) {
  // 64 draws of 32 bytes: every draw differs and every byte position takes several values. A buffer
  // left partly unfilled (zeros) fails the second check with certainty.
  std::set<std::string> draws;
  std::vector<std::set<std::uint8_t>> seen(32);
  for (int i = 0; i < 64; ++i) {
    std::uint8_t buf[32] = {};
    random_bytes(buf, sizeof buf);
    draws.insert(std::string(reinterpret_cast<char*>(buf), sizeof buf));
    for (int k = 0; k < 32; ++k) seen[k].insert(buf[k]);
  }
  EXPECT_EQ(draws.size(), 64u);
  for (int k = 0; k < 32; ++k) EXPECT_GT(seen[k].size(), 8u) << "byte " << k;
  random_bytes(nullptr, 0);  // nothing to fill is fine
}

}  // namespace
}  // namespace kelmora::crypto
