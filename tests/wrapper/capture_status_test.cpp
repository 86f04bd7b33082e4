#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "core/error.hpp"
#include "core/unicode.hpp"
#include "support/matchers.hpp"
#include "support/record_builder.hpp"
#include "support/test_support.hpp"
#include "wrapper/capture_status.hpp"

namespace kelmora::wrapper {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

JournalRecord entry(std::string_view capture_mode) {
  return testing::RecordBuilder().set(Field::CaptureMode, capture_mode);
}

std::string text_of(const fs::path& p) { return p.string(); }

class WrapperTest : public ::testing::Test {
 protected:
  TempDir app_data;
  ScopedEnv local_app_data{"LOCALAPPDATA", app_data.path().string()};
  ScopedEnv no_wrapper{"KELMORA_WRAPPER", std::nullopt};
};

TEST_F(WrapperTest, InstallDirectoryFollowsLocalAppDataOrTheHomeFolder) {
  EXPECT_EQ(wrapper_install_directory(), app_data.path() / "TervaneSoftware" / "Kelmora" / "LocalWrapper");
  EXPECT_EQ(installed_wrapper_path(), wrapper_install_directory() / "Kelmora-SignTool-Wrapper.ps1");
  {
    TempDir home;
    ScopedEnv h("HOME", home.path().string());
    ScopedEnv unset("LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(wrapper_install_directory(), home.path() / "TervaneSoftware" / "Kelmora" / "LocalWrapper");
  }
  ScopedEnv empty("LOCALAPPDATA", "");
  EXPECT_EQ(text_of(wrapper_install_directory()), "TervaneSoftware/Kelmora/LocalWrapper");
}

TEST_F(WrapperTest, CandidatesInOrderInNormalFormWithoutCaseFoldedDuplicates) {
  const std::string installed = text_of(installed_wrapper_path());
  EXPECT_EQ(wrapper_candidates(), std::vector<fs::path>{installed_wrapper_path()});

  TempDir root;
  ScopedEnv env("KELMORA_WRAPPER", "  /opt/tools//./wrap.ps1/ \t");
  const auto candidates = wrapper_candidates(root.path());
  ASSERT_EQ(candidates.size(), 4u);
  EXPECT_EQ(text_of(candidates[0]), "/opt/tools/wrap.ps1");
  EXPECT_EQ(candidates[1], root.path() / "sign-with-tervanesoftware.ps1");
  EXPECT_EQ(candidates[2], root.path() / "Kelmora-SignTool-Wrapper.ps1");
  EXPECT_EQ(text_of(candidates[3]), installed);

  // The installed path once more, in other letter case and with a doubled separator: one candidate.
  const std::string variant = text::upper(installed.substr(0, installed.size() - 4)) + ".ps1";
  std::string doubled = variant;
  doubled.insert(doubled.rfind('/'), "/");
  ScopedEnv same("KELMORA_WRAPPER", doubled);
  const auto deduplicated = wrapper_candidates();
  ASSERT_EQ(deduplicated.size(), 1u);
  EXPECT_EQ(text_of(deduplicated[0]), variant) << "the first spelling stays";

  // ".." is not resolved, so such a path counts as different.
  ScopedEnv dotdot("KELMORA_WRAPPER", text_of(wrapper_install_directory() / ".." / "LocalWrapper" /
                                              "Kelmora-SignTool-Wrapper.ps1"));
  EXPECT_EQ(wrapper_candidates().size(), 2u);
  ScopedEnv blank("KELMORA_WRAPPER", "   ");
  EXPECT_EQ(wrapper_candidates().size(), 1u);
}

TEST_F(WrapperTest, FirstExistingRegularFileIsTheWrapper) {
  TempDir root;
  fs::create_directories(wrapper_install_directory());
  testing::write_bytes(installed_wrapper_path(), "installed");
  EXPECT_EQ(detect_wrapper_status(root.path(), {}).wrapper_path, text_of(installed_wrapper_path()));

  testing::write_bytes(root / "Kelmora-SignTool-Wrapper.ps1", "x");
  EXPECT_EQ(detect_wrapper_status(root.path(), {}).wrapper_path,
            text_of(root / "Kelmora-SignTool-Wrapper.ps1"));
  testing::write_bytes(root / "sign-with-tervanesoftware.ps1", "x");
  EXPECT_EQ(detect_wrapper_status(root.path(), {}).wrapper_path,
            text_of(root / "sign-with-tervanesoftware.ps1"));

  {
    ScopedEnv folder("KELMORA_WRAPPER", root.path().string());
    EXPECT_EQ(detect_wrapper_status(root.path(), {}).wrapper_path,
              text_of(root / "sign-with-tervanesoftware.ps1"))
        << "a folder is skipped";
  }
  testing::write_bytes(root / "any-name.txt", "");
  ScopedEnv file("KELMORA_WRAPPER", text_of(root / "any-name.txt"));
  EXPECT_EQ(detect_wrapper_status(root.path(), {}).wrapper_path, text_of(root / "any-name.txt"));
  // The shipped template in the bundle folder never counts.
  ScopedEnv missing("KELMORA_WRAPPER", text_of(root / "nicht-da" / "x.ps1"));
  fs::remove(root / "sign-with-tervanesoftware.ps1");
  fs::remove(root / "Kelmora-SignTool-Wrapper.ps1");
  fs::remove(installed_wrapper_path());
  EXPECT_FALSE(detect_wrapper_status(root.path(), {}).installed);
}

TEST_F(WrapperTest, StateAndMessagesFollowWrapperAndData) {
  TempDir root;
  const CaptureStatus missing = detect_wrapper_status(root.path(), {});
  EXPECT_EQ(
      missing.to_json().dump(),
      R"({"state":"missing","installed":false,"has_data":false,"wrapper_path":"","direct_count":0,)"
      R"("converted_count":0,"message_de":"Kein Wrapper verwendet; deshalb sind noch keine Signaturdaten )"
      R"(vorhanden.","message_en":"No wrapper is in use, so no signature data is available yet."})");

