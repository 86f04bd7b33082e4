// Tests of the Windows platform layer against the real Win32 API (on Windows, or under Wine).
#include "platform/platform.hpp"

#include "os_error_of.hpp"
#include "support/test_support.hpp"

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace platform = kelmora::platform;
using kelmora::testing::read_bytes;
using kelmora::testing::TempDir;
using kelmora::testing::write_bytes;
using ::testing::HasSubstr;

using kelmora::platform::test::message_of;
using kelmora::platform::test::os_error_of;

// The process id separates test programs that run at the same time, and the tick count separates
// runs that reuse an id. Two calls within one tick return the same text, so a test that needs its
// name again keeps the result instead of calling twice.
std::wstring unique_suffix() {
  return std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
}

// ---- registry ---------------------------------------------------------------------------------

class RegistryTest : public ::testing::Test {
 protected:
  // Removes the test's key together with the nested keys written below it. The result is ignored,
  // so a test that stopped before creating the key still ends quietly.
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, wide_key_.c_str()); }

  // Plants a value directly through Win32, so that tests can store types and lengths that
  // write_string does not produce. `bytes` is the exact stored size: a terminator is counted only
  // if the caller includes it. A failed ASSERT leaves only this helper, not the calling test.
  void set_raw(const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
    HKEY key = nullptr;
    // Opens the key if it is already there, so repeated calls in one test put their values side by
    // side.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, wide_key_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), bytes), ERROR_SUCCESS);
    RegCloseKey(key);
  }

  DWORD raw_type(const wchar_t* subkey, const wchar_t* name) {
    DWORD type = REG_NONE;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, subkey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return REG_NONE;
    // With null data and size pointers only the type is queried, so the length of the value does
    // not matter.
    RegQueryValueExW(key, name, nullptr, &type, nullptr, nullptr);
    RegCloseKey(key);
    return type;
  }

  // Must stay declared before key_, which is built from it: members are initialised in declaration
  // order. GoogleTest constructs a new fixture for each test, so the suffix is computed anew each
  // time.
  std::wstring wide_key_ = L"Software\\KelmoraTests\\" + unique_suffix();
  std::string key_ = platform::path_text(fs::path(wide_key_));
  platform::Registry& registry_ = platform::user_registry();
};

TEST_F(RegistryTest, WritesAndReadsStringsCreatingMissingKeys) {
  const std::string nested = key_ + "\\TervaneSoftware\\Kelmora";
  // Nothing exists below key_ yet, nor key_ itself, so the write that follows has to create every
  // missing level.
  EXPECT_EQ(registry_.read_string(nested, "_f3a91c7e"), std::nullopt);
  registry_.write_string(nested, "_f3a91c7e", "Prüfung ✓ 😀");
  EXPECT_EQ(registry_.read_string(nested, "_f3a91c7e"), "Prüfung ✓ 😀");
  // Asked through Win32, because read_string also returns REG_EXPAND_SZ values and so cannot show
  // which type was written.
  EXPECT_EQ(raw_type((wide_key_ + L"\\TervaneSoftware\\Kelmora").c_str(), L"_f3a91c7e"),
            static_cast<DWORD>(REG_SZ));

  // An empty string is a stored value: it must come back as present and empty, not as nullopt.
  registry_.write_string(nested, "_f3a91c7e", "");
  EXPECT_EQ(registry_.read_string(nested, "_f3a91c7e"), "");
  // A missing value in an existing key is absent, as is a missing key.
  EXPECT_EQ(registry_.read_string(nested, "other"), std::nullopt);
  EXPECT_EQ(registry_.read_string(key_ + "\\Missing", "_f3a91c7e"), std::nullopt);
}

TEST_F(RegistryTest, ReadsOnlyStringTypesAndExpandableOnesUnexpanded) {
  const std::wstring expand = L"%USERPROFILE%\\x";
  // The size is in bytes and includes the terminator: 15 characters plus one, times two, gives 32.
  set_raw(L"expand", REG_EXPAND_SZ, expand.c_str(),
          static_cast<DWORD>((expand.size() + 1) * sizeof(wchar_t)));
  const DWORD number = 42;
  set_raw(L"dword", REG_DWORD, &number, sizeof(number));
  const unsigned long long big = 42;
  set_raw(L"qword", REG_QWORD, &big, sizeof(big));
  // The literal adds its own closing NUL, so the array holds a, NUL, b, NUL, NUL: the double NUL
  // that ends a REG_MULTI_SZ list.
  const wchar_t multi[] = L"a\0b\0";
  set_raw(L"multi", REG_MULTI_SZ, multi, sizeof(multi));
  const char binary[] = "abc";
  set_raw(L"binary", REG_BINARY, binary, 3);
  // Strings written by other tools may lack the terminator, or carry extra NULs after it.
  const std::wstring bare = L"ohne-Ende";
  // Nine characters are stored as 18 bytes with no terminator. A reader that always dropped the
  // last character would return "ohne-End".
  set_raw(L"bare", REG_SZ, bare.data(), static_cast<DWORD>(bare.size() * sizeof(wchar_t)));
  // Four letters, three written NULs and the literal's own make 16 bytes. The expected "kurz" is
  // four characters long, and NULs left in the result would make the comparison fail.
  const wchar_t padded[] = L"kurz\0\0\0";
  set_raw(L"padded", REG_SZ, padded, sizeof(padded));

  EXPECT_EQ(registry_.read_string(key_, "expand"), "%USERPROFILE%\\x");
  EXPECT_EQ(registry_.read_string(key_, "bare"), "ohne-Ende");
  EXPECT_EQ(registry_.read_string(key_, "padded"), "kurz");
  // Other types are reported like a missing value and are not converted: the number 42 does not
  // become the text "42".
  for (const char* name : {"dword", "qword", "multi", "binary"}) {
    EXPECT_EQ(registry_.read_string(key_, name), std::nullopt) << name;
  }
}

