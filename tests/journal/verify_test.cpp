// Looking files up by their SHA-256: the digest index and the answer as text and JSON.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cctype>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <stop_token>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "journal/digest_index.hpp"
#include "journal/verify_report.hpp"
#include "support/matchers.hpp"
#include "support/record_builder.hpp"
#include "support/test_support.hpp"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string ABC = crypto::sha256_hex("abc");
const std::string EMPTY = crypto::sha256_hex("");

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

JournalRecord entry(std::string_view id, std::string_view sha,
                    std::string_view stamp = "2026-08-02T14:05:09+02:00",
                    RecordOrigin origin = RecordOrigin::Manual) {
  return testing::RecordBuilder(origin)
      .set(Field::RecordId, id)
      .set(Field::TimestampLocal, stamp)
      .set(Field::Program, "Kelmora")
      .set(Field::CaptureMode, "Lokaler Wrapper")
      .set(Field::Status, "Valid")
      .set(Field::Source, "manual-signature-log.csv")
      .set(Field::FileSha256, sha);
}

TEST(DigestIndex, MatchesIgnoringCaseAndSurroundingBlanksInJournalOrder) {
  const RecordList records = {
      entry("a", upper(ABC)),  // upper case, as SignTool logs write it
      entry("b", EMPTY),
      entry("c", " \t" + ABC + "\u00a0 "),                   // blanks, tab and a no-break space around it
      entry("d", ""),                                        // no digest recorded
      entry("e", ABC.substr(1)),                             // 63 digits
      entry("f", ABC + "0"),                                 // 65 digits
      entry("g", "g" + ABC.substr(1)),                       // not hexadecimal
      entry("h", ABC.substr(0, 32) + " " + ABC.substr(32)),  // a blank inside
      entry("i", ABC),
  };
  const DigestIndex index(records);
  EXPECT_EQ(index.size(), 4u);
  EXPECT_EQ(index.find(ABC), (std::vector<std::uint32_t>{0, 2, 8}));
  EXPECT_EQ(index.find("  " + upper(ABC) + "\n"), (std::vector<std::uint32_t>{0, 2, 8}));
  EXPECT_EQ(index.find(EMPTY), (std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(index.find(crypto::sha256_hex("abd")).empty());
  EXPECT_TRUE(index.find("").empty());
  EXPECT_TRUE(index.find("not a digest").empty());
  EXPECT_TRUE(DigestIndex(RecordList{}).find(ABC).empty());
}

TEST(DigestIndex, NeighbouringDigestsStayApart) {
  // Digests that differ only in the last or the first byte: a lookup must not run into its neighbours.
  RecordList records;
  std::vector<std::string> digests;
  for (int i = 0; i < 3; ++i) {
    std::string d(64, '0');
    d[63] = static_cast<char>('1' + i);
    digests.push_back(d);
    std::string e = d;
    e[0] = 'f';
    digests.push_back(e);
  }
  for (std::size_t i = digests.size(); i-- > 0;) records.push_back(entry(std::to_string(i), digests[i]));
  const DigestIndex index(records);
  for (std::size_t i = 0; i < digests.size(); ++i)
    EXPECT_EQ(index.find(digests[i]),
              (std::vector<std::uint32_t>{static_cast<std::uint32_t>(digests.size() - 1 - i)}))
        << digests[i];
}

// Hundreds of entries share each digest, as a rebuilt binary's entries do after many signings: the
// sort that builds the index must keep the journal order among them. (Up to 16 entries the sort
// orders by insertion, which keeps equal entries in order by itself.)
TEST(DigestIndex, ManyEntriesOfOneDigestComeInJournalOrder) {
  const std::string digests[] = {ABC, EMPTY, crypto::sha256_hex("abd")};
  RecordList records;
  std::vector<std::uint32_t> expected[3];
  for (std::uint32_t i = 0; i < 600; ++i) {
    const std::size_t which = (i * 7 + i / 5) % 3;
    records.push_back(entry(std::to_string(i), i % 2 ? upper(digests[which]) : digests[which]));
    expected[which].push_back(i);
  }
  const DigestIndex index(records);
  for (std::size_t d = 0; d < 3; ++d) EXPECT_EQ(index.find(digests[d]), expected[d]) << digests[d];
}

class VerifyReport : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_bytes(dir / "signed.exe", "abc");
    testing::write_bytes(dir / "unsigned.exe", "abcd");
    records = {entry("new", upper(ABC), "2026-08-03T10:00:00+02:00"), entry("other", EMPTY),
               entry("old", ABC, "2026-07-01T08:00:00+02:00", RecordOrigin::Automatic)};
    index = DigestIndex(records);
  }
  std::vector<FileVerification> verify(std::initializer_list<fs::path> files) {
    std::vector<FileVerification> out;
    for (const auto& f : files) out.push_back(verify_file(f, index));
    return out;
  }
  TempDir dir;
  RecordList records;
  DigestIndex index;
};