  const RecordList records = {entry("Lokaler Wrapper"), entry("Wrapper-kompatibel umgerechnet"),
                              entry("Lokaler Wrapper"), entry("lokaler wrapper"), entry("Eigener Modus")};
  const CaptureStatus converted = detect_wrapper_status(root.path(), records);
  EXPECT_EQ(converted.state, "converted");
  EXPECT_TRUE(converted.has_data);
  EXPECT_EQ(converted.direct_count, 2);
  EXPECT_EQ(converted.converted_count, 1);
  EXPECT_EQ(converted.message_de,
            "Kein installierter Wrapper erkannt. Vorhandene Signaturprotokolle werden nur für die Anzeige "
            "wrapperkompatibel umgerechnet; die Rohdaten bleiben unverändert.");

  testing::write_bytes(root / "Kelmora-SignTool-Wrapper.ps1", "x");
  const CaptureStatus ready = detect_wrapper_status(root.path(), {});
  EXPECT_EQ(ready.state, "ready");
  EXPECT_TRUE(ready.installed);
  EXPECT_EQ(ready.message_en,
            "A local wrapper is available, but it has not captured any signature data yet.");

  const CaptureStatus active = detect_wrapper_status(root.path(), records);
  EXPECT_EQ(active.state, "active");
  EXPECT_EQ(
      active.message_de,
      "Lokaler Wrapper erkannt. 2 Einträge wurden direkt erfasst; 1 vorhandene Einträge werden beim Anzeigen "
      "wrapperkompatibel umgerechnet.");
  EXPECT_EQ(
      active.message_en,
      "Local wrapper detected. 2 records were captured directly; 1 existing records are converted to the "
      "wrapper-compatible view when displayed.");
}

TEST_F(WrapperTest, ACandidateThatCannotBeQueriedIsAnError) {
  TempDir root;
  const fs::path locked = root / "gesperrt";
  fs::create_directories(locked);
  fs::permissions(root.path(), fs::perms::all);
  fs::permissions(locked, fs::perms::none);
  ScopedEnv env("KELMORA_WRAPPER", text_of(locked / "wrapper.ps1"));
  // Permissions do not bind root: then the lookup runs in a child process as an ordinary user.
  const bool as_root = ::geteuid() == 0;
  const pid_t child = as_root ? ::fork() : 0;
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool refused = false;
    if (::geteuid() != 0 || (::setgid(65534) == 0 && ::setuid(65534) == 0)) {
      try {
        detect_wrapper_status(std::nullopt, {});
      } catch (const FileError& e) {
        refused = std::string(e.what()).find("Permission denied") != std::string::npos;
      }
    }
    if (as_root) ::_exit(refused ? 0 : 1);
    EXPECT_TRUE(refused);
  } else {
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "access denied must not read as 'no wrapper'";
  }
  fs::permissions(locked, fs::perms::owner_all);
}

// ---- installation --------------------------------------------------------------------------

