// The Authenticode reader against files signed by osslsigncode (tests/signature/make_fixtures.sh makes
// them at test time) and against osslsigncode's own verdict on the same files; hostile variants of a
// signed program; the release check and the journal tool's two commands on those files.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/timestamp.hpp"
#include "journal/digest_index.hpp"
#include "signature/authenticode.hpp"
#include "support/matchers.hpp"
#include "support/test_support.hpp"
#include "tools/release_check.hpp"
#include "tools/run_program.hpp"

namespace kelmora::testing {
namespace {

using signature::Chain;
using signature::ExamineOptions;
using signature::Format;
using signature::SignatureReport;
using ::testing::Contains;
using ::testing::MatchesRegex;

// The fixtures, made once for the whole program.
class Fixtures {
 public:
  // The static local runs the constructor, and with it the script, at the first call in the
  // process, and its destructor clears the folder away at exit. Later calls only hand back the
  // same path.
  static const fs::path& folder() {
    static Fixtures f;
    return f.folder_;
  }
  // The call to folder() comes first because the constructor is what fills problem_. Read before
  // that, the string would be empty and look like success.
  static const std::string& problem() {
    folder();
    return problem_;
  }

 private:
  Fixtures() {
    // An unset variable and an empty one count the same: both fall back to the system's temporary
    // folder.
    const char* scratch = std::getenv("KELMORA_TEST_SCRATCH");
    // CTest runs each test in a process of its own, two at a time: each makes its own fixtures.
    folder_ = fs::path(scratch && *scratch ? scratch : fs::temp_directory_path().string()) /
              ("signature-fixtures-" + std::to_string(::getpid()));
    const std::string script = std::string(KELMORA_SOURCE_DIR_PATH) + "/tests/signature/make_fixtures.sh";
    // The log sits beside the folder, not in it: the shell opens the redirection before the script
    // runs, when the folder may not exist yet. The single quotes keep paths with spaces in one
    // piece.
    const std::string command =
        "bash '" + script + "' '" + folder_.string() + "' >'" + folder_.string() + ".log' 2>&1";
    const int status = std::system(command.c_str());
    if (status != 0) {
      // std::system gives a wait status, not an exit code, so WIFEXITED has to hold before
      // WEXITSTATUS means anything. Exit code 77 stands for a missing tool; another non-zero code,
      // or death by a signal, is a real failure.
      problem_ = WIFEXITED(status) && WEXITSTATUS(status) == 77
                     ? "a fixture tool is missing (see " + folder_.string() + ".log)"
                     : "making the fixtures failed (see " + folder_.string() + ".log)";
      skip_only_ = WIFEXITED(status) && WEXITSTATUS(status) == 77;
    }
  }
  // The error_code overloads keep a failed removal from throwing. This destructor runs while the
  // program exits, where an exception would end it with std::terminate.
  ~Fixtures() {
    std::error_code ec;
    fs::remove_all(folder_, ec);
    fs::remove(folder_.string() + ".log", ec);
  }
  fs::path folder_;
  static inline std::string problem_;
  // Kept apart from problem_ because a missing tool sets both, while a failed script sets problem_
  // alone. That difference decides between skipping a test and failing it.
  static inline bool skip_only_ = false;

