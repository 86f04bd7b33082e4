#pragma once
// Whole-file reading and writing, and the lock that orders writers of one folder.
//
// Every file Kelmora writes is replaced whole: written completely under a temporary name in the same
// folder, closed, then renamed over the target, so a failure at any point leaves the previous file as
// it was (and removes the temporary file again). The temporary name is the target's name, a dot,
// twelve random lower-case hexadecimal digits and ".tmp" ("kelmora.csv.3f9a0c7e12b4.tmp"): two writers
// of one target, in two processes or on two machines sharing the folder, never meet under one name.
// It is created exclusively and never through a link; when the name is taken (by a writer, by a file
// planted there, by a left-over of a crashed run), another one is drawn. Nothing found under such a
// name is ever removed: it may be another writer's file in the middle of its work.
//
// Reading: only regular files are read. Every file is opened without waiting (a pipe or device swapped
// in under the name is refused by the open handle's facts, never read) and, with
// ReadOptions::follow_links false, a link under the name is refused too.
//
// Errors: every failure throws kelmora::FileError whose text is the platform's error_message() naming
// the file concerned ("[Errno 2] No such file or directory: '/x/a.csv'"); the platform layer's OsError
// is turned into it here, once, so callers above see one type. Refusals of this layer itself read:
//   '<path>': eine Verknüpfung wird nicht gelesen, nur eine gewöhnliche Datei
//   '<path>': keine gewöhnliche Datei (Gerät, Pipe oder Socket); sie wird nicht gelesen
//   '<path>': die Datei wurde während des Lesens geändert (Größe oder Änderungszeit)
//   '<path>': größer als die Grenze von <n> Bytes                       (FileTooLarge)
//   Der Ordner '<folder>' wird von einem anderen Kelmora-Vorgang geschrieben; nach <s> Sekunden
//   Warten wurde aufgegeben. Bitte später erneut versuchen.               (FolderBusy)
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/bulk_memory.hpp"
#include "core/error.hpp"
#include "platform/platform.hpp"

namespace kelmora::files {

namespace fs = std::filesystem;

// A file larger than ReadOptions::max_bytes allows. what() is the refusal above; callers that know
// why the limit exists say so in their own message.
class FileTooLarge : public FileError {
 public:
  FileTooLarge(const std::string& message, std::uint64_t limit) : FileError(message), limit_(limit) {}
  std::uint64_t limit() const { return limit_; }

 private:
  std::uint64_t limit_;
};

struct ReadOptions {
  // Whether a link under the file's own name is followed (links in the folders above always are).
  // Off for files in folders that others can write: a link there could lead to a file only the user
  // may read, whose contents would then travel on.
  bool follow_links = true;
  // The most bytes a file may have: checked on the open file before reading and while reading, so a
  // file that grows meanwhile is refused as soon as it passes the limit, and memory stays bounded.
  std::uint64_t max_bytes = UINT64_MAX;
  // read_bulk reads a file of at least this many bytes as two halves side by side (POSIX systems, more
  // than one processor; tasks::worth_splitting). Only the speed depends on it.
  std::size_t read_in_halves_from = std::size_t{8} << 20;
};

// A regular file open for reading (see Reading at the top), closed when this goes: for readers that
// pick their own pieces of a file. Throws FileError naming the file when it cannot be opened or is
// anything else, and FileTooLarge beyond ReadOptions::max_bytes.
class RegularFile {
 public:
  RegularFile(const fs::path& path, const ReadOptions& options);
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  // The facts of the open file when it was opened.
  const platform::FileFacts& facts() const { return facts_; }
  // Reads up to `n` bytes from `offset`; fewer only at the end of the file.
  std::size_t read_at(char* into, std::size_t n, std::uint64_t offset) const;
  // Throws FileTooLarge when `bytes` pass the limit.
  void check_size(std::uint64_t bytes) const;
  // Throws when the file's size or time changed since it was opened, or `read` is not its size.
  void check_unchanged(std::uint64_t read) const;

 private:
  fs::path path_;
  std::uint64_t limit_;
  platform::InputFile file_;
  platform::FileFacts facts_;
};

// The whole file as bytes. Throws FileError naming the file and the cause.
std::string read_file(const fs::path& path, ReadOptions options = {});
// The same in bulk memory (see core/bulk_memory.hpp), for a large file read whole and then parsed. On
// POSIX systems a file of ReadOptions::read_in_halves_from bytes and more is read by two threads, a half
// each. A file that grows while it is read is read on, up to max_bytes.
bulk::Bytes read_bulk(const fs::path& path, ReadOptions options = {});
// Reads the file from start to end in pieces of at most 1 MiB and hands each to `consume`, so that a
// file of any size is read in constant memory. A file whose size or modification time changed while
// it was read, or that ended elsewhere than its size said, throws FileError ("... während des Lesens
// geändert ...") after the last piece: what was handed on is no one state of the file. Throws
// FileError naming the file (also for a folder); an exception of `consume` propagates after the file
// is closed.
void read_chunks(const fs::path& path, const std::function<void(std::string_view)>& consume,
                 ReadOptions options = {});
// True when path names an existing regular file (following links).
bool is_regular_file(const fs::path& path);

// Whether a file holds exactly a stream of bytes handed over in pieces: the file is read along in step,
// into a buffer of its own, so the stream never has to exist whole. Anything but an existing regular
// file (a link too), a file that cannot be opened or read, and the first differing byte all count as a
// difference;
// nothing is thrown, since the answer only decides whether the file is written again. Derived files
// that already hold what would be written are left alone this way, with their time stamps.
class ContentCheck {
 public:
  explicit ContentCheck(const fs::path& path);
  ~ContentCheck();
  ContentCheck(const ContentCheck&) = delete;
  ContentCheck& operator=(const ContentCheck&) = delete;