class InstallTest : public WrapperTest {
 protected:
  TempDir bundle;
  void ship_all() {
    testing::write_bytes(bundle / "Kelmora-SignTool-Wrapper.ps1", "# wrapper\r\n");
    testing::write_bytes(bundle / "WRAPPER-EINRICHTUNG.txt", "Wrapper einrichten\n");
    testing::write_bytes(bundle / "AZURE-EINRICHTUNG.txt", "Azure einrichten\n");
  }
};

TEST_F(InstallTest, MissingShippedFileFailsAndCreatesNothing) {
  ship_all();
  for (const char* gone :
       {"Kelmora-SignTool-Wrapper.ps1", "WRAPPER-EINRICHTUNG.txt", "AZURE-EINRICHTUNG.txt"}) {
    SCOPED_TRACE(gone);
    ship_all();
    fs::remove(bundle / gone);
    fs::create_directories(bundle / gone);  // a folder of that name does not count either
    EXPECT_THAT([&] { install_wrapper_files(bundle.path(), wrapper_install_directory()); },
                ThrowsMessage<FileError>(StrEq("Die mitgelieferten Wrapper-Dateien fehlen.")));
    EXPECT_FALSE(fs::exists(app_data / "TervaneSoftware"));
    fs::remove(bundle / gone);
  }
}

TEST_F(InstallTest, CopiesKeepTimeAndPermissionsAndReinstallReplacesThem) {
  ship_all();
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(bundle / "WRAPPER-EINRICHTUNG.txt", old_time);
  fs::permissions(bundle / "Kelmora-SignTool-Wrapper.ps1", fs::perms::owner_read | fs::perms::owner_exec,
                  fs::perm_options::replace);

  const fs::path installed = install_wrapper_files(bundle.path(), wrapper_install_directory());
  EXPECT_EQ(installed, installed_wrapper_path());
  EXPECT_EQ(testing::read_bytes(installed), "# wrapper\r\n");
  EXPECT_EQ(testing::read_bytes(wrapper_install_directory() / "AZURE-EINRICHTUNG.txt"), "Azure einrichten\n");
  EXPECT_EQ(fs::last_write_time(wrapper_install_directory() / "WRAPPER-EINRICHTUNG.txt"), old_time);
  EXPECT_EQ(fs::status(installed).permissions(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(detect_wrapper_status(std::nullopt, {}).state, "ready");

  // Installing again over the read-only copy replaces it.
  fs::permissions(bundle / "Kelmora-SignTool-Wrapper.ps1", fs::perms::owner_write, fs::perm_options::add);
  testing::write_bytes(bundle / "Kelmora-SignTool-Wrapper.ps1", "# neue Fassung\r\n");
  EXPECT_EQ(install_wrapper_files(bundle.path(), wrapper_install_directory()), installed);
  EXPECT_EQ(testing::read_bytes(installed), "# neue Fassung\r\n");
}

TEST_F(InstallTest, ALinkPlantedUnderAnInstalledNameIsReplacedNotWrittenThrough) {
  ship_all();
  TempDir elsewhere;
  const fs::path victim = elsewhere / "victim.txt";
  testing::write_bytes(victim, "unberührt\n");
  fs::permissions(victim, fs::perms::owner_read, fs::perm_options::replace);
  fs::create_directories(wrapper_install_directory());
  fs::create_symlink(victim, wrapper_install_directory() / "WRAPPER-EINRICHTUNG.txt");

  install_wrapper_files(bundle.path(), wrapper_install_directory());
  const fs::path guide = wrapper_install_directory() / "WRAPPER-EINRICHTUNG.txt";
  EXPECT_FALSE(fs::is_symlink(guide));
  EXPECT_EQ(testing::read_bytes(guide), "Wrapper einrichten\n");
  EXPECT_EQ(testing::read_bytes(victim), "unberührt\n");
  EXPECT_EQ(fs::status(victim).permissions(), fs::perms::owner_read);
}

TEST_F(WrapperTest, TheShippedFilesInstallFromTheBundleFolder) {
  for (auto name : {WRAPPER_FILENAME, WRAPPER_HELP_FILENAME, AZURE_HELP_FILENAME}) {
    EXPECT_TRUE(fs::is_regular_file(bundled_file(name))) << bundled_file(name);
  }
  const fs::path installed = install_wrapper_files();
  EXPECT_EQ(installed, installed_wrapper_path());
  EXPECT_EQ(testing::read_bytes(installed), testing::read_bytes(bundled_file(WRAPPER_FILENAME)));
}

}  // namespace
}  // namespace kelmora::wrapper