 public:
  static bool tool_missing() {
    folder();
    return skip_only_;
  }
};

// This has to be a macro: GTEST_SKIP and ASSERT_EQ return from the function they stand in, so
// inside a helper they would leave the helper and let the test run on. The skip is asked first
// because a missing tool also fills problem(), and the assertion would turn it into a failure.
#define REQUIRE_FIXTURES()                                                  \
  do {                                                                      \
    if (Fixtures::tool_missing()) GTEST_SKIP() << Fixtures::problem();      \
    ASSERT_EQ(Fixtures::problem(), "") << "the fixtures could not be made"; \
  } while (false)

// Joins the path without checking that the file exists; the test for a missing file relies on that
// with "nope.exe".
fs::path fixture(const std::string& name) { return Fixtures::folder() / name; }

// Gives the options most tests start from: one CA file and the present time as the moment of
// checking. Tests that need another time, a stop function or the whole file's digest change the
// returned copy.
ExamineOptions with_ca(const std::string& ca = "ca.pem") {
  ExamineOptions o;
  o.ca_file = fixture(ca);
  o.now = timeutil::current_time();
  return o;
}

struct OsslVerdict {
  bool ok = false;
  std::string signed_digest, computed_digest;  // lower case; empty when osslsigncode printed none
};

// Changes only ASCII letters and so does not depend on the locale. It brings osslsigncode's
// digests into the lower case the comparison expects.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// osslsigncode's answer on the same file, with the same CA for the signature and the time stamp.
OsslVerdict osslsigncode_verify(const std::string& name) {
  // Standard error is merged into the output, so the digest lines are found whichever stream they
  // are printed to.
  const std::string command = "osslsigncode verify -CAfile '" + fixture("ca.pem").string() +
                              "' -TSA-CAfile '" + fixture("ca.pem").string() + "' -in '" +
                              fixture(name).string() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  OsslVerdict v;
  // Without a pipe the verdict stays at its defaults: not accepted, no digests. Rows that expect
  // acceptance then fail instead of passing unnoticed.
  if (pipe == nullptr) return v;
  std::string out;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // The output is read to its end before pclose, so the child is not cut off while still writing.
  // pclose gives a wait status, decoded here as for std::system.
  const int status = pclose(pipe);
  v.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // Finds the first place the label occurs, goes past the next colon and the spaces after it, and
  // takes the run of hex digits. A line such as "Current message digest : 0AF3" gives "0af3". A
  // label that is not there gives an empty string, which the caller takes as no digest printed.
  const auto value_after = [&](const std::string& label) {
    const std::size_t at = out.find(label);
    if (at == std::string::npos) return std::string();
    std::size_t from = out.find(':', at) + 1;
    while (from < out.size() && out[from] == ' ') ++from;
    std::size_t to = from;
    while (to < out.size() && std::isxdigit(static_cast<unsigned char>(out[to]))) ++to;
    return lower(out.substr(from, to - from));
  };
  v.signed_digest = value_after("Current message digest");
  v.computed_digest = value_after("Calculated message digest");
  return v;
}

// One row per fixture: what Kelmora must answer, and whether osslsigncode accepts the file.
struct Case {
  // The rows below fill these fields by position, so a new field belongs at the end with a
  // default, as nested has, or every row must change.
  const char* file;
  Format format;
  bool present;
  bool damaged;
  // Three answers: true and false come from a comparison that was made, nullopt means none was
  // made, as for unsigned or damaged files.
  std::optional<bool> digest_matches;
  const char* algorithm;
  // Tells whether a time stamp is present, not whether it is trusted: the row for
  // rogue-timestamp.exe has true here.
  bool timestamp;
  Chain chain;
  bool osslsigncode_accepts;
  std::size_t nested = 0;
};

// Digest and chain are judged apart. changed.exe keeps a trusted chain though its digest is wrong,
// and wrong-purpose.exe has the right digest but an untrusted chain; both are refused. Damage can
// also come with or without a signature found: truncated.exe has present false,
// spoiled-signature.exe has it true. renamed.bin and timestamped.dat are expected to be known as
// executables by their content, since their names do not say so.
const Case CASES[] = {
    {"unsigned.exe", Format::PortableExecutable, false, false, std::nullopt, "", false, Chain::NotChecked,
     false},
    {"renamed.bin", Format::PortableExecutable, false, false, std::nullopt, "", false, Chain::NotChecked,
     false},
    {"signed-sha256.exe", Format::PortableExecutable, true, false, true, "SHA-256", false, Chain::Trusted,
     true},
    {"signed-sha1.exe", Format::PortableExecutable, true, false, true, "SHA-1", false, Chain::Trusted, true},
    {"timestamped.exe", Format::PortableExecutable, true, false, true, "SHA-256", true, Chain::Trusted, true},
    {"timestamped.dat", Format::PortableExecutable, true, false, true, "SHA-256", true, Chain::Trusted, true},
    {"nested.exe", Format::PortableExecutable, true, false, true, "SHA-256", true, Chain::Trusted, true, 1},
    {"wrong-purpose.exe", Format::PortableExecutable, true, false, true, "SHA-256", true, Chain::Untrusted,
     false},
    {"changed.exe", Format::PortableExecutable, true, false, false, "SHA-256", true, Chain::Trusted, false},
    // osslsigncode, too, passes over a time stamp it cannot trust and checks the chain as of now.
    {"rogue-timestamp.exe", Format::PortableExecutable, true, false, true, "SHA-256", true, Chain::Trusted,
     true},
    {"truncated.exe", Format::PortableExecutable, false, true, std::nullopt, "", false, Chain::NotChecked,
     false},
    {"appended.exe", Format::PortableExecutable, false, true, std::nullopt, "", false, Chain::NotChecked,
     false},
    {"spoiled-signature.exe", Format::PortableExecutable, true, true, std::nullopt, "", false,
     Chain::NotChecked, false},
    {"signed.ps1", Format::PowerShell, true, false, true, "SHA-256", true, Chain::Trusted, true},
    {"signed-no-ts.psm1", Format::PowerShell, true, false, true, "SHA-256", false, Chain::Trusted, true},
    {"changed.ps1", Format::PowerShell, true, false, false, "SHA-256", true, Chain::Trusted, false},
    {"signed.ps1xml", Format::PowerShell, true, false, true, "SHA-256", true, Chain::Trusted, true},
    {"signed-no-ts.cdxml", Format::PowerShell, true, false, true, "SHA-256", false, Chain::Trusted, true},
    {"changed.psc1", Format::PowerShell, true, false, false, "SHA-256", true, Chain::Trusted, false},
    {"foreign-line.ps1xml", Format::PowerShell, true, true, std::nullopt, "", false, Chain::NotChecked,
     false},
};

TEST(Authenticode, AnswersAsOsslsigncodeDoesOnTheSameFiles) {
  REQUIRE_FIXTURES();
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.file);
    // examine_file reports trouble through the error field, so that is checked first; the fields
    // after it mean little if the file could not be read.
    const SignatureReport r = signature::examine_file(fixture(c.file), with_ca());
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.format, c.format);
    EXPECT_EQ(r.present, c.present);
    EXPECT_EQ(r.damaged(), c.damaged) << r.damage;
    EXPECT_EQ(r.digest_matches, c.digest_matches);
    EXPECT_EQ(r.digest_algorithm, c.algorithm);
    EXPECT_EQ(r.timestamp.has_value(), c.timestamp);
    EXPECT_EQ(r.chain, c.chain) << r.chain_detail;
    EXPECT_EQ(r.nested.size(), c.nested);

