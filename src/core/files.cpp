#include "core/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <random>
#include <system_error>
#include <type_traits>
#include <utility>

#include "core/bulk_memory.hpp"
#include "core/error.hpp"
#include "core/tasks.hpp"
#include "platform/platform.hpp"

namespace kelmora::files {

namespace {

constexpr std::size_t CHUNK = 1 << 20;

using platform::error_message;

std::string quoted(const fs::path& path) { return "'" + platform::path_text(path) + "'"; }

}  // namespace

RegularFile::RegularFile(const fs::path& path, const ReadOptions& options)
    : path_(path), limit_(options.max_bytes) {
  try {
    file_ = platform::open_for_reading(path, options.follow_links);
    facts_ = file_.facts();
  } catch (const platform::OsError& e) {
    if (e.code() == std::errc::too_many_symbolic_link_levels && !options.follow_links)
      throw FileError(quoted(path) + ": eine Verknüpfung wird nicht gelesen, nur eine gewöhnliche Datei");
    throw FileError(e.what());
  }
  if (facts_.kind == platform::FileKind::folder) throw FileError(error_message(EISDIR, path));
  if (facts_.kind != platform::FileKind::regular)
    throw FileError(quoted(path) +
                    ": keine gewöhnliche Datei (Gerät, Pipe oder Socket); sie wird nicht gelesen");
  check_size(facts_.size);
}

std::size_t RegularFile::read_at(char* into, std::size_t n, std::uint64_t offset) const {
  try {
    return file_.read_at(into, n, offset);
  } catch (const platform::OsError& e) {
    throw FileError(e.what());
  }
}

void RegularFile::check_size(std::uint64_t bytes) const {
  if (bytes > limit_)
    throw FileTooLarge(quoted(path_) + ": größer als die Grenze von " + std::to_string(limit_) + " Bytes",
                       limit_);
}

void RegularFile::check_unchanged(std::uint64_t read) const {
  platform::FileFacts now;
  try {
    now = file_.facts();
  } catch (const platform::OsError& e) {
    throw FileError(e.what());
  }
  if (now.size != facts_.size || now.modified != facts_.modified || read != facts_.size)
    throw FileError(quoted(path_) +
                    ": die Datei wurde während des Lesens geändert (Größe oder Änderungszeit)");
}

void read_chunks(const fs::path& path, const std::function<void(std::string_view)>& consume,
                 ReadOptions options) {
  const RegularFile file(path, options);
  std::string buffer;
  buffer.resize(CHUNK);
  std::uint64_t offset = 0;
  for (;;) {
    const std::size_t got = file.read_at(buffer.data(), buffer.size(), offset);
    if (got == 0) break;
    offset += got;
    file.check_size(offset);
    consume(std::string_view(buffer.data(), got));
  }
  file.check_unchanged(offset);
}

namespace {

// Reads the first `size` bytes of a large file into `base`, the two halves side by side: most of the
// time of reading into fresh memory goes to faulting its pages in, which two threads do at once.
// Returns how many bytes from the start were read; fewer than `size` when the file shrank meanwhile.
// 0 for a file below `halves_from` bytes, and on Windows, where it is read as usual. Throws FileError.
std::size_t read_in_halves(const RegularFile& file, char* base, std::size_t size, std::size_t halves_from) {
  if (platform::is_windows() || size == 0 || !tasks::worth_splitting(size, halves_from)) return 0;
  const std::size_t half = size / 2;
  std::size_t first_end = 0;
  std::size_t second_end = half;
  tasks::run_side_by_side([&] { first_end = file.read_at(base, half, 0); },
                          [&] { second_end = half + file.read_at(base + half, size - half, half); });
  // The halves join up unless the first one came short: then what was read of the second lies behind
  // a gap.
  return first_end < half ? first_end : second_end;
}

// The whole file in a `Buffer` (std::string or bulk::Bytes). The bytes go straight into it, sized
// once from the file's size; room for a little more lets the final read see the end without growing
// it. A file that grows meanwhile is read on, up to the limit.
template <typename Buffer>
Buffer read_whole(const fs::path& path, const ReadOptions& options) {
  const RegularFile file(path, options);
  const auto size = static_cast<std::size_t>(file.facts().size);
  constexpr std::size_t SLACK = 4096;
  Buffer content;
  content.reserve(size + SLACK);
  if constexpr (std::is_same_v<Buffer, std::string>) bulk::prefer_huge_pages(content);
  content.resize(size + SLACK);
  std::size_t used = 0;
  if constexpr (std::is_same_v<Buffer, bulk::Bytes>)
    used = read_in_halves(file, content.data(), size, options.read_in_halves_from);
  for (;;) {
    if (used == content.size()) {
      // Growing past the limit is found by reading one byte more than it allows.
      const std::uint64_t room = std::max(CHUNK, used / 2);
      content.resize(used +
                     static_cast<std::size_t>(std::min<std::uint64_t>(room, options.max_bytes - used) + 1));
    }
    const std::size_t got = file.read_at(content.data() + used, content.size() - used, used);
    if (got == 0) break;
    used += got;
    file.check_size(used);
  }
  content.resize(used);
  return content;
}

}  // namespace

std::string read_file(const fs::path& path, ReadOptions options) {
  return read_whole<std::string>(path, options);
}

bulk::Bytes read_bulk(const fs::path& path, ReadOptions options) {
  return read_whole<bulk::Bytes>(path, options);
}

ContentCheck::ContentCheck(const fs::path& path) {
  // A link counts as a difference, so that writing replaces it as before; a pipe is never waited for.
  try {
    file_ = platform::open_for_reading(path, false);
    if (file_.facts().kind != platform::FileKind::regular) give_up();
  } catch (const platform::OsError&) {
    give_up();
  }
}

ContentCheck::~ContentCheck() { give_up(); }

void ContentCheck::give_up() noexcept {
  file_ = {};
  bulk::release(buffer_);
}

void ContentCheck::compare(std::string_view bytes) {
  while (file_.is_open() && !bytes.empty()) {
    // Pieces of one huge page: the buffer costs a single page fault.
    const std::size_t want = std::min(bytes.size(), platform::HUGE_PAGE_SIZE);
    if (buffer_.size() < want) buffer_.resize(platform::HUGE_PAGE_SIZE);
    std::size_t got = 0;
    try {
      got = file_.read_at(buffer_.data(), want, offset_);
    } catch (const platform::OsError&) {
      got = 0;
    }
    if (got == 0 || std::memcmp(buffer_.data(), bytes.data(), got) != 0) {
      give_up();
      return;
    }
    offset_ += got;
    bytes.remove_prefix(got);
  }
}

bool ContentCheck::same() {
  if (!file_.is_open()) return false;
  char extra;
  try {
    if (file_.read_at(&extra, 1, offset_) == 0) return true;
  } catch (const platform::OsError&) {
  }
  give_up();
  return false;
}

bool is_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

fs::path temp_path(const fs::path& target) {
  // 48 bits from the system's random source: unpredictable for whoever can write the folder, and
  // different for writers on other machines sharing it, where process numbers may repeat.
  static std::mutex mutex;
  static std::random_device source;
  std::uint64_t bits = 0;
  {
    const std::lock_guard lock(mutex);
    bits = (std::uint64_t{source()} << 32) ^ source();
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string suffix = ".000000000000.tmp";
  for (std::size_t i = 0; i < 12; ++i) suffix[1 + i] = digits[(bits >> (4 * i)) & 15];
  fs::path temp = target;
  temp += suffix;
  return temp;
}

AtomicWriter::AtomicWriter(const fs::path& target, WriteOptions options)
    : target_(target), options_(options) {
  std::error_code ec;
  // Following links: a link to a folder counts as a folder, a link to a device as a device.
  const fs::file_status status = fs::status(target, ec);
  if (fs::is_directory(status)) throw FileError(error_message(EISDIR, target));
  try {
    if (options.user_chosen_target && fs::exists(status) && !fs::is_regular_file(status)) {
      file_ = platform::open_existing_for_writing(target);
    } else {
      // A name that is taken belongs to someone else (or was planted): another one is drawn.
      constexpr int ATTEMPTS = 8;
      for (int attempt = 1; !file_.is_open(); ++attempt) {
        temp_ = temp_path(target);
        try {
          file_ = platform::create_new_file(temp_, options.owner_only);
        } catch (const platform::OsError& e) {
          if (e.code() != std::errc::file_exists || attempt == ATTEMPTS) throw;
        }
      }
      // Nobody reads the replaced contents again: their memory can take the new ones as they are written.
      if (fs::is_regular_file(status)) platform::FileHold(target).forget_cached_contents();
    }
  } catch (const platform::OsError& e) {
    // Nothing was created: a failed creation leaves no temporary file of ours behind.
    finished_ = true;
    throw FileError(e.what());
  }
}

AtomicWriter::~AtomicWriter() {
  if (!finished_) discard();
}

void AtomicWriter::discard() noexcept {
  finished_ = true;
  file_ = {};  // closes the file, ignoring a failure: it is removed next
  if (!temp_.empty()) {
    std::error_code ec;
    fs::remove(temp_, ec);
  }
}

template <typename Step>
void AtomicWriter::attempt(Step&& step) {
  try {
    std::forward<Step>(step)();
  } catch (const platform::OsError& e) {
    discard();
    throw FileError(e.what());
  }
}

void AtomicWriter::write(std::string_view bytes) {
  attempt([&] { file_.write(bytes); });
  written_ += bytes.size();
  if (!temp_.empty() && written_ - written_back_ >= WRITEBACK_STEP) {
    file_.start_writeback(written_back_, written_ - written_back_);
    written_back_ = written_;
  }
}

void AtomicWriter::seal() {
  if (sealed_) return;
  attempt([&] {
    // A device or pipe is not synchronised: there is no file whose survival depends on it.
    if (options_.durable && !temp_.empty()) file_.sync();
    file_.close();
  });
  sealed_ = true;
}

void AtomicWriter::commit() {
  seal();
  // The file replaced is let go of in the background: freeing it can take as long as writing it.
  platform::FileHold replaced;
  if (!temp_.empty()) replaced = platform::FileHold(target_);
  attempt([&] {
    if (!temp_.empty()) platform::replace_file(temp_, target_);
  });
  if (replaced.holds()) platform::release_in_background(std::move(replaced));
  finished_ = true;
  if (temp_.empty()) return;
  // Make the rename itself durable; a failure here changes nothing the caller could act on.
  if (options_.durable && options_.durable_rename)
    platform::sync_folder(target_.has_parent_path() ? target_.parent_path() : fs::path("."));
}

void write_file_atomic(const fs::path& path, std::string_view content, WriteOptions options) {
  AtomicWriter writer(path, options);
  writer.write(content);
  writer.commit();
}

void copy_file_atomic(const fs::path& from, const fs::path& target, WriteOptions options) {
  const RegularFile file(from, ReadOptions{});
  AtomicWriter writer(target, options);
  std::string buffer(CHUNK, '\0');
  std::uint64_t offset = 0;
  for (;;) {
    const std::size_t got = file.read_at(buffer.data(), buffer.size(), offset);
    if (got == 0) break;
    offset += got;
    writer.write(std::string_view(buffer.data(), got));
  }
  writer.commit();
}

void create_directories(const fs::path& path) {
  if (path.empty()) return;
  std::error_code ec;
  if (fs::is_directory(path, ec)) return;
  if (fs::exists(path, ec)) throw FileError(error_message(EEXIST, path));
  fs::create_directories(path, ec);
  if (ec) {
    // Name the first part of the path that could not be created, as the system does.
    fs::path failing = path;
    for (fs::path p = path; !p.empty() && p.has_parent_path() && p.parent_path() != p; p = p.parent_path()) {
      std::error_code e2;
      if (fs::exists(p.parent_path(), e2)) {
        failing = p;
        break;
      }
    }
    throw FileError(error_message(ec, failing));
  }
}

FolderLock::FolderLock(const fs::path& folder, std::chrono::milliseconds wait) {
  const fs::path path = folder / platform::path_from_text(LOCK_FILE_NAME);
  const auto give_up = std::chrono::steady_clock::now() + wait;
  // Short waits first, so that a writer that is almost done costs little; then a few a second.
  std::chrono::milliseconds pause{5};
  for (;;) {
    try {
      lock_ = platform::try_lock_file(path);
    } catch (const platform::OsError& e) {
      throw FileError(e.what());
    }
    if (lock_.held()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= give_up) {
      throw FolderBusy("Der Ordner " + quoted(folder) +
                       " wird von einem anderen Kelmora-Vorgang geschrieben; nach " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
                       " Sekunden Warten wurde aufgegeben. Bitte später erneut versuchen.");
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, give_up - now));
    pause = std::min(pause * 2, std::chrono::milliseconds{200});
  }
}

}  // namespace kelmora::files
