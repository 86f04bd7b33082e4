/*
 * Tests the Azure signing profile on its way from JSON to a validated AzureProfile and back to
 * disk. The first tests pass JSON values straight to validate_profile and compare the complete
 * error text. The fixture's tests work on real files in a temporary folder: reading, the
 * credential guard, the search through candidate files, saving and importing. Environment
 * variables decide where the user's profile lies, so the fixture redirects them before a test
 * calls anything. One test for Linux also watches the folder to see how the file comes into being.
 */
#include "azure/profile.hpp"

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "platform/platform.hpp"
#include "support/matchers.hpp"
#include "support/test_support.hpp"

#ifdef __linux__
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <nlohmann/json.hpp>
#endif

namespace kelmora::azure {
namespace {

using kelmora::testing::read_bytes;
using kelmora::testing::ScopedEnv;
using kelmora::testing::TempDir;
using kelmora::testing::write_bytes;

const std::string WEU = "https://weu." + std::string(AZURE_SIGNING_DOMAIN);

// Leaves out ExcludeCredentials, so a profile made from this gets the default list unless the test
// adds the key.
json::Value raw(const std::string& endpoint, const std::string& account = "kelmora-signing",
                const std::string& profile = "release-profile") {
  json::Value v = json::Value::object();
  v["Endpoint"] = endpoint;
  v["CodeSigningAccountName"] = account;
  v["CertificateProfileName"] = profile;
  return v;
}

// Gives the refusal's message, or an empty text if the value is accepted. Other kinds of exception
// are not caught and fail the test.
std::string validation_message(const json::Value& value) {
  try {
    validate_profile(value);
  } catch (const ProfileValidationError& e) {
    return e.what();
  }
  return "";
}

const std::string ENDPOINT_ERROR =
    "Der Endpoint muss eine HTTPS-Adresse unter " + std::string(AZURE_SIGNING_DOMAIN) + " sein.";
const std::string ACCOUNT_ERROR = "Der Code-Signing-Kontoname ist nicht gültig.";
const std::string PROFILE_ERROR = "Der Zertifikatsprofilname ist nicht gültig.";
const std::string LIST_ERROR = "ExcludeCredentials muss eine Liste sein.";
const std::string CREDENTIAL_ERROR =
    "Kennwörter, Secrets und Tokens dürfen nicht in der Metadatendatei stehen.";

std::vector<std::string> all_kinds() {
  return {AZURE_CLI_EXCLUDE_CREDENTIALS.begin(), AZURE_CLI_EXCLUDE_CREDENTIALS.end()};
}

TEST(AzureConstants, EndpointsAndKinds) {
  EXPECT_EQ(AZURE_SIGNING_DOMAIN, "codesigning.azure.net");
  EXPECT_EQ(AZURE_ENDPOINTS.front(), "https://brs.codesigning.azure.net");
  EXPECT_EQ(AZURE_ENDPOINTS[11], "https://weu.codesigning.azure.net");
  EXPECT_EQ(AZURE_ENDPOINTS.back(), "https://wus3.codesigning.azure.net");
  // Each endpoint on offer must pass the validation and come back unchanged.
  for (const auto& endpoint : AZURE_ENDPOINTS) EXPECT_EQ(validate_profile(raw(endpoint)).Endpoint, endpoint);
}

TEST(ValidateProfile, Endpoint) {
  const std::pair<std::string, std::string> accepted[] = {
      {WEU + "/", WEU},
      {"  " + WEU + "///  ", WEU},
      {"HTTPS://WEU.CODESIGNING.AZURE.NET", "HTTPS://WEU.CODESIGNING.AZURE.NET"},
      {WEU + ":443/some/path", WEU + ":443/some/path"},
      {"https://user@weu.codesigning.azure.net", "https://user@weu.codesigning.azure.net"},
  };
  for (const auto& [given, stored] : accepted)
    EXPECT_EQ(validate_profile(raw(given)).Endpoint, stored) << given;

  // The host has to end in the signing domain with a further label and a dot in front of it. The
  // bare domain fails, and so does "examplecodesigning", which lacks the dot. The domain does not
  // count when it stands in the user part, path, query or fragment, because the host is then
  // example.com.
  const std::string refused[] = {
      "http://weu.codesigning.azure.net",
      "https://codesigning.azure.net",
      "https://weu.codesigning.azure.net.example.com",
      "https://codesigning.azure.net.example.com",
      "https://examplecodesigning.azure.net",
      "weu.codesigning.azure.net",
      "https:weu.codesigning.azure.net",
      "",
      "https://",
      "https://weu.codesigning.azure.net@example.com",
      "https://example.com/.codesigning.azure.net",
      "https://example.com#.codesigning.azure.net",
      "https://example.com?.codesigning.azure.net",
      // Readers disagree about these; the signing client could end up at example.com.
      "https://example.com\\@weu.codesigning.azure.net",
      "https://example.com\t@weu.codesigning.azure.net",
      "https://[::1].codesigning.azure.net",
  };
  for (const auto& endpoint : refused)
    EXPECT_EQ(validation_message(raw(endpoint)), ENDPOINT_ERROR) << endpoint;
  // An absent key gives the same message as a bad address, not an error of its own.
  json::Value missing = raw(WEU);
  missing.erase("Endpoint");
  EXPECT_EQ(validation_message(missing), ENDPOINT_ERROR);
}

TEST(ValidateProfile, Names) {
  struct Case {
    std::string name;
    bool valid;
  };
  // An account name has 3 to 24 characters: "a-b" and 24 letters pass, "ab" and 25 letters do not.
  // It starts with a letter, holds ASCII letters, digits and single hyphens, and does not end in a
  // hyphen. Outer spaces are removed before the length counts.
  const Case accounts[] = {
      {"a-b", true},
      {"ab", false},
      {std::string(24, 'a'), true},
      {std::string(25, 'a'), false},
      {"a--b", false},
      {"1abc", false},
      {"abc-", false},
      {"ab_c", false},
      {"abé", false},
      {"  Abc9  ", true},
      {"A1-B2-C3", true},
      {"", false},
  };
  for (const auto& c : accounts) {
    EXPECT_EQ(validation_message(raw(WEU, c.name)), c.valid ? "" : ACCOUNT_ERROR) << c.name;
  }
  EXPECT_EQ(validate_profile(raw(WEU, "  Abc9  ")).CodeSigningAccountName, "Abc9");
  // The same pattern as for accounts, but with 5 to 100 characters.
  const Case profiles[] = {
      {"abcd", false},
      {"abcde", true},
      {std::string(100, 'p'), true},
      {std::string(101, 'p'), false},
      {"ab--c", false},
      {"9abcd", false},
      {"abcd-", false},
      {"abc-d", true},
  };
  for (const auto& c : profiles) {
    // The account is valid here, because its rule runs before the one for the profile name and
    // would otherwise hide the result.
    EXPECT_EQ(validation_message(raw(WEU, "acct", c.name)), c.valid ? "" : PROFILE_ERROR) << c.name;
  }
  // The rules run in order: the endpoint's error comes first.
  EXPECT_EQ(validation_message(raw("http://x", "x", "y")), ENDPOINT_ERROR);
  // With a good endpoint, the account "x" is reported before the profile name "y", though both are
  // too short.
  EXPECT_EQ(validation_message(raw(WEU, "x", "y")), ACCOUNT_ERROR);
}

// Values of the wrong JSON type are not a separate kind of error. They are refused with the
// message of the field they stand in, even a list that holds a perfectly valid address.
TEST(ValidateProfile, NonTextValuesGoThroughTheSameRules) {
  json::Value v = raw(WEU);
  v["CodeSigningAccountName"] = 12345;
  EXPECT_EQ(validation_message(v), ACCOUNT_ERROR);
  v["CodeSigningAccountName"] = nullptr;
  EXPECT_EQ(validation_message(v), ACCOUNT_ERROR);
  v = raw(WEU);
  v["Endpoint"] = json::Value::array({WEU});
  EXPECT_EQ(validation_message(v), ENDPOINT_ERROR);
  // A null pointer stands for a key that is not there and gives an empty text, as do the empty
  // JSON values below.
  EXPECT_EQ(detail::clean_text(nullptr), "");
  for (const char* falsy : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) {
    const json::Value value = json::Value::parse(falsy);
    EXPECT_EQ(detail::clean_text(&value), "") << falsy;
  }
  // Trimming covers Unicode spaces, not just ASCII ones: the em space takes three bytes in UTF-8.
  // The space between x and y is inside the text and stays.
  const json::Value text = " \xE2\x80\x83 x y \n";  // an em space in front
  EXPECT_EQ(detail::clean_text(&text), "x y");
}

TEST(ValidateProfile, ExcludeCredentials) {
  const auto kinds_of = [](const char* list_json) {
    json::Value v = raw(WEU);
    v["ExcludeCredentials"] = json::Value::parse(list_json);
    return validate_profile(v).ExcludeCredentials;
  };
  EXPECT_EQ(validate_profile(raw(WEU)).ExcludeCredentials, all_kinds());
  // An empty list does not mean that nothing is excluded; it gives the full default.
  EXPECT_EQ(kinds_of("[]"), all_kinds());
  // Unknown names and values that are not text are dropped. If nothing is left, the full default
  // applies, as it does here because AzureCliCredential is not in the list of kinds that may be
  // excluded.
  EXPECT_EQ(kinds_of(R"(["AzureCliCredential", 3, null])"), all_kinds());
  // Names are compared with their exact letter case, so this one is unknown.
  EXPECT_EQ(kinds_of(R"(["environmentcredential"])"), all_kinds());
  // Once a known name is present, the list is kept in its own order and with its duplicates; only
  // "x" is dropped.
  EXPECT_EQ(kinds_of(R"(["VisualStudioCredential", "x", "EnvironmentCredential", "VisualStudioCredential"])"),
            (std::vector<std::string>{"VisualStudioCredential", "EnvironmentCredential",
                                      "VisualStudioCredential"}));
  // The default is for an absent key. A key that is present with anything but a list is an error,
  // and that includes null.
  for (const char* bad : {"\"EnvironmentCredential\"", "null", "{}", "1"}) {
    json::Value v = raw(WEU);
    v["ExcludeCredentials"] = json::Value::parse(bad);
    EXPECT_EQ(validation_message(v), LIST_ERROR) << bad;
  }
}

// Moves the user's profile into a temporary folder and clears the variable that names a metadata
// file, so the machine's own settings do not influence a test.
class ProfileFileTest : public ::testing::Test {
 protected:
  ProfileFileTest()
      : local("LOCALAPPDATA", (dir / "appdata").string()), env("KELMORA_AZURE_METADATA", std::nullopt) {}