// Both checks are needed: the type must change along with the data, since a value still marked
// REG_DWORD would be read as nullopt.
TEST_F(RegistryTest, WritingReplacesAValueOfAnotherType) {
  const DWORD number = 7;
  set_raw(L"v", REG_DWORD, &number, sizeof(number));
  registry_.write_string(key_, "v", "text");
  EXPECT_EQ(raw_type(wide_key_.c_str(), L"v"), static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(registry_.read_string(key_, "v"), "text");
}

// ---- single instance --------------------------------------------------------------------------

TEST(NamedMutexTest, SecondCreationReportsAlreadyExists) {
  const std::string name = "Local\\KelmoraTests.Gui." + platform::path_text(fs::path(unique_suffix()));
  auto first = platform::create_named_mutex(name);
  ASSERT_NE(first.mutex, nullptr);
  EXPECT_FALSE(first.already_exists);

  auto second = platform::create_named_mutex(name);
  ASSERT_NE(second.mutex, nullptr);
  EXPECT_TRUE(second.already_exists);
  // OpenMutexW opens existing objects only, so success shows that the UTF-8 name reached the
  // system as this exact wide name.
  HANDLE opened = OpenMutexW(SYNCHRONIZE, FALSE, fs::path(name).wstring().c_str());
  EXPECT_NE(opened, nullptr);
  // This handle would keep the named object alive too, and the last creation in this test would
  // then report already_exists.
  if (opened) CloseHandle(opened);

  auto other = platform::create_named_mutex(name + ".other");
  EXPECT_FALSE(other.already_exists);

  // Once every handle is closed the name is free again.
  first.mutex.reset();
  second.mutex.reset();
  auto again = platform::create_named_mutex(name);
  ASSERT_NE(again.mutex, nullptr);
  EXPECT_FALSE(again.already_exists);
}

// Looks beside the running test program, so the helpers are found whatever the current folder is.
// `n` is the length without the terminator, which is why the string is built from pointer and
// count.
fs::path helper_program(const wchar_t* name) {
  wchar_t buffer[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
  return fs::path(std::wstring(buffer, n)).parent_path() / name;
}

// Runs a helper program to its end and returns its exit code.
DWORD run_helper(const wchar_t* name, const std::wstring& argument) {
  const fs::path program = helper_program(name);
  // Quotes keep spaces in the path and the argument together. The argument is not escaped, so it
  // must contain no quote and not end in a backslash. The string is not const because
  // CreateProcessW may write into the command line buffer.
  std::wstring command = L"\"" + program.wstring() + L"\" \"" + argument + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info)) {
    // Becomes 0xFFFFFFFF, which cannot be mistaken for the 0 or 183 that the callers expect.
    return static_cast<DWORD>(-1);
  }
  // A helper still running after 30 seconds yields STILL_ACTIVE (259) below, so the comparison in
  // the test fails instead of the test hanging.
  WaitForSingleObject(info.hProcess, 30000);
  DWORD code = static_cast<DWORD>(-1);
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return code;
}

// The probe returns 0 while the name is free and 183, ERROR_ALREADY_EXISTS, while this process
// holds it. The third run shows that resetting the only handle frees the name for other processes
// as well.
TEST(NamedMutexTest, ASecondProcessSeesTheFirstInstance) {
  const std::wstring name = L"Local\\KelmoraTests.Gui." + unique_suffix();
  EXPECT_EQ(run_helper(L"kelmora_mutex_probe.exe", name), 0u);
  auto first = platform::create_named_mutex(platform::path_text(fs::path(name)));
  ASSERT_NE(first.mutex, nullptr);
  EXPECT_FALSE(first.already_exists);
  EXPECT_EQ(run_helper(L"kelmora_mutex_probe.exe", name), 183u);
  first.mutex.reset();
  EXPECT_EQ(run_helper(L"kelmora_mutex_probe.exe", name), 0u);
}

