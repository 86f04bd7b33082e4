// OpenDocument spreadsheet export: a ZIP archive built in memory with libzip, then written at once.
// Entry order, compression and attributes are fixed so that every reader of OpenDocument recognises
// the file by its leading, uncompressed `mimetype` entry.
#include <zip.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/error.hpp"
#include "exports/exports.hpp"
#include "exports/target_file.hpp"

namespace kelmora::exports {

namespace {

struct DosStamp {
  zip_uint16_t time = 0;
  zip_uint16_t date = 0;
};

// MS-DOS date and time of the local wall-clock time at `now` (two-second resolution; the DOS range
// starts in 1980 and ends in 2107).
DosStamp dos_stamp(timeutil::Seconds now) {
  const auto local = timeutil::to_local_or(now, now).local;
  timeutil::CivilTime t = local;
  if (t.year < 1980) t = {1980, 1, 1, 0, 0, 0};
  if (t.year > 2107) t = {2107, 12, 31, 23, 59, 58};
  DosStamp stamp;
  stamp.time = static_cast<zip_uint16_t>((t.hour << 11) | (t.minute << 5) | (t.second / 2));
  stamp.date = static_cast<zip_uint16_t>(((t.year - 1980) << 9) | (t.month << 5) | t.day);
  return stamp;
}

[[noreturn]] void zip_failure(zip_error_t* error) {
  std::string message = std::string("ZIP-Fehler: ") + zip_error_strerror(error);
  throw Error(message);
}

struct ArchiveDiscard {
  void operator()(zip_t* archive) const noexcept {
    if (archive) zip_discard(archive);
  }
};

struct SourceFree {
  void operator()(zip_source_t* source) const noexcept {
    if (source) zip_source_free(source);
  }
};

// Fastest deflate level: the XML compresses to a few percent anyway, and higher levels cost seconds on
// large journals for a few more kilobytes.
constexpr zip_uint32_t DEFLATE_LEVEL = 1;

void add_entry(zip_t* archive, const char* name, std::string_view data, zip_int32_t method, DosStamp stamp) {
  // The buffer source does not copy; `data` outlives zip_close() in the caller.
  zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
  if (!source) zip_failure(zip_get_error(archive));
  const zip_int64_t index = zip_file_add(archive, name, source, ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(source);
    zip_failure(zip_get_error(archive));
  }
  const auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive, i, method, method == ZIP_CM_DEFLATE ? DEFLATE_LEVEL : 0) != 0 ||
      zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, 0100644u << 16) != 0 ||
      zip_file_set_dostime(archive, i, stamp.time, stamp.date, 0) != 0) {
    zip_failure(zip_get_error(archive));
  }
}

// The finished archive's bytes.
std::string ods_bytes(std::string_view content, std::string_view manifest, DosStamp stamp) {
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, SourceFree> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) zip_failure(&error);
  // The archive takes one reference and drops it on close; keep ours to read the result afterwards.
  zip_source_keep(buffer.get());
  std::unique_ptr<zip_t, ArchiveDiscard> archive(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
  if (!archive) {
    zip_source_free(buffer.get());  // drop the reference meant for the archive
    zip_failure(&error);
  }
  add_entry(archive.get(), "mimetype", ODS_MIMETYPE, ZIP_CM_STORE, stamp);
  add_entry(archive.get(), "content.xml", content, ZIP_CM_DEFLATE, stamp);
  add_entry(archive.get(), "META-INF/manifest.xml", manifest, ZIP_CM_DEFLATE, stamp);
  if (zip_close(archive.get()) != 0) zip_failure(zip_get_error(archive.get()));
  archive.release();

  zip_source_t* src = buffer.get();
  if (zip_source_open(src) != 0) zip_failure(zip_source_error(src));
  std::string bytes;
  if (zip_source_seek(src, 0, SEEK_END) == 0) {
    const zip_int64_t size = zip_source_tell(src);
    if (size > 0 && zip_source_seek(src, 0, SEEK_SET) == 0) {
      bytes.resize(static_cast<std::size_t>(size));
      const zip_int64_t read = zip_source_read(src, bytes.data(), bytes.size());
      if (read != size) {
        zip_source_close(src);
        zip_failure(zip_source_error(src));
      }
    }
  }
  zip_source_close(src);
  if (bytes.empty()) throw Error("ZIP-Fehler: leeres Archiv");
  return bytes;
}

}  // namespace

void export_ods(const RecordList& records, const fs::path& target, timeutil::Seconds now) {
  const std::string content = ods_content_xml(records);
  detail::write_target(target, ods_bytes(content, ods_manifest_xml(), dos_stamp(now)));
}

}  // namespace kelmora::exports