  // Compares the stream's next bytes with the file's next bytes.
  void compare(std::string_view bytes);
  // True once any difference was found; nothing more is read then.
  bool differs() const { return !file_.is_open(); }
  // True when the stream so far is the whole file: no byte differed and the file ends here.
  bool same();

 private:
  void give_up() noexcept;

  platform::InputFile file_;  // closed once a difference was found
  std::uint64_t offset_ = 0;
  bulk::Bytes buffer_;
};

struct WriteOptions {
  // Force the bytes and then the rename to the disk before returning. Files that the next run derives
  // again from their sources (the journal, the site) skip it for speed.
  bool durable = true;
  // With `durable`, whether the rename is forced to the disk too (POSIX: an fsync of the folder). A
  // file whose previous version serves as well after a crash can leave that to the system: on Linux
  // the folder's fsync waits until every file renamed in the same moment is on the disk, such as the
  // whole journal written just before the ledger.
  bool durable_rename = true;
  // Readable and writable by the owner only, from the temporary file's creation on (0600 on POSIX).
  bool owner_only = false;
  // The target was named by the user (an export, a saved image) and may be a device or a pipe
  // (/dev/stdout). Renaming over such a target would remove it, so the bytes go straight into it.
  // Never set for the program's own files: there a device or pipe planted under the name is replaced.
  bool user_chosen_target = false;
};

// One replacement of a file in progress: the constructor creates the temporary file, write() appends
// to it, commit() closes it and renames it over the target. Destroyed without commit(), or after any
// failure, it closes and removes the temporary file and the target stays untouched. Every failure
// throws FileError with the system's message naming the file concerned, usually the temporary one
// ("[Errno 28] No space left on device: '/x/kelmora.csv.3f9a0c7e12b4.tmp'"); a folder standing at the target
// throws "[Errno 21] Is a directory: '<target>'". The target's cached contents are let go of when the
// temporary file has been created (platform::FileHold::forget_cached_contents); its bytes stay as they are.
class AtomicWriter {
 public:
  explicit AtomicWriter(const fs::path& target, WriteOptions options = {});
  ~AtomicWriter();
  AtomicWriter(const AtomicWriter&) = delete;
  AtomicWriter& operator=(const AtomicWriter&) = delete;

  // Appends `bytes`. The file goes to the disk as it grows, WRITEBACK_STEP bytes at a time, so that
  // neither the flush nor the rename at the end waits for all of it: on Linux, ext4 writes out what is
  // still unwritten of a file renamed over another before the rename returns.
  void write(std::string_view bytes);
  // Forces the bytes to the disk (when durable) and closes the temporary file, so that commit() only
  // renames it: the flush can happen before other files are replaced, which it would otherwise wait
  // for. Nothing can be written afterwards.
  void seal();
  // seal() unless done, then the rename over the target. The replaced file is let go of in the
  // background (platform::release_in_background), since freeing it can take as long as writing it.
  void commit();

 private:
  // Runs one step on the file; an OsError discards the temporary file and becomes FileError.
  template <typename Step>
  void attempt(Step&& step);
  void discard() noexcept;

  fs::path target_;
  fs::path temp_;  // empty when writing straight into a device or pipe
  WriteOptions options_;
  platform::OutputFile file_;
  static constexpr std::uint64_t WRITEBACK_STEP = 16 << 20;
  std::uint64_t written_ = 0;
  std::uint64_t written_back_ = 0;  // how much of the file is handed to the disk
  bool sealed_ = false;
  bool finished_ = false;
};

// A fresh temporary name for replacing `target` (see the top): "<name>.<12 hex digits>.tmp" in the
// same folder.
fs::path temp_path(const fs::path& target);
// Replaces `path` with `content` through an AtomicWriter.
void write_file_atomic(const fs::path& path, std::string_view content, WriteOptions options = {});
// Replaces `target` with a byte-for-byte copy of `from`, read in pieces. A source that cannot be read
// throws FileError naming the source; the target stays untouched.
void copy_file_atomic(const fs::path& from, const fs::path& target, WriteOptions options = {});
// Creates the folder and its missing parents; an existing folder is fine. Throws FileError.
void create_directories(const fs::path& path);

// The folder is being written by another Kelmora process (or another synchroniser in this one) for
// longer than the wait allowed.
class FolderBusy : public FileError {
 public:
  using FileError::FileError;
};

// The name of the lock file every writer of a folder's Kelmora files takes: "kelmora.lock". It is
// created on first use and stays.
inline constexpr std::string_view LOCK_FILE_NAME = "kelmora.lock";
// How long a writer waits for another one by default: long enough for a synchronisation of a journal
// of millions of entries on a slow share.
inline constexpr std::chrono::seconds FOLDER_LOCK_WAIT{120};

// Holds the lock of a folder (platform::FileLock on LOCK_FILE_NAME in it) for as long as it lives, so
// that writers of the folder's files, in any process, take turns. Waits for a holder to let go, for at
// most `wait` (0: one attempt), and then throws FolderBusy. A lock file that cannot be opened or
// locked (no such folder, no permission, a link, a folder or a pipe planted under the name) throws
// FileError naming it.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& folder, std::chrono::milliseconds wait = FOLDER_LOCK_WAIT);

 private:
  platform::FileLock lock_;
};

}  // namespace kelmora::files