  // Writes the content to a file and reads it back as a profile. The result is the refusal's
  // message, or an empty text if the file was accepted. Each call overwrites the same file.
  std::string read_error(const std::string& content) {
    write_bytes(dir / "m.json", content);
    try {
      read_profile_file(dir / "m.json");
    } catch (const ProfileValidationError& e) {
      return e.what();
    }
    return "";
  }

  const std::string good =
      R"({"Endpoint": "https://weu.codesigning.azure.net", "CodeSigningAccountName": "acct",
                               "CertificateProfileName": "profile1"})";
  // Must stay in front of local: members are initialised in the order of their declaration, and
  // local's value is built from dir.
  TempDir dir;
  ScopedEnv local;
  ScopedEnv env;
};

TEST_F(ProfileFileTest, ReadsWithOrWithoutByteOrderMark) {
  // These three bytes are the UTF-8 byte order mark.
  write_bytes(dir / "m.json", "\xEF\xBB\xBF" + good);
  const AzureProfile p = read_profile_file(dir / "m.json");
  EXPECT_EQ(p, (AzureProfile{"https://weu.codesigning.azure.net", "acct", "profile1", all_kinds()}));
  EXPECT_EQ(read_error(good), "");
}

TEST_F(ProfileFileTest, RefusesUnreadableFiles) {
  EXPECT_EQ(read_error("[1, 2]"), "Die Azure-Metadatendatei muss ein JSON-Objekt enthalten.");
  EXPECT_EQ(read_error("\"text\""), "Die Azure-Metadatendatei muss ein JSON-Objekt enthalten.");
  // One byte order mark is skipped, a second one is not. NaN and single quotes are refused because
  // JSON has neither.
  for (const std::string bad : {"{", "", "\xEF\xBB\xBF\xEF\xBB\xBF{}", "{\"a\": NaN}", "{'a': 1}"}) {
    EXPECT_THAT(read_error(bad), StartsWith("Die Azure-Metadatendatei ist nicht lesbar: ")) << bad;
  }
  // The byte FF cannot occur in UTF-8. Such a file gets a message that speaks of the encoding and
  // not the general one for unreadable files.
  const std::string encoding = read_error("{\"Endpoint\": \"\xFF\"}");
  EXPECT_NE(encoding, "");
  EXPECT_THAT(encoding, Not(StartsWith("Die Azure-Metadatendatei ist nicht lesbar")));
  EXPECT_THAT(encoding, HasSubstr("UTF-8"));

  // A missing file and a folder are reported in the same way as broken JSON, so callers have one
  // type of exception to handle.
  for (const fs::path& path : {dir / "missing.json", dir.path()}) {
    EXPECT_THAT(
        [&] { read_profile_file(path); },
        ThrowsMessage<ProfileValidationError>(StartsWith("Die Azure-Metadatendatei ist nicht lesbar: ")))
        << path;
  }
}