    const OsslVerdict ossl = osslsigncode_verify(c.file);
    // Acceptance needs all four conditions. digest_matches is an optional, and an empty one is not
    // equal to true, so a digest that was never compared counts as a refusal.
    const bool kelmora_accepts =
        r.present && !r.damaged() && r.digest_matches == true && r.chain == Chain::Trusted;
    // First osslsigncode is held to the table, then Kelmora to osslsigncode. If a different
    // release of the tool judges a file differently, the first check shows that the expectation
    // moved and not the reader.
    EXPECT_EQ(ossl.ok, c.osslsigncode_accepts);
    EXPECT_EQ(kelmora_accepts, ossl.ok);
    // Where both computed the digests, they are the same digests.
    if (!ossl.signed_digest.empty() && r.digest_matches) {
      // This also runs for files that were altered. For changed.exe the signed and the computed
      // digest differ from each other, yet each must equal the one osslsigncode printed.
      EXPECT_EQ(r.signed_digest, ossl.signed_digest);
      EXPECT_EQ(r.computed_digest, ossl.computed_digest);
    }
  }
}

TEST(Authenticode, NamesTheSignerTheTimeStampAndTheAuthority) {
  REQUIRE_FIXTURES();
  const SignatureReport r = signature::examine_file(fixture("nested.exe"), with_ca());
  ASSERT_TRUE(r.signer.has_value());
  EXPECT_EQ(r.signer->subject, "O=Prüfstelle Süd,CN=Kelmora Test Signer");
  EXPECT_EQ(r.signer->issuer, "CN=Kelmora Test CA");
  EXPECT_EQ(r.signer->serial, "4B454C");
  // MatchesRegex has to match the whole string, so a fraction of a second or an offset in place of
  // the Z would fail.
  EXPECT_THAT(r.signer->not_before, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  ASSERT_TRUE(r.timestamp.has_value());
  EXPECT_TRUE(r.timestamp->rfc3161);
  EXPECT_EQ(r.timestamp->authority, "CN=Kelmora Test TSA");
  // The fixtures are stamped during this same process, so the time must lie near the present. An
  // hour either way leaves room for a slow run.
  EXPECT_LE(std::llabs(r.timestamp->epoch - timeutil::current_time()), 3600);
  EXPECT_EQ(r.signed_within_validity, true);
  ASSERT_EQ(r.nested.size(), 1u);
  EXPECT_EQ(r.nested[0].digest_algorithm, "SHA-512");
  EXPECT_EQ(r.nested[0].signer, "O=Prüfstelle Süd,CN=Kelmora Test Signer");
  EXPECT_TRUE(r.nested[0].timestamp.has_value());

  const auto lines = signature::signature_lines_de(r);
  // The certificate's dates and the stamps' times change with each making of the fixtures, so they
  // are taken from the report itself. The other text is fixed, and comparing whole vectors also
  // pins the order and the number of lines.
  const std::vector<std::string> expected = {
      "Signatur: vorhanden",
      "Prüfsumme (SHA-256): stimmt überein",
      "Signiert von: O=Prüfstelle Süd,CN=Kelmora Test Signer",
      "Aussteller: CN=Kelmora Test CA",
      "Seriennummer: 4B454C",
      "Gültig: " + r.signer->not_before + " bis " + r.signer->not_after,
      "Zeitstempel: " + r.timestamp->time + " von CN=Kelmora Test TSA",
      "Signaturzeit in der Gültigkeit: ja",
      "Vertrauenskette: vertrauenswürdig",
      "Weitere Signatur: SHA-512, O=Prüfstelle Süd,CN=Kelmora Test Signer, Zeitstempel " +
          r.nested[0].timestamp->time,
  };
  EXPECT_EQ(lines, expected);

  // The JSON uses its own fixed words, such as "trusted" and "pe", where the text lines are
  // German. Scripts that read it depend on these words and key names.
  const json::Value v = signature::signature_json(r);
  EXPECT_EQ(v["present"], true);
  EXPECT_EQ(v["digest_matches"], true);
  EXPECT_EQ(v["digest_algorithm"], "SHA-256");
  EXPECT_EQ(v["serial"], "4B454C");
  EXPECT_EQ(v["timestamp"]["authority"], "CN=Kelmora Test TSA");
  EXPECT_EQ(v["chain"], "trusted");
  EXPECT_EQ(v["format"], "pe");
}

TEST(Authenticode, TheChainIsCheckedAtTheTimeStampsTimeAndOnlyAgainstTheRootsGiven) {
  REQUIRE_FIXTURES();
  // Two years on the certificate has expired: only the time-stamped signature still holds.
  ExamineOptions later = with_ca();
  // 2 * 366 days are 732, one more than the longest two calendar years, so the moment lies past
  // two years whatever leap day falls in between.
  later.now = timeutil::current_time() + 2 * 366 * 86400;
  EXPECT_EQ(signature::examine_file(fixture("timestamped.exe"), later).chain, Chain::Trusted);
  // With no time stamp the chain is judged at later.now, when the certificate is no longer valid.
  // The stamped file above passes at the same moment because its chain is judged at the stamp's
  // time.
  const SignatureReport expired = signature::examine_file(fixture("signed-sha256.exe"), later);
  EXPECT_EQ(expired.chain, Chain::Untrusted);
  EXPECT_THAT(expired.chain_detail, HasSubstr("expired"));

  // A time stamp from an authority outside the roots moves nothing back.
  const SignatureReport rogue = signature::examine_file(fixture("rogue-timestamp.exe"), later);
  // The stamp is present but its authority does not lead to the given roots, so its time is not
  // used and the signature is judged at later.now like an unstamped one.
  EXPECT_EQ(rogue.chain, Chain::Untrusted);
  EXPECT_THAT(rogue.chain_detail, HasSubstr("Zeitstempelstelle nicht vertrauenswürdig"));
  EXPECT_EQ(rogue.timestamp_trusted, false);
  EXPECT_EQ(signature::examine_file(fixture("timestamped.exe"), later).timestamp_trusted, true);
  // Here the time is the present again, so the other CA file is the one thing that can make the
  // chain fail.
  EXPECT_EQ(signature::examine_file(fixture("timestamped.exe"), with_ca("other-ca.pem")).chain,
            Chain::Untrusted);
  // No CA file means the chain was not checked, which must stay distinct from untrusted. The text
  // line gives the reason, so a reader does not take the silence for approval.
  ExamineOptions none;
  none.now = timeutil::current_time();
  const SignatureReport unchecked = signature::examine_file(fixture("timestamped.exe"), none);
  EXPECT_EQ(unchecked.chain, Chain::NotChecked);
  EXPECT_THAT(signature::signature_lines_de(unchecked),
              Contains("Vertrauenskette: hier nicht geprüft (keine CA-Datei angegeben (--ca))"));
  // nullopt means the file can be used as roots; anything else describes the problem. The
  // command-line tool's --ca check later in these tests expects the same kind of refusal.
  EXPECT_EQ(signature::ca_file_problem(fixture("ca.pem")), std::nullopt);
  EXPECT_NE(signature::ca_file_problem(fixture("hello.c")), std::nullopt);
}

TEST(Authenticode, FormatsByNameAndHeader) {
  REQUIRE_FIXTURES();
  // NotExamined is a kind of file that can carry a signature but is not read here, and it gets a
  // line of its own. None, below, is for files where no signature is looked for.
  EXPECT_EQ(signature::examine_file(fixture("setup.msi"), with_ca()).format, Format::NotExamined);
  EXPECT_EQ(signature::signature_lines_de(signature::examine_file(fixture("setup.msi"), with_ca())),
            std::vector<std::string>{"Signatur: Format nicht untersucht"});
  EXPECT_EQ(signature::examine_file(fixture("README.txt"), with_ca()).format, Format::None);
  // An .exe without a PE header is a damaged executable, not an unknown file.
  const SignatureReport fake = signature::examine_file(fixture("hello.c"), with_ca());
  EXPECT_EQ(fake.format, Format::None);
  // The bytes are no executable, yet the name ending in .exe is enough to choose the format.
  // Together with renamed.bin this shows that either the name or the header can decide, and that a
  // name without a matching header ends in damage.
  const SignatureReport broken = signature::examine_bytes("just text", "tool.exe", with_ca());
  EXPECT_EQ(broken.format, Format::PortableExecutable);
  EXPECT_TRUE(broken.damaged());
  // A missing file does not throw: the reason goes into error, and the text lines start with it.
  const SignatureReport missing = signature::examine_file(fixture("nope.exe"), with_ca());
  EXPECT_THAT(missing.error, HasSubstr("nope.exe"));
  EXPECT_THAT(signature::signature_lines_de(missing)[0], StartsWith("Signatur: nicht lesbar: "));
}

TEST(Authenticode, TheWholeFilesDigestComesFromTheSamePass) {
  REQUIRE_FIXTURES();
  ExamineOptions o = with_ca();
  // The Authenticode digest of an executable leaves out the checksum, the certificate table's
  // directory entry and the table itself, so it cannot stand in for the whole file's SHA-256. Both
  // are wanted here, and the second is compared with a separate reading of the file.
  o.file_sha256 = true;
  for (const char* name : {"timestamped.exe", "unsigned.exe", "signed.ps1", "changed.exe"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(signature::examine_file(fixture(name), o).file_sha256, crypto::sha256_file_hex(fixture(name)));
  }
}

TEST(Authenticode, StopsWhenAsked) {
  REQUIRE_FIXTURES();
  ExamineOptions o = with_ca();
  // The function answers true from the first question on, so the examination must end early and
  // say so, for executables and scripts alike.
  o.stop = [] { return true; };
  EXPECT_TRUE(signature::examine_file(fixture("timestamped.exe"), o).cancelled);
  EXPECT_EQ(signature::signature_lines_de(signature::examine_file(fixture("signed.ps1"), o)),
            std::vector<std::string>{"Signatur: Prüfung abgebrochen"});
}

// Reads four bytes, lowest first. The step through unsigned char matters where char is signed: the
// byte 0x80 would otherwise widen to 0xFFFFFF80 and spoil the higher bytes. The bytes 80 00 00 00
// give 128. Nothing checks the range, so at + 4 must not exceed the size.
std::uint32_t read_u32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
// The reverse of read_u32, lowest byte first: 16 is written as 10 00 00 00. It overwrites four
// bytes that must already be there and does not lengthen the string.
void put_u32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Lengths and offsets that lie: every one ends in a damaged signature, none in a crash (the sanitizer
// build and the fuzzer see the reads).
TEST(Authenticode, LyingLengthsAndOffsetsGiveADamagedSignature) {
  REQUIRE_FIXTURES();
  const std::string good = files::read_file(fixture("timestamped.exe"));
  const std::size_t pe = read_u32(good, 0x3c);
  // The 24 bytes are the PE signature (4) and the COFF header (20). In a PE32+ optional header the
  // directories start at 112, and the certificate table is the one with index 4, so 112 + 4 * 8 =
  // 144. A 32-bit program would have its directories elsewhere.
  const std::size_t entry = pe + 24 + 144;  // PE32+: the certificate table's directory entry
  // Unlike the other directories, this one holds a file offset and not a memory address, so it can
  // index the bytes directly.
  const std::size_t table = read_u32(good, entry);
  struct Lie {
    const char* what;
    std::function<void(std::string&)> apply;
  };
  // A directory entry is an offset and then a size, so entry + 4 is the table's size. A table
  // entry starts with its length (4 bytes), revision (2) and type (2), so a table of 4 bytes
  // cannot hold even that head, and table + 6 is the type, 2 for PKCS#7. 0xFFFFFFF0 lies so near
  // the top of 32 bits that adding 16 wraps to zero. In the last two rows pe + 20 is the optional
  // header's size and pe + 24 its magic number.
  const Lie lies[] = {
      {"table size beyond the end", [&](std::string& b) { put_u32(b, entry + 4, 0xFFFFFFF0u); }},
      {"table offset beyond the end", [&](std::string& b) { put_u32(b, entry, 0xFFFFFFF0u); }},
      {"table inside the headers", [&](std::string& b) { put_u32(b, entry, 16); }},
      {"table smaller than an entry", [&](std::string& b) { put_u32(b, entry + 4, 4); }},
      {"entry length beyond the table", [&](std::string& b) { put_u32(b, table, 0x7FFFFFFFu); }},
      {"entry length zero", [&](std::string& b) { put_u32(b, table, 0); }},
      {"entry of another type", [&](std::string& b) { b[table + 6] = 1; }},
      {"PKCS#7 cut short", [&](std::string& b) { put_u32(b, table, 64); }},
      {"bytes hidden inside the entry",
       [&](std::string& b) {
         // Both lengths grow with the file, so table, entry and file end still agree. What gives
         // the change away is the 1024 bytes behind the PKCS#7 data. It works because the table is
         // the last thing in the file.
         b.append(1024, 'A');
         put_u32(b, table, read_u32(b, table) + 1024);
         put_u32(b, entry + 4, read_u32(b, entry + 4) + 1024);
       }},
      {"a second entry after the signature",
       [&](std::string& b) {
         // A well-formed entry of 16 bytes: length 16, revision 0x0200, type 2, then eight bytes
         // of filler.
         std::string second(16, 'A');
         put_u32(second, 0, 16);
         second[4] = 0, second[5] = 2, second[6] = 2, second[7] = 0;
         b += second;
         // Only the table's size grows, by 16. The first entry keeps its length, so the new bytes
         // count as a second entry and not as part of the first.
         put_u32(b, entry + 4, read_u32(b, entry + 4) + 16);
       }},
      {"optional header cut", [&](std::string& b) { b[pe + 20] = 8; }},
      {"unknown optional header", [&](std::string& b) { b[pe + 24] = 7; }},
  };
  for (const Lie& lie : lies) {
    SCOPED_TRACE(lie.what);
    // Each lie works on a fresh copy, so the changes do not add up and a failure points to one of
    // them.
    std::string bytes = good;
    lie.apply(bytes);
    const SignatureReport r = signature::examine_bytes(bytes, "a.exe", with_ca());
    EXPECT_TRUE(r.damaged());
    // A damaged signature gives no answer about the digest: false would claim that a comparison
    // had been made.
    EXPECT_EQ(r.digest_matches, std::nullopt);
    EXPECT_THAT(signature::signature_lines_de(r)[0], StartsWith("Signatur: beschädigt: "));
  }
  // A header offset past the head is no PE at all.
  std::string far = good;
  // Checked with 32-bit sums this offset would wrap: 0xFFFFFFF0 + 24 becomes 8, which looks as if
  // it lay inside the file. The name ends in .exe, so the result is damage and not an unknown
  // format.
  put_u32(far, 0x3c, 0xFFFFFFF0u);
  EXPECT_TRUE(signature::examine_bytes(far, "a.exe", with_ca()).damaged());
}

// The headers lie wherever e_lfanew points inside the file, also past its first 64 KiB.
TEST(Authenticode, FindsHeadersFarIntoTheFile) {
  REQUIRE_FIXTURES();
  // Just over 64 KiB (65536), so headers moved by it lie past a first block of that size. It is
  // also a multiple of 8, which keeps the alignment of whatever moves along.
  constexpr std::size_t GAP = 70000;
  // Puts zeros in front of the PE header and points e_lfanew at its new place: a header at 128
  // ends up at 70128. The field at 0x3c lies before the gap and does not move itself. Other file
  // offsets in the headers are left as they were, so a caller that needs one must correct it.
  const auto moved = [](std::string bytes) {
    const std::size_t pe = read_u32(bytes, 0x3c);
    bytes.insert(pe, GAP, '\0');
    put_u32(bytes, 0x3c, static_cast<std::uint32_t>(pe + GAP));
    return bytes;
  };
  const std::string plain = moved(files::read_file(fixture("unsigned.exe")));
  // The .bin name gives no hint, so there the format can come only from finding the distant
  // header.
  for (const char* name : {"far.exe", "far.bin"}) {
    SCOPED_TRACE(name);
    const SignatureReport r = signature::examine_bytes(plain, name, with_ca());
    EXPECT_EQ(r.format, Format::PortableExecutable);
    EXPECT_FALSE(r.damaged()) << r.damage;
    EXPECT_FALSE(r.present);
  }
  // A signed one keeps its table, pointed at anew: found and read; the moved headers change the digest.
  std::string stamped = moved(files::read_file(fixture("timestamped.exe")));
  // The directory entry moved along with the headers, so its place is worked out again from the
  // new e_lfanew.
  const std::size_t entry = read_u32(stamped, 0x3c) + 24 + 144;
  // The table lies behind the headers and moved by GAP too, but the stored offset did not change.
  // Left alone, it would point 70000 bytes too early.
  put_u32(stamped, entry, static_cast<std::uint32_t>(read_u32(stamped, entry) + GAP));
  const SignatureReport r = signature::examine_bytes(stamped, "far.exe", with_ca());
  EXPECT_TRUE(r.present);
  EXPECT_FALSE(r.damaged()) << r.damage;
  // false and not nullopt: the structure is sound, the digest was computed, and it differs because
  // the file's content did change.
  EXPECT_EQ(r.digest_matches, false);
  ASSERT_TRUE(r.signer.has_value());
  EXPECT_THAT(r.signer->subject, HasSubstr("Kelmora Test Signer"));
}

TEST(ReleaseCheck, SortsEveryFileIntoItsGroupWithoutFollowingLinks) {
  REQUIRE_FIXTURES();
  TempDir dir;
  fs::create_directories(dir / "release" / "bin");
  for (const char* name : {"timestamped.exe", "signed-sha256.exe", "changed.exe", "unsigned.exe", "setup.msi",
                           "README.txt", "signed.ps1", "rogue-timestamp.exe"})
    fs::copy_file(fixture(name), dir / "release" / "bin" / name);
  // The folder lies beside the release, so its unsigned program can get into the report only by
  // way of one of the two links.
  fs::create_directories(dir / "outside");
  fs::copy_file(fixture("unsigned.exe"), dir / "outside" / "hidden.exe");
  fs::create_directory_symlink(dir / "outside", dir / "release" / "elsewhere");
  fs::create_symlink(dir / "outside" / "hidden.exe", dir / "release" / "link.exe");
  // One byte that is no UTF-8 in a comment: the digest cannot be compared, so the script must not pass.
  std::string script = files::read_file(fixture("signed.ps1"));
  // 0xFF occurs nowhere in valid UTF-8, so this one byte is enough to make the whole script
  // undecodable.
  script.insert(0, "# \xFF\r\n");
  files::write_file_atomic(dir / "release" / "bin" / "tampered.ps1", script);

  tools::ReleaseOptions options;
  options.examine = with_ca();
  options.split_threshold = 0;  // both threads even for a few files
  std::size_t last_done = 0, last_total = 0;
  // The count must rise by exactly one per call even with two threads at work. The lambda writes
  // plain locals without a lock, so it relies on the calls coming one at a time.
  options.progress = [&](std::size_t done, std::size_t total) {
    EXPECT_EQ(done, last_done + 1);
    last_done = done;
    last_total = total;
  };
  const tools::ReleaseReport report = tools::check_release({dir / "release"}, DigestIndex(), options);
  // Eight copied fixtures and tampered.ps1 make nine. README.txt is counted as done although it
  // ends up as skipped, and the two links are not counted.
  EXPECT_EQ(last_done, 9u);
  EXPECT_EQ(last_total, 9u);
  EXPECT_EQ(report.skipped, 1u);
  ASSERT_EQ(report.links.size(), 2u);
  std::map<std::string, tools::ReleaseGroup> groups;
  // With two threads at work the test does not lean on the order of the files, so it looks them up
  // by name. That works because no file name occurs twice here.
  for (const auto& f : report.files) groups[f.path.filename().string()] = f.group;
  // The index is empty, so NotInJournal is the best group a file can reach here. README.txt is
  // missing from the map because skipped files get no entry. An untrusted time stamp is sorted
  // like none at all.
  const std::map<std::string, tools::ReleaseGroup> expected = {
      {"timestamped.exe", tools::ReleaseGroup::NotInJournal},
      {"signed.ps1", tools::ReleaseGroup::NotInJournal},
      {"signed-sha256.exe", tools::ReleaseGroup::NoTimestamp},
      {"changed.exe", tools::ReleaseGroup::Damaged},
      {"tampered.ps1", tools::ReleaseGroup::Damaged},
      {"unsigned.exe", tools::ReleaseGroup::NotSigned},
      {"setup.msi", tools::ReleaseGroup::NotExamined},
      {"rogue-timestamp.exe", tools::ReleaseGroup::NoTimestamp},
  };
  EXPECT_EQ(groups, expected);
  EXPECT_FALSE(report.passes());
  const std::string text = tools::release_text(report, "\n");
  EXPECT_THAT(text, HasSubstr("\n  Signiert ohne Zeitstempel: 2\n"));
  EXPECT_THAT(
      text,
      HasSubstr("rogue-timestamp.exe: Der Zeitstempel stammt von einer nicht vertrauenswürdigen Stelle."));
  EXPECT_THAT(text,
              HasSubstr("tampered.ps1: Die Prüfsumme wurde nicht geprüft: das Skript ist nicht in UTF-8"));
  EXPECT_THAT(text, HasSubstr("\nVerknüpfungen (nicht verfolgt):\n"));
  // The five are the two without a usable time stamp, the two damaged and the one unsigned.
  // setup.msi and the files missing from the journal are listed but not counted as reasons to hold
  // back.
  EXPECT_THAT(text,
              EndsWith("Ergebnis: nicht veröffentlichen – 5 Dateien sind nicht signiert, beschädigt oder "
                       "ohne Zeitstempel."));
  // A folder that does not exist throws; an empty report could be mistaken for a release without
  // faults.
  EXPECT_THROW(tools::check_release({dir / "nothing"}, DigestIndex(), options), Error);
}

// The roots are read once per run and shared: a CA file replaced while the run goes on changes no answer.
TEST(ReleaseCheck, ReadsTheRootsOnceForTheWholeRun) {
  REQUIRE_FIXTURES();
  TempDir dir;
  fs::create_directories(dir / "release");
  for (const char* name : {"timestamped.exe", "signed-sha256.exe", "signed.ps1"})
    fs::copy_file(fixture(name), dir / "release" / name);
  // The test overwrites this file during the run, so it works on a copy and leaves the shared
  // ca.pem as it is.
  fs::copy_file(fixture("ca.pem"), dir / "roots.pem");
  tools::ReleaseOptions options;
  options.examine = with_ca();
  options.examine.ca_file = dir / "roots.pem";
  options.split_threshold = 100;  // one thread, the files in turn
  // With one thread this runs after the first file and before the second, so the roots change in
  // the middle of the run. The remaining two files would turn untrusted if the file were read
  // again.
  options.progress = [&](std::size_t done, std::size_t) {
    if (done == 1) files::write_file_atomic(dir / "roots.pem", files::read_file(fixture("other-ca.pem")));
  };
  const tools::ReleaseReport report = tools::check_release({dir / "release"}, DigestIndex(), options);
  ASSERT_EQ(report.files.size(), 3u);
  for (const tools::ReleaseFile& f : report.files)
    EXPECT_EQ(f.signature.chain, Chain::Trusted) << f.path << ": " << f.signature.chain_detail;
  // Read anew for a single file, the replaced roots no longer vouch for it.
  EXPECT_EQ(signature::examine_file(dir / "release" / "signed.ps1", options.examine).chain, Chain::Untrusted);
}

// A folder swapped for a link between the walk and the reading leads nowhere outside the release.
TEST(ReleaseCheck, AFolderReplacedByALinkDuringTheRunIsNotFollowed) {
  // Needs no signed fixtures, only plain scripts, so it also runs where osslsigncode is missing.
  TempDir dir;
  fs::create_directories(dir / "release" / "b");
  fs::create_directories(dir / "outside");
  write_bytes(dir / "release" / "a.ps1", "Write-Output 1\r\n");
  write_bytes(dir / "release" / "b" / "tool.ps1", "Write-Output 2\r\n");
  write_bytes(dir / "outside" / "tool.ps1", "Write-Output 3\r\n");
  tools::ReleaseOptions options;
  options.split_threshold = 100;  // one thread, the files in their order
  options.progress = [&](std::size_t done, std::size_t) {
    if (done != 1) return;
    // The folder has to be moved away first, since the link takes over its name. The link leads to
    // a file also called tool.ps1, so a reader that followed it would succeed and report on the
    // wrong file.
    fs::rename(dir / "release" / "b", dir / "b-moved");
    fs::create_directory_symlink(dir / "outside", dir / "release" / "b");
  };
  const tools::ReleaseReport report = tools::check_release({dir / "release"}, DigestIndex(), options);
  ASSERT_EQ(report.files.size(), 2u);
  EXPECT_EQ(report.files[0].group, tools::ReleaseGroup::NotSigned);
  // The file is not dropped from the report: it lands in a group that holds the release back, with
  // the swapped folder named in the reason.
  EXPECT_EQ(report.files[1].group, tools::ReleaseGroup::Damaged);
  EXPECT_EQ(report.files[1].reason,
            "nicht lesbar: Ein Ordner auf dem Weg ist inzwischen eine Verknüpfung: '" +
                (dir / "release" / "b").string() + "'");
  EXPECT_EQ(report.files[1].signature.file_sha256, "");
}

TEST(ReleaseCheck, StopsWhenAsked) {
  REQUIRE_FIXTURES();
  tools::ReleaseOptions options;
  options.examine = with_ca();
  // The stop function sits in the examine options, and the whole release check heeds it as well as
  // the reading of a single file.
  options.examine.stop = [] { return true; };
  const tools::ReleaseReport report = tools::check_release({Fixtures::folder()}, DigestIndex(), options);
  EXPECT_TRUE(report.cancelled);
  // A run that was cut short has not seen everything, so it must not count as passed.
  EXPECT_FALSE(report.passes());
}

class Tool : public ::testing::Test {
 protected:
  // Runs the real program with both roots pointed into the test's own folder, so a journal on the
  // machine plays no part. That folder is also the working directory, which is why the tests can
  // pass relative paths and expect them back in the output.
  ProgramResult run(const std::vector<std::string>& args) {
    const EnvOverrides env = {{"KELMORA_ROOT", (dir / "journal").string()},
                              {"TERVANE_SIGNING_ROOT", (dir / "signing").string()}};
    // The environment variable, when set and not empty, goes before the path built in at compile
    // time, so another build of the tool can be tested.
    const char* tool = std::getenv("KELMORA_JOURNAL_TOOL");
    return run_program(tool && *tool ? tool : KELMORA_JOURNAL_TOOL_PATH, args, env, dir.path());
  }
  TempDir dir;
};

TEST_F(Tool, CheckReleasePassesOnlyWhenEveryFileIsSignedAndTimeStamped) {
  REQUIRE_FIXTURES();
  fs::create_directories(dir / "good");
  fs::create_directories(dir / "signing");
  fs::copy_file(fixture("timestamped.exe"), dir / "good" / "app.exe");
  fs::copy_file(fixture("signed.ps1"), dir / "good" / "setup.ps1");
  // The program is in the journal, the script is not: both pass, the script is listed.
  write_bytes(dir / "signing" / "signature-log.csv",
              "Timestamp,ArtifactPath,AfterSha256\n2026-06-15T10:00:00Z,C:\\dist\\app.exe," +
                  crypto::sha256_file_hex(dir / "good" / "app.exe") + "\n");
  // The log names C:\dist\app.exe while the file here is good/app.exe: the entry is found by the
  // digest in AfterSha256, not by its path.
  ProgramResult r = run({"check-release", "good", "--ca", fixture("ca.pem").string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("  Signiert, mit Zeitstempel und im Journal: 1\n"));
  EXPECT_THAT(r.out, HasSubstr("\nSigniert, aber nicht im Journal:\n  good/setup.ps1\n"));

  fs::copy_file(fixture("changed.exe"), dir / "good" / "changed.exe");
  // No --ca this time, so the chain is not checked. The exit code 1 comes from the damaged file.
  r = run({"check-release", "good", "--json"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const auto doc = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(doc["passed"], false);
  // Only app.exe counts as signed here. setup.ps1 has a good signature too but belongs to the
  // group that is not in the journal.
  EXPECT_EQ(doc["summary"]["signed"], 1);
  EXPECT_EQ(doc["summary"]["damaged"], 1);
  ASSERT_EQ(doc["files"].size(), 3u);
  // The files come in the order of their paths: app.exe, changed.exe, setup.ps1.
  EXPECT_EQ(doc["files"][1]["file"], "good/changed.exe");
  EXPECT_EQ(doc["files"][1]["signature"]["digest_matches"], false);
  EXPECT_EQ(doc["files"][1]["signature"]["chain"], "not-checked");

  // Usage errors: no folder, an unreadable CA file; a missing folder is a failure.
  EXPECT_EQ(run({"check-release"}).exit_code, 2);
  // The exit codes keep two cases apart: 2 for a call that was wrong, including roots that cannot
  // be used, and 1 for a check that ran or was tried and did not succeed, as with the missing
  // folder below.
  r = run({"check-release", "good", "--ca", "missing.pem"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.err, HasSubstr("--ca: "));
  r = run({"check-release", "nothing"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Kein Ordner: 'nothing'"));
}

TEST_F(Tool, VerifyAddsTheSignatureAndKeepsItsOtherAnswers) {
  REQUIRE_FIXTURES();
  fs::copy_file(fixture("timestamped.exe"), dir / "app.exe");
  ProgramResult r = run({"verify", "app.exe", "--ca", fixture("ca.pem").string()});
  EXPECT_EQ(r.exit_code, 1);  // not in the journal, as before
  // StartsWith pins the beginning down to the line breaks: the lines about the journal keep their
  // place and the signature follows after them.
  EXPECT_THAT(r.out, StartsWith("Datei: app.exe\nSHA-256: " + crypto::sha256_file_hex(dir / "app.exe") +
                                "\nNicht gefunden: kein Eintrag im Journal\nSignatur: vorhanden\n"
                                "Prüfsumme (SHA-256): stimmt überein\n"));
  EXPECT_THAT(r.out, HasSubstr("\nVertrauenskette: vertrauenswürdig\n"));

  r = run({"verify", "--json", "app.exe"});
  const auto doc = nlohmann::ordered_json::parse(r.out);
  ASSERT_EQ(doc.size(), 1u);
  // ordered_json keeps the keys as they were written, which makes their order testable; plain
  // nlohmann::json would sort them, with "digest" first. The signature must come last, behind the
  // older keys.
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"file", "digest", "entries", "signature"}));
  const auto& s = doc[0]["signature"];
  EXPECT_EQ(s["present"], true);
  EXPECT_EQ(s["digest_matches"], true);
  EXPECT_EQ(s["digest_algorithm"], "SHA-256");
  EXPECT_EQ(s["signer"], "O=Prüfstelle Süd,CN=Kelmora Test Signer");
  EXPECT_EQ(s["issuer"], "CN=Kelmora Test CA");
  EXPECT_EQ(s["serial"], "4B454C");
  // The dates change with each making of the fixtures, so only their type is checked.
  EXPECT_TRUE(s["not_before"].is_string());
  EXPECT_TRUE(s["not_after"].is_string());
  EXPECT_EQ(s["timestamp"]["authority"], "CN=Kelmora Test TSA");
  EXPECT_EQ(s["chain"], "not-checked");
  EXPECT_EQ(s["format"], "pe");
}

}  // namespace
}  // namespace kelmora::testing
