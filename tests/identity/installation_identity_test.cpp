// GCC 12 reports std::regex internals as maybe-uninitialized when built with the sanitizers (-O1
// with ASan); the warning comes from inside libstdc++ and is a known false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "identity/installation_identity.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "core/error.hpp"
#include "support/test_support.hpp"

namespace kelmora::identity {
namespace {

using kelmora::testing::read_bytes;
using kelmora::testing::ScopedEnv;
using kelmora::testing::TempDir;
using kelmora::testing::write_bytes;

// Checks how one installation identifier is kept in two places, the registry and a text file,
// which ensure_installation_id brings into line. A valid registry value wins and repairs the file;
// without one the file fills the registry; without either a new identifier is drawn and both are
// written. valid_uuid decides what counts as valid and reduces accepted spellings to one
// lower-case form with hyphens. MemoryRegistry counts writes, so tests can also show that nothing
// was written.
constexpr const char* ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Also a valid version 4 identifier, so when the two stores disagree the result tells which one
// won.
constexpr const char* OTHER = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The current user's hive in memory: string values only, plus values of other types that never read.
class MemoryRegistry : public platform::Registry {
 public:
  std::optional<std::string> read_string(std::string_view subkey, std::string_view name) override {
    const auto it = values.find(key(subkey, name));
    if (it == values.end() || !it->second.is_string) return std::nullopt;
    return it->second.text;
  }
  void write_string(std::string_view subkey, std::string_view name, std::string_view value) override {
    // Counts attempts, refused ones included; the throw below comes before the map is changed, so
    // a refused write stores nothing.
    ++writes;
    if (refuse_writes) throw platform::OsError("RegSetValueExW", std::error_code(5, std::system_category()));
    values[key(subkey, name)] = {std::string(value), true};
  }
  // Plants a value directly, without counting it as a write and regardless of refuse_writes. With
  // is_string false the value exists but reads as missing.
  void set(std::string_view value, bool is_string = true) {
    values[key(REGISTRY_SUBKEY, REGISTRY_VALUE)] = {std::string(value), is_string};
  }
  std::optional<std::string> stored() { return read_string(REGISTRY_SUBKEY, REGISTRY_VALUE); }

  struct Entry {
    std::string text;
    bool is_string;
  };
  std::map<std::string, Entry> values;
  int writes = 0;
  bool refuse_writes = false;