TEST_F(ProfileFileTest, CredentialGuardLooksAtEveryTopLevelKey) {
  // The forbidden words are found anywhere in a key, whatever its letter case and with hyphens,
  // underscores and zero-width spaces ignored. "PASS-WORD" is read as password, and so is the
  // spelling with the long s, which case folding turns into a plain s.
  for (const char* key : {"ClientSecret", "client_secret", "access-token", "PASS-WORD", "Tokens", "PAſſWORD",
                          "x\xE2\x80\x8Bsecret", "SECRET"}) {
    json::Value v = json::Value::parse(good);
    v[key] = "x";
    EXPECT_EQ(read_error(v.dump()), CREDENTIAL_ERROR) << key;
  }
  // A credential key refuses the file even where the rest would fail for another reason.
  EXPECT_EQ(read_error(R"({"Endpoint": "http://x", "api_token": 1})"), CREDENTIAL_ERROR);
  // Values and nested objects are not inspected, and nothing but the profile keys is passed on.
  json::Value v = json::Value::parse(good);
  // Contains none of the forbidden words, since it ends in t and not in d, so the file is still
  // accepted.
  v["Passwort"] = "x";
  v["nested"] = {{"client_secret", "s"}};
  v["Note"] = "password";
  EXPECT_EQ(read_error(v.dump()), "");
}

TEST_F(ProfileFileTest, CandidatesInOrderWithoutCaseFoldedDuplicates) {
  const fs::path user = user_profile_path();
  EXPECT_EQ(user, dir / "appdata" / "TervaneSoftware" / "Kelmora" / "Azure" / "metadata.json");
  EXPECT_EQ(profile_candidates(), std::vector<fs::path>{user});
  {
    // A variable that holds nothing but white space counts as not set.
    ScopedEnv e("KELMORA_AZURE_METADATA", "  \t ");
    EXPECT_EQ(profile_candidates(), std::vector<fs::path>{user});
  }
  ScopedEnv e("KELMORA_AZURE_METADATA", " " + platform::path_text(dir / "SRC" / "METADATA.JSON") + " ");
  // The variable's file comes first, then those of the source folder, then the user's. The source
  // folder's own metadata.json is absent from the list: it differs from the variable's path only
  // in letter case, and the earlier entry is the one kept.
  const std::vector<fs::path> expected = {dir / "SRC" / "METADATA.JSON",
                                          dir / "src" / "TervaneSoftwarePublic.metadata.json",
                                          dir / "src" / "artifact-signing.metadata.json", user};
  EXPECT_EQ(profile_candidates(dir / "src"), expected);
}

TEST_F(ProfileFileTest, DetectionTakesTheFirstReadableCandidate) {
  const fs::path src = dir / "src";
  fs::create_directories(src);
  AzureProfileStatus status = detect_azure_profile(src);
  EXPECT_EQ(status.state, "missing");
  EXPECT_FALSE(status.readable);
  EXPECT_EQ(status.error, "Keine lesbare Azure-Artifact-Signing-Metadatendatei gefunden.");

  // Valid JSON, but not an object. The file exists and cannot be used, which changes the state
  // from "missing" to "invalid".
  write_bytes(src / "artifact-signing.metadata.json", "[]");
  fs::create_directories(src / "metadata.json");  // a folder is skipped silently
  status = detect_azure_profile(src);
  EXPECT_EQ(status.state, "invalid");
  EXPECT_EQ(status.path, "");
  EXPECT_FALSE(status.profile);
  // The message begins with the path, while the path field stays empty because that is reserved
  // for a file that was read. The skipped folder adds nothing to the message.
  EXPECT_EQ(status.error, platform::path_text(src / "artifact-signing.metadata.json") +
                              ": Die Azure-Metadatendatei muss ein JSON-Objekt enthalten.");

  // The user's file is the last candidate. Once it can be read, the error of the earlier file is
  // dropped.
  save_user_profile("https://neu.codesigning.azure.net/", "acct", "profile1");
  status = detect_azure_profile(src);
  EXPECT_EQ(status.state, "readable");
  EXPECT_TRUE(status.readable);
  EXPECT_EQ(status.path, platform::path_text(user_profile_path()));
  EXPECT_EQ(status.error, "");
  ASSERT_TRUE(status.profile);
  EXPECT_EQ(status.profile->Endpoint, "https://neu.codesigning.azure.net");

  // The environment variable names the same file in another letter case: it is tried once.
  const std::string upper =
      platform::path_text(dir / "APPDATA" / "TervaneSoftware" / "Kelmora" / "Azure" / "METADATA.JSON");
  // Only the list of candidates is examined here, so it does not matter whether the file system
  // itself tells the two spellings apart.
  ScopedEnv e("KELMORA_AZURE_METADATA", upper);
  EXPECT_EQ(profile_candidates().size(), 1u);
}

TEST_F(ProfileFileTest, SavesTheExactLayoutOwnerOnly) {
  const fs::path written = save_user_profile(" " + WEU + "/ ", " acct ", "Profil-1");
  EXPECT_EQ(written, user_profile_path());
  // The text is compared byte for byte: order of the keys, two spaces of indentation, the trimmed
  // values, and a line break at the end.
  const std::string expected =
      "{\n"
      "  \"Endpoint\": \"https://weu.codesigning.azure.net\",\n"
      "  \"CodeSigningAccountName\": \"acct\",\n"
      "  \"CertificateProfileName\": \"Profil-1\",\n"
      "  \"ExcludeCredentials\": [\n"
      "    \"EnvironmentCredential\",\n"
      "    \"ManagedIdentityCredential\",\n"
      "    \"WorkloadIdentityCredential\",\n"
      "    \"SharedTokenCacheCredential\",\n"
      "    \"VisualStudioCredential\",\n"
      "    \"VisualStudioCodeCredential\",\n"
      "    \"AzurePowerShellCredential\",\n"
      "    \"AzureDeveloperCliCredential\",\n"
      "    \"InteractiveBrowserCredential\"\n"
      "  ]\n"
      "}\n";
  EXPECT_EQ(read_bytes(written), expected);
  // The file is written under a temporary name and then renamed; no such file may be left behind.
  EXPECT_THAT(testing::temporary_files(written.parent_path()), IsEmpty());
  // These permission bits carry their meaning on POSIX systems, so the comparison is left out on
  // Windows.
  if (!platform::is_windows()) {
    EXPECT_EQ(fs::status(written).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  // Saving again has to replace the existing file and give the same bytes.
  save_user_profile(" " + WEU + "/ ", " acct ", "Profil-1");
  EXPECT_EQ(read_bytes(written), expected);
}

#ifdef __linux__
// The profile is never readable by others, not even between creating the temporary file and renaming
// it: with no umask to narrow it, the saved file is 0600, and no change of permissions (which would
// show as IN_ATTRIB) happened on the way, so it was created that way.
TEST_F(ProfileFileTest, TheProfileIsOwnerOnlyFromItsCreation) {
  const fs::path folder = user_profile_path().parent_path();
  // The folder must exist before it can be watched, and creating it now keeps it out of the
  // recorded events.
  files::create_directories(folder);
  // Without IN_NONBLOCK the reading loop below would wait forever once the queue is empty. With
  // it, read returns -1 and the loop ends.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_ATTRIB | IN_CREATE | IN_MOVED_TO), 0);
  // The umask belongs to the whole process, so it is changed for this one call and put back
  // directly after it.
  const mode_t old_mask = ::umask(0);
  const fs::path written = save_user_profile(WEU, "acct", "Profil-1");
  ::umask(old_mask);

  std::vector<std::string> events;
  // Room for 16 events with names of the greatest length. The alignment is needed because the
  // bytes are read as inotify_event below.
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  for (;;) {
    const ssize_t got = ::read(watch, buffer, sizeof buffer);
    if (got <= 0) break;
    // One read can return several events of different lengths. Each is a fixed header followed by
    // len bytes of name, and the step at the end of the loop adds both to reach the next one.
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // An event about the watched folder itself has no name, and len is then 0.
      const std::string name = event->len ? event->name : "";
      if (event->mask & IN_ATTRIB) events.push_back("attrib " + name);
      if (event->mask & IN_CREATE) events.push_back("create " + name);
      if (event->mask & IN_MOVED_TO) events.push_back("moved_to " + name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  // Exactly one creation and one rename. A change of permissions, or a file created directly under
  // its final name, would show up as a different list.
  ASSERT_EQ(events.size(), 2U);
  EXPECT_THAT(events[0],
              ::testing::MatchesRegex(std::string("create metadata\\.json") + testing::TEMPORARY_SUFFIX));
  EXPECT_EQ(events[1], "moved_to metadata.json");
  EXPECT_EQ(fs::status(written).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}
#endif

TEST_F(ProfileFileTest, NonAsciiIsEscapedInTheSavedFile) {
  const fs::path written = save_user_profile(WEU + "/Pfad/\xC3\xBC\xF0\x9F\x98\x80\"", "acct", "profile1");
  EXPECT_THAT(
      read_bytes(written),
      HasSubstr("\"Endpoint\": \"https://weu.codesigning.azure.net/Pfad/\\u00fc\\ud83d\\ude00\\\"\""));
  // Reading has to join the pair again and give back the original UTF-8 bytes.
  EXPECT_EQ(read_profile_file(written).Endpoint, WEU + "/Pfad/\xC3\xBC\xF0\x9F\x98\x80\"");
}

TEST_F(ProfileFileTest, InvalidInputWritesNothing) {
  EXPECT_THROW(save_user_profile("http://weu.codesigning.azure.net", "acct", "profile1"),
               ProfileValidationError);
  EXPECT_THROW(save_user_profile(WEU, "acct", "p"), ProfileValidationError);
  // Validation comes before any work on the disk, so not even the folder has been created.
  EXPECT_FALSE(fs::exists(user_profile_path().parent_path()));
}

TEST_F(ProfileFileTest, ImportKeepsOnlyTheIdentifiers) {
  // The source excludes one kind of credential, yet the imported profile has the full default
  // list. Just the three identifiers are taken over, and the endpoint loses its slashes at the
  // end.
  write_bytes(dir / "source.json", R"({"Endpoint": "https://eus.codesigning.azure.net//", "Extra": {"a": 1},
      "CodeSigningAccountName": "acct", "CertificateProfileName": "profile1", "ExcludeCredentials": ["VisualStudioCredential"]})");
  const fs::path written = import_user_profile(dir / "source.json");
  EXPECT_EQ(read_profile_file(written),
            (AzureProfile{"https://eus.codesigning.azure.net", "acct", "profile1", all_kinds()}));
  EXPECT_THAT(read_bytes(written), Not(HasSubstr("Extra")));

  // This file names a different account, so the last comparison would notice if the refused import
  // had replaced the saved profile.
  write_bytes(dir / "secret.json",
              R"({"Endpoint": "https://eus.codesigning.azure.net", "CodeSigningAccountName": "other",
      "CertificateProfileName": "profile1", "clientSecret": "s3cr3t"})");
  EXPECT_THROW(import_user_profile(dir / "secret.json"), ProfileValidationError);
  EXPECT_EQ(read_profile_file(written).CodeSigningAccountName, "acct");  // unchanged
}

}  // namespace
}  // namespace kelmora::azure