TEST(NamedMutexTest, FailedCreationCountsAsFirstInstanceWithoutHandle) {
  // A name in a namespace that does not exist cannot be created.
  auto claim = platform::create_named_mutex("NoSuchNamespace\\Kelmora");
  EXPECT_EQ(claim.mutex, nullptr);
  // A caller that looks only at already_exists therefore carries on as the first instance when the
  // mutex cannot be created.
  EXPECT_FALSE(claim.already_exists);
}

TEST(WindowTest, RestoresAndActivatesAWindowFoundByTitle) {
  const std::wstring title = L"Kelmora-Test-" + unique_suffix();
  HWND window = CreateWindowExW(0, L"STATIC", title.c_str(), WS_OVERLAPPEDWINDOW, 10, 10, 200, 100, nullptr,
                                nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!window) GTEST_SKIP() << "no window station available";
  ShowWindow(window, SW_SHOWMINIMIZED);
  // Without this precondition the later check that the window is no longer minimized would prove
  // nothing.
  ASSERT_TRUE(IsIconic(window));

  EXPECT_TRUE(platform::bring_window_to_front(platform::path_text(fs::path(title))));
  EXPECT_FALSE(IsIconic(window));
  // A title one character longer than the window's must not match, so a false result means that no
  // such window was found.
  EXPECT_FALSE(platform::bring_window_to_front(platform::path_text(fs::path(title + L"x"))));
  DestroyWindow(window);
}

// ---- files --------------------------------------------------------------------------------------