 private:
  static std::string key(std::string_view subkey, std::string_view name) {
    return std::string(subkey) + "|" + std::string(name);
  }
};

// The listed forms denote the same number and must come back as ID, whatever their case, braces,
// prefix or hyphen positions.
TEST(ValidUuid, AcceptsTheTextualFormsOfARandomUuid) {
  const char* accepted[] = {
      "0f8fad5b-d9cb-469f-a165-70867728950e",
      "0F8FAD5B-D9CB-469F-A165-70867728950E",
      "0f8fad5bd9cb469fa16570867728950e",
      "{0f8fad5b-d9cb-469f-a165-70867728950e}",
      "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
      "  \t0f8fad5b-d9cb-469f-a165-70867728950e\r\n",
      "\xC2\xA0{0F8FAD5BD9CB469FA16570867728950E}\xE3\x80\x80",  // non-breaking and ideographic spaces
      "0f8f-ad5b-d9cb-469f-a165-7086-7728-950e",                 // hyphens anywhere
      "{{0f8fad5b-d9cb-469f-a165-70867728950e}",                 // braces are stripped from both ends
      "uuid:{0f8fad5b-d9cb-469f-a165-70867728950e}",
      "0f8fad5b-d9cb-469f-a165-70867728950e-",
  };
  for (const char* text : accepted) {
    EXPECT_EQ(detail::valid_uuid(text), ID) << text;
  }
}

// The number that was read is padded with zeros on the left to 32 digits. In the first case 0x is
// consumed and the 30 digits from 0fad5b on remain, so the result starts with 000fad5b. In the
// fourth the underscore drops out, 31 digits remain, and 0_8fad5b becomes 008fad5b. The version
// and variant digits keep their places.
TEST(ValidUuid, FollowsPythonsIntegerReadingForOddButAcceptedForms) {
  // uuid.UUID reads the 32 characters with int(text, 16): a sign, a 0x prefix, single underscores and
  // decimal digits of other scripts are part of that reading.
  const std::pair<const char*, const char*> cases[] = {
      {"0x0fad5b-d9cb-469f-a165-70867728950e", "000fad5b-d9cb-469f-a165-70867728950e"},
      {"0x_8fad5-d9cb-469f-a165-70867728950e", "0008fad5-d9cb-469f-a165-70867728950e"},
      {"+f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"0_8fad5b-d9cb-469f-a165-70867728950e", "008fad5b-d9cb-469f-a165-70867728950e"},
      {"{ f8fad5b-d9cb-469f-a165-70867728950e}", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"\xD9\xA0\xD9\xA6"
       "8fad5b-d9cb-469f-a165-70867728950e",
       "068fad5b-d9cb-469f-a165-70867728950e"},
  };
  for (const auto& [text, canonical] : cases) {
    EXPECT_EQ(detail::valid_uuid(text), canonical) << text;
  }
}

// 32 hexadecimal digits are not enough: the version digit must be 4 and the variant digit one of
// 8, 9, a or b.
TEST(ValidUuid, RefusesEverythingElse) {
  const char* refused[] = {
      "",
      "   ",
      "0f8fad5b-d9cb-469f-a165-70867728950",            // 31 digits
      "0f8fad5b-d9cb-469f-a165-70867728950e0",          // 33 digits
      "0f8fad5g-d9cb-469f-a165-70867728950e",           // not hexadecimal
      "00000000-0000-0000-0000-000000000000",           // nil
      "0f8fad5b-d9cb-169f-a165-70867728950e",           // version 1
      "0f8fad5b-d9cb-569f-a165-70867728950e",           // version 5
      "0f8fad5b-d9cb-469f-c165-70867728950e",           // variant c
      "0f8fad5b-d9cb-469f-f165-70867728950e",           // variant f
      "0f8fad5b-d9cb-469f-0165-70867728950e",           // variant 0
      "0f8fad5b-d9cb-469f-7165-70867728950e",           // variant 7
      "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e",  // the prefix is matched exactly
      "(0f8fad5b-d9cb-469f-a165-70867728950e)",
      "0f8fad5b d9cb 469f a165 70867728950e",
      "__8fad5b-d9cb-469f-a165-70867728950e",
      "0x__fad5-d9cb-469f-a165-70867728950e",
      "0_8fad5b-d9cb-469f-a165-7086772895_e",  // reads as 30 digits, which shifts the variant
      "0_8fad5b-d9cb-469f-a165-708677289__e",  // two underscores in a row
      "+0fad5b-d9cb-469f-a165-70867728950e",   // 31 characters
      "0f8fad5b-d9cb-469f-a165-7086772895\xC3\xA9",
      "0f8fad5b-d9cb-469f-a165-70867728950\xFF",  // not UTF-8
      "0f8fad5b-d9cb-469f-a165-7086772895\0e",
  };
  for (const char* text : refused) {
    EXPECT_EQ(detail::valid_uuid(text), std::nullopt) << text;
  }
  EXPECT_EQ(detail::valid_uuid(std::nullopt), std::nullopt);
  // The list above passes pointers, where the text ends at the zero byte; this view has an
  // explicit length and takes the zero byte into the check.
  EXPECT_EQ(detail::valid_uuid(std::string_view("0f8fad5b-d9cb-469f-a165-7086772895\0e", 37)), std::nullopt);
}

TEST(NewInstallationId, IsARandomVersion4UuidInCanonicalForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = new_installation_id();
    EXPECT_TRUE(std::regex_match(
        id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    seen.insert(id);
  }
  // Repeated identifiers collapse in the set, so 50 entries mean 50 different draws.
  EXPECT_EQ(seen.size(), 50u);
}

// Each test gets a fresh folder and registry. dir must be declared before file, which is built
// from it. The folders nested/folder do not exist at the start, so ensure_installation_id has to
// create them.
class EnsureTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path file = dir / "nested" / "folder" / "installation-id.txt";
  MemoryRegistry registry;
};

TEST_F(EnsureTest, FirstStartCreatesBothStores) {
  const std::string id = ensure_installation_id(registry, file);
  EXPECT_TRUE(detail::valid_uuid(id));
  EXPECT_EQ(read_bytes(file), id + "\n");
  EXPECT_EQ(read_bytes(file).size(), 37u);
  EXPECT_EQ(registry.stored(), id);
  EXPECT_TRUE(kelmora::testing::temporary_files(file.parent_path()).empty());
  // The next start finds both and changes nothing.
  EXPECT_EQ(ensure_installation_id(registry, file), id);
  EXPECT_EQ(registry.writes, 1);
}

TEST_F(EnsureTest, RegistryRestoresTheFile) {
  registry.set(ID);
  EXPECT_EQ(ensure_installation_id(registry, file), ID);
  EXPECT_EQ(read_bytes(file), std::string(ID) + "\n");
  // set does not count as a write, so zero means the valid value was left alone.
  EXPECT_EQ(registry.writes, 0);
}

TEST_F(EnsureTest, RegistryWinsOverADifferentFile) {
  registry.set(std::string(" {") + ID + "} ");  // another accepted form: the registry stays as it is
  write_bytes(file, std::string(OTHER) + "\n");
  EXPECT_EQ(ensure_installation_id(registry, file), ID);
  EXPECT_EQ(read_bytes(file), std::string(ID) + "\n");
  EXPECT_EQ(registry.writes, 0);
}

TEST_F(EnsureTest, EqualIdentifierInAnotherFormLeavesTheFileUntouched) {
  const std::string original = "{0F8FAD5B-D9CB-469F-A165-70867728950E}\r\n";
  write_bytes(file, original);
  // Identifiers are compared after parsing: braces, capitals and CR LF in the file count as equal,
  // so its bytes stay. The registry still receives the plain form.
  EXPECT_EQ(ensure_installation_id(registry, file), ID);
  EXPECT_EQ(read_bytes(file), original);
  EXPECT_EQ(registry.stored(), ID);
}

TEST_F(EnsureTest, InvalidRegistryValueIsRepairedFromTheFile) {
  const std::pair<const char*, bool> bad_values[] = {
      {"0f8fad5b-d9cb-169f-a165-70867728950e", true},  // version 1
      {"not a uuid", true},
      {"", true},
      {ID, false},  // a REG_DWORD or REG_BINARY never reads as an identifier
  };
  for (const auto& [value, is_string] : bad_values) {
    registry.set(value, is_string);
    write_bytes(file, std::string(OTHER) + "\n");
    EXPECT_EQ(ensure_installation_id(registry, file), OTHER) << value;
    // For the last case this also shows that a value of another type is replaced by a string.
    EXPECT_EQ(registry.stored(), OTHER) << value;
  }
}

TEST_F(EnsureTest, NonAsciiFileCountsAsEmpty) {
  for (const std::string& content :
       {"\xEF\xBB\xBF" + std::string(ID) + "\n", std::string(ID) + "\n\xC3\xA9"}) {
    write_bytes(file, content);
    // A fresh registry per round: the identifier stored in the first round would otherwise restore
    // the file in the second.
    MemoryRegistry empty;
    const std::string id = ensure_installation_id(empty, file);
    EXPECT_NE(id, ID);  // the file held nothing usable, so a new identifier was drawn
    EXPECT_EQ(read_bytes(file), id + "\n");
  }
  registry.set(ID);
  // With a valid registry value the same unusable file is rewritten and no new identifier is
  // drawn.
  write_bytes(file, "\xEF\xBB\xBF" + std::string(ID) + "\n");
  EXPECT_EQ(ensure_installation_id(registry, file), ID);
  EXPECT_EQ(read_bytes(file), std::string(ID) + "\n");
}

TEST_F(EnsureTest, FolderInThePlaceOfTheFileIsReadAsAbsentAndTheWriteFails) {
  fs::create_directories(file);
  // The registry supplies a valid identifier, so the error comes from writing the file, not from a
  // missing value.
  registry.set(ID);
  EXPECT_THROW(ensure_installation_id(registry, file), Error);
}

TEST_F(EnsureTest, RegistryWriteFailureReachesTheCallerAfterTheFileIsWritten) {
  registry.refuse_writes = true;
  EXPECT_THROW(ensure_installation_id(registry, file), Error);
  const auto from_file = detail::read_file(file);
  // The file is written before the registry, so the identifier survives the failure and the next
  // start can take it up. The assertion guards the dereference below.
  ASSERT_TRUE(from_file);
  // The next start copies the file's identifier into the registry.
  registry.refuse_writes = false;
  EXPECT_EQ(ensure_installation_id(registry, file), *from_file);
  EXPECT_EQ(registry.stored(), *from_file);
}

TEST_F(EnsureTest, CustomSubkeyAndValueNameAreUsed) {
  const std::string id = ensure_installation_id(registry, file, "Software\\Other", "v");
  EXPECT_EQ(registry.read_string("Software\\Other", "v"), id);
  // The default place must stay empty, which shows that the given names replaced it.
  EXPECT_EQ(registry.stored(), std::nullopt);
}

TEST(DefaultIdentityFile, FollowsLocalAppData) {
  {
    ScopedEnv local("LOCALAPPDATA", "/srv/appdata");
    EXPECT_EQ(default_identity_file(), fs::path("/srv/appdata/TervaneSoftware/Kelmora/installation-id.txt"));
  }
  {
    // Set but empty differs from unset: the empty value is used as the base and gives a relative
    // path, while an unset variable falls back to the home folder.
    ScopedEnv local("LOCALAPPDATA", "");
    EXPECT_EQ(default_identity_file(), fs::path("TervaneSoftware/Kelmora/installation-id.txt"));
  }
  {
    ScopedEnv local("LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(default_identity_file(),
              platform::home_folder() / "TervaneSoftware" / "Kelmora" / "installation-id.txt");
  }
}

// Windows keeps the identifier in the real registry too, which no test may touch.
#ifndef _WIN32
TEST(DefaultIdentityFile, ProgramCallUsesTheFileAloneOutsideWindows) {
  TempDir dir;
  // Leads the default path into the temporary folder, so the user's own identifier file is neither
  // read nor changed.
  ScopedEnv local("LOCALAPPDATA", dir.path().string());
  const std::string id = ensure_installation_id();
  EXPECT_EQ(read_bytes(dir / "TervaneSoftware" / "Kelmora" / "installation-id.txt"), id + "\n");
  // The second call can agree only by reading the file back, since a new draw would give another
  // identifier.
  EXPECT_EQ(ensure_installation_id(), id);
}
#endif

}  // namespace
}  // namespace kelmora::identity