TEST_F(VerifyReport, TextHasOneBlockPerFile) {
  const auto results = verify({dir / "signed.exe", dir / "unsigned.exe", dir / "missing.exe"});
  EXPECT_EQ(verification_exit_status(results), 1);
  EXPECT_EQ(verification_exit_status({results[0]}), 0);
  EXPECT_EQ(verification_exit_status({results[2]}), 1);
  const std::string missing_error = results[2].error;
  EXPECT_THAT(missing_error, HasSubstr("missing.exe"));
  EXPECT_EQ(
      verification_text(results, records, "\r\n"),
      "Datei: " + (dir / "signed.exe").string() + "\r\n" + "SHA-256: " + ABC +
          "\r\n"
          "Gefunden: 2 Einträge\r\n"
          "  2026-08-03T10:00:00+02:00 | Kelmora | Lokaler Wrapper | Valid | manual-signature-log.csv\r\n"
          "  2026-07-01T08:00:00+02:00 | Kelmora | Lokaler Wrapper | Valid | manual-signature-log.csv\r\n"
          "\r\n"
          "Datei: " +
          (dir / "unsigned.exe").string() + "\r\n" + "SHA-256: " + crypto::sha256_hex("abcd") + "\r\n" +
          "Nicht gefunden: kein Eintrag im Journal\r\n"
          "\r\n"
          "Datei: " +
          (dir / "missing.exe").string() + "\r\n" + "Nicht lesbar: " + missing_error);
  EXPECT_EQ(verification_outcome(verify({dir / "signed.exe"})[0]), "Gefunden: 2 Einträge");
  records.pop_back();
  index = DigestIndex(records);
  EXPECT_EQ(verification_outcome(verify({dir / "signed.exe"})[0]), "Gefunden: 1 Eintrag");
}

// Hashing looks at its stop between pieces of the file: once a stop is asked for, it ends with
// Cancelled (no answer, and no error of the file).
TEST_F(VerifyReport, AStopAskedForEndsHashingWithCancelled) {
  std::stop_source stop;
  EXPECT_EQ(verify_file(dir / "signed.exe", index, stop.get_token()).digest, ABC);
  stop.request_stop();
  EXPECT_THROW(verify_file(dir / "signed.exe", index, stop.get_token()), Cancelled);
}

#ifdef __linux__
// Only regular files are hashed: a link, a pipe (which would wait for a writer) or a device (which
// never ends) is an error of that file, at once.
TEST_F(VerifyReport, OnlyRegularFilesAreHashed) {
  fs::create_symlink(dir / "signed.exe", dir / "link.exe");
  ASSERT_EQ(::mkfifo((dir / "pipe.exe").c_str(), 0600), 0);
  const std::string not_regular = "keine gewöhnliche Datei (Gerät, Pipe oder Socket); sie wird nicht gelesen";
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {dir / "link.exe", "eine Verknüpfung wird nicht gelesen, nur eine gewöhnliche Datei"},
      {dir / "pipe.exe", not_regular},
      {"/dev/zero", not_regular},
  };
  for (const auto& [file, why] : cases) {
    const FileVerification result = verify({file})[0];
    EXPECT_EQ(result.error, "'" + file.string() + "': " + why);
    EXPECT_EQ(result.digest, "");
    EXPECT_FALSE(result.found());
  }
}
#endif

TEST_F(VerifyReport, JsonCarriesWholeEntriesInTheirOwnKeyOrder) {
  const auto results = verify({dir / "signed.exe", dir.path()});
  const std::string text = verification_json(results, records);
  const auto doc = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[0]["file"], (dir / "signed.exe").string());
  EXPECT_EQ(doc[0]["digest"], ABC);
  EXPECT_FALSE(doc[0].contains("error"));
  ASSERT_EQ(doc[0]["entries"].size(), 2u);
  EXPECT_EQ(doc[0]["entries"][0]["RecordId"], "new");
  EXPECT_EQ(doc[0]["entries"][0]["FileSha256"], upper(ABC));        // as the journal holds it
  EXPECT_EQ(doc[0]["entries"][0].begin().key(), "RecordId");        // manual entries list RecordId first
  EXPECT_EQ(doc[0]["entries"][1].begin().key(), "TimestampLocal");  // automatic ones last
  EXPECT_EQ(doc[0]["entries"][1].size(), 16u);
  EXPECT_EQ(doc[1]["digest"], nullptr);
  EXPECT_THAT(doc[1]["error"].get<std::string>(), HasSubstr(dir.path().filename().string()));
  EXPECT_EQ(doc[1]["entries"], nlohmann::ordered_json::array());
  EXPECT_THAT(text, StartsWith("[\n  {\n    \"file\": "));
  EXPECT_EQ(verification_json(results, records, "\r\n").find('\n'), text.find('\n') + 1);
  EXPECT_EQ(verification_json({}, records), "[]");
}

}  // namespace
}  // namespace kelmora