HANDLE open_shared(const fs::path& path, DWORD share) {
  // The share mode is what turns this handle into a lock: unless it includes FILE_SHARE_DELETE,
  // Windows refuses to replace or delete the file while the handle is open.
  return CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

TEST(ReplaceFileTest, ReplacesExistingAndMissingTargets) {
  TempDir dir;
  write_bytes(dir / "kelmora.csv.tmp", "neu");
  platform::replace_file(dir / "kelmora.csv.tmp", dir / "kelmora.csv");
  EXPECT_EQ(read_bytes(dir / "kelmora.csv"), "neu");

  // The second round meets an existing target, where a plain MoveFileW would fail.
  write_bytes(dir / "kelmora.csv.tmp", "neuer");
  platform::replace_file(dir / "kelmora.csv.tmp", dir / "kelmora.csv");
  EXPECT_EQ(read_bytes(dir / "kelmora.csv"), "neuer");
  EXPECT_FALSE(fs::exists(dir / "kelmora.csv.tmp"));

  // The rename keeps the Windows code and names both files.
  const auto error = os_error_of([&] { platform::replace_file(dir / "missing.tmp", dir / "kelmora.csv"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), std::error_code(ERROR_FILE_NOT_FOUND, std::system_category()));
  const std::string text = error->what();
  // Searching backwards from position 0 can match only at the start, so this is a "starts with"
  // test.
  EXPECT_EQ(text.rfind("[WinError 2] ", 0), 0u) << text;
  // The system's wording between the prefix and the names depends on the Windows language, so it
  // is skipped and only the part from the first ": '" onwards is compared.
  EXPECT_EQ(text.substr(text.find(": '")), ": '" + platform::path_text(dir / "missing.tmp") + "' -> '" +
                                               platform::path_text(dir / "kelmora.csv") + "'");
  EXPECT_EQ(read_bytes(dir / "kelmora.csv"), "neuer");
}

TEST(ReplaceFileTest, AnOpenTargetStaysIntactAndABriefLockIsWaitedOut) {
  TempDir dir;
  write_bytes(dir / "kelmora.csv", "alt");
  write_bytes(dir / "kelmora.csv.tmp", "neu");

  // The handle stays open for the whole call, so replace_file has to give up with an error rather
  // than wait for ever.
  HANDLE locker = open_shared(dir / "kelmora.csv", FILE_SHARE_READ);
  ASSERT_NE(locker, INVALID_HANDLE_VALUE);
  const std::string error =
      message_of([&] { platform::replace_file(dir / "kelmora.csv.tmp", dir / "kelmora.csv"); });
  EXPECT_THAT(error, HasSubstr("kelmora.csv")) << error;
  CloseHandle(locker);
  EXPECT_EQ(read_bytes(dir / "kelmora.csv"), "alt");
  // After the failure both files are as before, so the caller still has the new content and can
  // try again.
  EXPECT_EQ(read_bytes(dir / "kelmora.csv.tmp"), "neu");

  // A reader that lets go within a moment does not make the replacement fail.
  locker = open_shared(dir / "kelmora.csv", FILE_SHARE_READ);
  ASSERT_NE(locker, INVALID_HANDLE_VALUE);
  // The handle closes about 150 ms after the thread starts, so the replacement must keep trying at
  // least that long. Without launch::async the lambda could be deferred until release.get(), which
  // comes only after the replacement, and the lock would never be let go in time.
  auto release = std::async(std::launch::async, [locker] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    CloseHandle(locker);
  });
  platform::replace_file(dir / "kelmora.csv.tmp", dir / "kelmora.csv");
  release.get();
  EXPECT_EQ(read_bytes(dir / "kelmora.csv"), "neu");
}

// Whatever stands under the name may be another writer's file: it is neither removed nor written into.
TEST(NewFileTest, NeverRemovesOrWritesIntoWhatStandsUnderTheName) {
  TempDir dir;
  write_bytes(dir / "kelmora.csv.tmp", "halb geschrieben");
  const auto taken = os_error_of([&] { platform::create_new_file(dir / "kelmora.csv.tmp", false); });
  ASSERT_TRUE(taken);
  // The common causes carry the C runtime's errno, so that they read as everywhere else.
  EXPECT_EQ(taken->code(), std::error_code(EEXIST, std::generic_category()));
  EXPECT_EQ(read_bytes(dir / "kelmora.csv.tmp"), "halb geschrieben");

  // A folder under the name stays.
  fs::create_directories(dir / "ordner.tmp");
  // The call must fail for a folder with the second argument true as well, not only for a file
  // with it false.
  EXPECT_TRUE(os_error_of([&] { platform::create_new_file(dir / "ordner.tmp", true); }));
  EXPECT_TRUE(fs::is_directory(dir / "ordner.tmp"));

  {
    platform::OutputFile file = platform::create_new_file(dir / "neu.tmp", false);
    ASSERT_TRUE(file.is_open());
    file.write("neu");
    file.sync();
    file.close();
  }
  EXPECT_EQ(read_bytes(dir / "neu.tmp"), "neu");

  // Windows reports a missing parent folder as code 3, ERROR_PATH_NOT_FOUND, but the expected text
  // carries ENOENT, 2. A missing parent thus reads like a missing file, and it is not created on
  // the way.
  EXPECT_EQ(message_of([&] { platform::create_new_file(dir / "fehlt" / "a.tmp", false); }),
            "[Errno 2] No such file or directory: '" + platform::path_text(dir / "fehlt" / "a.tmp") + "'");
}

// Files others can put in place are read by the open handle's facts; a link is refused when it must not
// be followed. The lock file takes one holder at a time, also within one process.
TEST(NewFileTest, ReadingByTheHandleAndLocking) {
  TempDir dir;
  write_bytes(dir / "echt.csv", "a,b");
  platform::InputFile file = platform::open_for_reading(dir / "echt.csv", false);
  const platform::FileFacts facts = file.facts();
  EXPECT_EQ(facts.kind, platform::FileKind::regular);
  EXPECT_EQ(facts.size, 3U);
  char buffer[8] = {};
  // Reading starts at offset 1 of three bytes, so only two of the eight requested arrive. A short
  // read at the end of the file is reported by the count, not as an error.
  EXPECT_EQ(file.read_at(buffer, sizeof buffer, 1), 2U);
  EXPECT_EQ(std::string(buffer, 2), ",b");
  // Opening a folder succeeds, so a caller has to look at the kind before it treats the handle as
  // a file.
  EXPECT_EQ(platform::open_for_reading(dir.path(), false).facts().kind, platform::FileKind::folder);

  platform::FileLock first = platform::try_lock_file(dir / "kelmora.lock");
  EXPECT_TRUE(first.held());
  // A lock that is taken shows as an object that is not held, not as an exception.
  EXPECT_FALSE(platform::try_lock_file(dir / "kelmora.lock").held());
  // The lock is given up here although `first` lives on to the end of the test, so release() must
  // do the work without waiting for the destructor.
  first.release();
  EXPECT_TRUE(platform::try_lock_file(dir / "kelmora.lock").held());
}

TEST(NewFileTest, ExistingTargetsAreOpenedTruncatedButNeverCreated) {
  TempDir dir;
  EXPECT_EQ(message_of([&] { platform::open_existing_for_writing(dir / "fehlt.txt"); }),
            "[Errno 2] No such file or directory: '" + platform::path_text(dir / "fehlt.txt") + "'");
  // The failed open must not leave an empty file behind.
  EXPECT_FALSE(fs::exists(dir / "fehlt.txt"));
  // The old text is longer than the new one on purpose: without truncation the file would read
  // "neuger alter Inhalt" afterwards.
  write_bytes(dir / "alt.txt", "langer alter Inhalt");
  platform::OutputFile file = platform::open_existing_for_writing(dir / "alt.txt");
  ASSERT_TRUE(file.is_open());
  file.write("neu");
  file.close();
  EXPECT_EQ(read_bytes(dir / "alt.txt"), "neu");
}

TEST(TextFormTest, NewlineAndPathTexts) {
  EXPECT_TRUE(platform::is_windows());
  EXPECT_EQ(platform::newline(), "\r\n");

  // Joining yields mixed separators, C:/Users/x\Bücher, and path_text turns all of them into
  // backslashes.
  EXPECT_EQ(platform::path_text(fs::path(L"C:/Users/x") / L"Bücher"), "C:\\Users\\x\\Bücher");
  const std::string text = "C:\\Daten\\Prüfung 😀\\kelmora.csv";
  // The emoji lies outside the basic plane and takes two wchar_t, so this also covers surrogate
  // pairs, and the last check covers the way back to UTF-8.
  fs::path path = platform::path_from_text(text);
  EXPECT_EQ(path.wstring(), L"C:\\Daten\\Prüfung 😀\\kelmora.csv");
  EXPECT_EQ(path.filename().wstring(), L"kelmora.csv");
  EXPECT_EQ(platform::path_text(path), text);
}

// The rules work on the text alone: repeated separators and "." parts go, a trailing separator
// goes, and an empty text becomes ".". The two leading backslashes of a server path stay, as does
// the case of a drive letter. "a/../b" keeps its ".." because `a` may be a link, and then the
// result need not be "b".
TEST(TextFormTest, NormalPathTextUsesBackslashes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"C:/Users/x/AppData", "C:\\Users\\x\\AppData"},
      {"a//./b", "a\\b"},
      {"a\\\\b\\.\\c\\", "a\\b\\c"},
      {"./a", "a"},
      {"", "."},
      {"a/../b", "a\\..\\b"},
      {"c://x//", "c:\\x"},
      {"\\\\server\\share\\dir\\.\\f", "\\\\server\\share\\dir\\f"},
      {"TervaneSoftware\\Kelmora\\data", "TervaneSoftware\\Kelmora\\data"},
      {"Bücher/./😀", "Bücher\\😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::normal_path_text(c.in), c.out) << c.in;
}

TEST(SameFolderTest, IgnoresLetterCaseAndResolvesNames) {
  TempDir dir;
  fs::create_directories(dir / "Signing" / "sub");
  fs::create_directories(dir / "other");
  const fs::path signing = dir / "Signing";
  // Only "Signing" was created, so the upper-case spelling reaches the same folder through the
  // file system's own case rules.
  EXPECT_TRUE(platform::same_folder(signing, dir / "SIGNING"));
  EXPECT_TRUE(platform::same_folder(signing, dir / "signing" / "sub" / ".."));
  EXPECT_TRUE(platform::same_folder(signing, platform::path_from_text(platform::path_text(signing) + "\\")));
  EXPECT_FALSE(platform::same_folder(signing, dir / "other"));
  EXPECT_FALSE(platform::same_folder(signing, dir / "Signing" / "sub"));
  // Folders that do not exist yet are compared by their texts.
  // (Narrow texts are not UTF-8 for fs::path on Windows; non-ASCII names go through path_from_text.)
  EXPECT_TRUE(platform::same_folder(dir / "Neu" / platform::path_from_text("Ä"),
                                    dir / "neu" / platform::path_from_text("ä")));
  // Case folding must reach beyond ASCII, as with Ä and ä above, yet still keep different letters
  // apart.
  EXPECT_FALSE(platform::same_folder(dir / "Neu" / platform::path_from_text("Ä"),
                                     dir / "Neu" / platform::path_from_text("Ö")));
  EXPECT_FALSE(platform::same_folder(dir / "Neu", dir / "Neu2"));
  // One folder exists and the other does not, so they cannot be the same.
  EXPECT_FALSE(platform::same_folder(signing, dir / "missing"));
}

// ---- environment --------------------------------------------------------------------------------

TEST(EnvironmentTest, ReadsUnicodeEmptyAndUnsetValues) {
  const std::wstring name = L"KELMORA_TEST_" + unique_suffix();
  const std::string utf8_name = platform::path_text(fs::path(name));
  // Checks that the name is really unset, so that the later results come from this test's own
  // settings.
  EXPECT_EQ(platform::get_env(utf8_name), std::nullopt);
  ASSERT_TRUE(SetEnvironmentVariableW(name.c_str(), L"C:\\Nutzer\\Jürgen 😀"));
  EXPECT_EQ(platform::get_env(utf8_name), "C:\\Nutzer\\Jürgen 😀");
  // GetEnvironmentVariableW returns 0 for an empty value as well as for an unset one; only the
  // last error tells them apart, and get_env has to keep the difference.
  ASSERT_TRUE(SetEnvironmentVariableW(name.c_str(), L""));
  EXPECT_EQ(platform::get_env(utf8_name), "");
  // Longer than the first buffer.
  const std::wstring long_value(5000, L'x');
  // For a buffer that is too small Windows returns the size needed including the terminator, 5001
  // here, while on success it returns the length without it. The exact comparison catches a result
  // that is cut short or one character too long.
  ASSERT_TRUE(SetEnvironmentVariableW(name.c_str(), long_value.c_str()));
  EXPECT_EQ(platform::get_env(utf8_name), std::string(5000, 'x'));
  // A null value removes the variable, unlike the empty string set earlier.
  SetEnvironmentVariableW(name.c_str(), nullptr);
  EXPECT_EQ(platform::get_env(utf8_name), std::nullopt);
}

TEST(EnvironmentTest, HomeIsTheUserProfile) {
  wchar_t saved[4096];
  DWORD n = GetEnvironmentVariableW(L"USERPROFILE", saved, 4096);
  ASSERT_TRUE(SetEnvironmentVariableW(L"USERPROFILE", L"C:\\Users\\Jürgen"));
  EXPECT_EQ(platform::home_folder().wstring(), L"C:\\Users\\Jürgen");

  // Without USERPROFILE the folder is put together from HOMEDRIVE and HOMEPATH: "D:" and
  // "\Profile" give D:\Profile.
  ASSERT_TRUE(SetEnvironmentVariableW(L"USERPROFILE", nullptr));
  ASSERT_TRUE(SetEnvironmentVariableW(L"HOMEDRIVE", L"D:"));
  ASSERT_TRUE(SetEnvironmentVariableW(L"HOMEPATH", L"\\Profile"));
  EXPECT_EQ(platform::home_folder().wstring(), L"D:\\Profile");
  // The environment belongs to the whole process, so USERPROFILE is put back for later tests. `n`
  // is 0 if it was unset, and null then leaves it unset.
  SetEnvironmentVariableW(L"USERPROFILE", n ? saved : nullptr);
}

// ---- starting programs --------------------------------------------------------------------------

std::string wait_for_file(const fs::path& path) {
  // Polls up to 300 times at 50 ms, about 15 seconds. Existence is the only signal, so the helper
  // must have the file complete when it appears under this name. The "<timeout>" text makes a
  // missing file recognisable in the failed comparison.
  for (int i = 0; i < 300 && !fs::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return fs::exists(path) ? read_bytes(path) : std::string("<timeout>");
}

TEST(SpawnTest, PassesEveryArgumentUnchanged) {
  TempDir dir;
  const fs::path out = dir / "argv.bin";
  // The helper gets the output path as its first argument; the arguments under test follow and are
  // the only ones expected in the file.
  std::vector<std::string> argv = {platform::path_text(helper_program(L"kelmora_argv_echo.exe")),
                                   platform::path_text(out)};
  // Windows hands a program one command line, which its C runtime splits again, so each entry
  // exercises a quoting rule. An empty argument needs quotes to survive, and backslashes count
  // double only before a quote: a\\"b has to travel as a\\\\\"b, five backslashes and the quote.
  const std::vector<std::string> args = {"plain",      "",         "two words",           "quote\"inside",
                                         "trailing\\", "space\\ ", "\\\\server\\share x", "a\\\\\"b",
                                         "Jürgen 😀",   "tab\tx"};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::spawn_detached(argv);

  std::string expected;
  // Every argument ends with a NUL, so the empty one stays visible as two NULs in a row after
  // "plain".
  for (const auto& arg : args) expected += arg + '\0';
  EXPECT_EQ(wait_for_file(out), expected);
}

TEST(SpawnTest, ReportsProgramsThatCannotStart) {
  EXPECT_EQ(
      message_of([] { platform::spawn_detached({"kelmora-no-such-program-xyz"}); }),
      "kelmora-no-such-program-xyz: " + platform::error_message(std::error_code(2, std::system_category())));
  const std::string missing = message_of([] { platform::spawn_detached({"C:\\no\\such\\program.exe"}); });
  // Only the start is compared: the folders are missing too, so the system may answer with a
  // different code than for a missing file.
  EXPECT_EQ(missing.rfind("C:\\no\\such\\program.exe: [WinError ", 0), 0u) << missing;
  // Refused are an empty list, an empty program name and an argument with an embedded NUL, which
  // would cut the command line short. The explicit length 3 is needed, since a string built from
  // the literal alone would stop at "a".
  for (const std::vector<std::string>& refused :
       {std::vector<std::string>{}, {""}, {"cmd", std::string("a\0b", 3)}}) {
    const auto error = os_error_of([&] { platform::spawn_detached(refused); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), std::errc::invalid_argument);
  }
}

TEST(ShellTest, HandsOnlyAddressesAndFoldersToTheShell) {
  TempDir dir;
  write_bytes(dir / "tool.exe", "MZ");
  // The shell would start either of these as a program, so open_url must reject them before
  // handing anything over.
  for (const std::string& refused : {platform::path_text(dir / "tool.exe"), std::string("notepad")}) {
    const auto error = os_error_of([&] { platform::open_url(refused); });
    ASSERT_TRUE(error) << refused;
    EXPECT_EQ(error->code(), std::make_error_code(std::errc::invalid_argument)) << refused;
  }
  // A file that exists but is no folder gives ERROR_DIRECTORY, 267, and so differs from a missing
  // path, which gives 2.
  const auto file = os_error_of([&] { platform::open_folder(dir / "tool.exe"); });
  ASSERT_TRUE(file);
  EXPECT_EQ(file->code(), std::error_code(ERROR_DIRECTORY, std::system_category()));
  EXPECT_EQ(file->what(), platform::error_message(file->code(), fs::absolute(dir / "tool.exe")));
  EXPECT_EQ(std::string(file->what()).rfind("[WinError 267] ", 0), 0u) << file->what();
  const auto missing = os_error_of([&] { platform::open_folder(dir / "missing"); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(std::string(missing->what()).rfind("[WinError 2] ", 0), 0u) << missing->what();
}

// ---- clipboard ----------------------------------------------------------------------------------

// A 2 x 2 packed DIB: BITMAPINFOHEADER and two rows of 24-bit pixels padded to four bytes.
std::string small_dib() {
  BITMAPINFOHEADER header{};
  header.biSize = sizeof(header);
  header.biWidth = 2;
  header.biHeight = 2;
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biCompression = BI_RGB;
  // Each row has 2 pixels of 3 bytes, 6 bytes padded to 8, and two rows make 16.
  header.biSizeImage = 16;
  std::string dib(reinterpret_cast<const char*>(&header), sizeof(header));
  // The length is given explicitly because the pixel data contains NULs, at the first of which the
  // string would otherwise end. With the 40-byte header the DIB is 56 bytes long.
  dib += std::string("\x10\x20\x30\x40\x50\x60\0\0\x70\x80\x90\xa0\xb0\xc0\0\0", 16);
  return dib;
}

// Opens the clipboard from another thread: that only succeeds when nobody holds it open.
bool clipboard_free_for_others() {
  // launch::async forces a separate thread; under the default policy the lambda might run on the
  // calling thread, and the probe would say nothing about others.
  return std::async(std::launch::async,
                    [] {
                      if (!OpenClipboard(nullptr)) return false;
                      CloseClipboard();
                      return true;
                    })
      .get();
}

TEST(ClipboardTest, PutsThePackedBitmapAsDibAndClosesTheClipboard) {
  if (!clipboard_free_for_others()) GTEST_SKIP() << "clipboard not available";
  const std::string dib = small_dib();
  platform::set_clipboard_dib(dib);
  EXPECT_TRUE(clipboard_free_for_others());

  // Wine hands the clipboard to the X server asynchronously; read back for up to two seconds.
  std::string copied;
  for (int attempt = 0; attempt < 40 && copied != dib; ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A failed open uses up one attempt, so the loop ends even if the clipboard never becomes
    // available.
    if (!OpenClipboard(nullptr)) continue;
    HANDLE data = IsClipboardFormatAvailable(CF_DIB) ? GetClipboardData(CF_DIB) : nullptr;
    if (data) {
      const char* bytes = static_cast<const char*>(GlobalLock(data));
      // GlobalSize may exceed the size asked for at allocation, so the copy is capped at the
      // length of the DIB. The memory belongs to the clipboard: it is copied before CloseClipboard
      // and not freed here.
      if (bytes) copied.assign(bytes, std::min<std::size_t>(GlobalSize(data), dib.size()));
      GlobalUnlock(data);
    }
    CloseClipboard();
  }
  EXPECT_EQ(copied, dib);
}

TEST(ClipboardTest, FailsWhileAnotherHolderHasItOpenAndRejectsShortData) {
  if (!clipboard_free_for_others()) GTEST_SKIP() << "clipboard not available";
  // Five bytes cannot hold even the 40-byte header.
  const auto short_data = os_error_of([] { platform::set_clipboard_dib("short"); });
  ASSERT_TRUE(short_data);
  EXPECT_EQ(short_data->code(), std::errc::invalid_argument);

  // `opened` tells the test that the holder has made its attempt, and `done` keeps the holder
  // waiting, with the clipboard open, until the checks are over.
  std::promise<void> opened;
  std::promise<void> done;
  // The holder opens the clipboard for a window of its own, as a program would: Wine keeps only
  // another window out then, not a second opening without a window.
  std::thread holder([&] {
    // A message-only window is never shown. It is created and destroyed inside the thread because
    // DestroyWindow works only on the thread that created the window.
    HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    const bool ok = window != nullptr && OpenClipboard(window);
    // Set even if opening failed, since the test would otherwise wait for ever; the check after
    // the wait finds out whether the clipboard is really held.
    opened.set_value();
    done.get_future().wait();
    if (ok) CloseClipboard();
    if (window) DestroyWindow(window);
  });
  opened.get_future().wait();
  // EXPECT rather than ASSERT: returning from here would destroy a joinable std::thread, which
  // ends the process through std::terminate.
  EXPECT_FALSE(clipboard_free_for_others())
      << "the holder could not open the clipboard, or it is not exclusive";
  const std::string held = message_of([] { platform::set_clipboard_dib(small_dib()); });
  EXPECT_EQ(held.rfind("OpenClipboard: [WinError ", 0), 0u) << held;
  // Must come before join(), because the holder waits for it before it closes the clipboard and
  // finishes.
  done.set_value();
  holder.join();
  // The same call succeeds now, so the earlier failure came from the holder and left nothing open.
  platform::set_clipboard_dib(small_dib());
  EXPECT_TRUE(clipboard_free_for_others());
}

// ---- console of a GUI-subsystem program ----------------------------------------------------------

// Runs the GUI-subsystem probe with `word`, handing it `output` as standard output and error when given
// (otherwise no standard handles at all, as a terminal starts a GUI program); returns its exit code.
DWORD run_console_probe(const std::wstring& word, HANDLE output = nullptr) {
  const fs::path program = helper_program(L"kelmora_console_probe.exe");
  std::wstring command = L"\"" + program.wstring() + L"\" " + word;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  if (output) {
    // With this flag the child takes its standard handles from the structure; standard input stays
    // null.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output;
    startup.hStdError = output;
  }
  PROCESS_INFORMATION info{};
  // Handles are inherited only when an output is passed, and the caller must have created that
  // handle as inheritable.
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, output != nullptr, 0, nullptr,
                      nullptr, &startup, &info))
    return static_cast<DWORD>(-1);
  WaitForSingleObject(info.hProcess, 60000);  // a guard against hanging only
  DWORD code = static_cast<DWORD>(-1);
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return code;
}

class ConsoleTest : public ::testing::Test {
 protected:
  // Under CTest the test program's own output is a pipe and it may have no console: give it one, as a
  // terminal has. Its own printing keeps going to the pipe.
  static void SetUpTestSuite() { AllocConsole(); }
  // Differs from run to run, so finding it in captured output shows that this very start of the
  // probe wrote it.
  std::wstring word_ = L"kelmora-console-" + unique_suffix();
};

// Started from a console program without standard handles, the probe attaches and its writes go
// through. On Windows they can only go through the console it attached to; Wine already hands a GUI
// child its parent's console, so there this shows the attaching, not the reopening of the streams
// (and Wine's console does not return what was written, so the screen is not read back).
TEST_F(ConsoleTest, GuiProgramPrintsIntoTheConsoleItWasStartedFrom) {
  EXPECT_EQ(run_console_probe(word_), 0u);
}

TEST_F(ConsoleTest, RedirectedOutputStaysWhereTheParentSentIt) {
  TempDir dir;
  const fs::path file = dir / "out.txt";
  // The TRUE marks the file handle as inheritable; otherwise the handle value would mean nothing
  // in the child.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE output = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(output, INVALID_HANDLE_VALUE);
  EXPECT_EQ(run_console_probe(word_, output), 0u);
  // The child has ended and this last handle is closed, so the file is complete and can be opened
  // without a sharing conflict.
  CloseHandle(output);
  const std::string narrow = platform::path_text(fs::path(word_));
  const std::string written = read_bytes(file);
  // Standard output and standard error share one handle, so both texts land in this file. Each is
  // searched for separately, which leaves their order open.
  EXPECT_THAT(written, HasSubstr(narrow + "\r\n")) << written;
  EXPECT_THAT(written, HasSubstr("err:" + narrow)) << written;
}

// It gives the console up (under CTest every test runs in a process of its own).
TEST_F(ConsoleTest, WithoutAParentConsoleNothingIsAttached) {
  // The probe inherits no console once its parent has none, and it reports that with exit code 3.
  // SetUpTestSuite runs only once per suite, so a console test that ran later in this process
  // would find no console either.
  FreeConsole();
  EXPECT_EQ(run_console_probe(word_), 3u);
}

}  // namespace

namespace {

// The system's answer for files without a signature: untrusted, with the system's words, never a throw.
TEST(SystemTrustTest, UnsignedAndMissingFilesAreNotTrusted) {
  TempDir dir;
  write_bytes(dir / "plain.exe", "MZ not really a program");
  // The missing file takes the same path as the unsigned one: an answer with a verdict and a text,
  // so callers need no separate handling for it.
  for (const fs::path& file : {dir / "plain.exe", dir / "missing.exe"}) {
    SCOPED_TRACE(file.string());
    const platform::TrustAnswer answer = platform::system_trust(file);
    EXPECT_EQ(answer.verdict, platform::SystemTrust::untrusted);
    EXPECT_FALSE(answer.detail.empty());
  }
}

}  // namespace
