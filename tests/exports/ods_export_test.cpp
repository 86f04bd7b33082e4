// The OpenDocument archive: entry order, compression, headers and time stamps, read back byte by byte.
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <string>
#include <vector>

#include "export_fixtures.hpp"
#include "exports/exports.hpp"
#include "support/matchers.hpp"
#include "support/test_support.hpp"

namespace kelmora {
namespace {

namespace fs = std::filesystem;

// Writes a two-record archive and inspects it twice: first as raw little-endian bytes, where
// header fields can be checked exactly, then through libzip, which unpacks the entries. u16 and
// u32 are the readers under both raw walks, one over the local headers from offset 0 and one over
// the central directory. Their at() calls throw on a truncated file instead of reading past its
// end. A second test compares the XML builders with literal text, so the archive test can use
// those builders as its reference.
std::uint32_t u16(const std::string& b, std::size_t at) {
  return static_cast<unsigned char>(b.at(at)) | (static_cast<unsigned char>(b.at(at + 1)) << 8);
}
std::uint32_t u32(const std::string& b, std::size_t at) { return u16(b, at) | (u16(b, at + 2) << 16); }

struct LocalEntry {
  std::size_t offset;
  std::string name;
  std::uint32_t flags, method, time, date, compressed_size, extra_length;
};

// A local header has 30 fixed bytes, followed by the name, the extra field and the packed data, so
// the next header is found by adding up lengths. The walk ends at the first other signature,
// normally the central directory, and returns what it has read so far.
std::vector<LocalEntry> local_entries(const std::string& bytes) {
  std::vector<LocalEntry> entries;
  std::size_t at = 0;
  while (at + 30 <= bytes.size() && u32(bytes, at) == 0x04034b50) {
    // The braces fill the struct by position, so the order here must match the order of its
    // members.
    LocalEntry e{at,
                 bytes.substr(at + 30, u16(bytes, at + 26)),
                 u16(bytes, at + 6),
                 u16(bytes, at + 8),
                 u16(bytes, at + 10),
                 u16(bytes, at + 12),
                 u32(bytes, at + 18),
                 u16(bytes, at + 28)};
    entries.push_back(e);
    // Relies on the packed size in the local header, which is zero when a data descriptor follows
    // the data; the flags check in the test rules that out.
    at += 30 + e.name.size() + e.extra_length + e.compressed_size;
  }
  return entries;
}

// Failures come back as bracketed marker texts, so a comparison with the expected content fails
// and shows the reason. A read error, which libzip reports as -1, ends in the last marker like a
// short read.
std::string read_entry(zip_t* archive, const char* name) {
  zip_stat_t st;
  if (zip_stat(archive, name, 0, &st) != 0) return "<missing>";
  std::string data(static_cast<std::size_t>(st.size), '\0');
  zip_file_t* f = zip_fopen(archive, name, 0);
  if (!f) return "<unreadable>";
  const auto n = zip_fread(f, data.data(), data.size());
  zip_fclose(f);
  return n == static_cast<zip_int64_t>(data.size()) ? data : "<short>";
}

TEST(OdsExport, ArchiveHasThreePlainEntriesInOrderStampedWithLocalTime) {
  testing::TempDir dir;
  const fs::path target = dir / "journal.ods";
  const RecordList records = {testing::tricky_automatic(), testing::make_record(RecordOrigin::Manual, "m")};
  // 2026-03-14T15:09:27Z is 16:09:27 in Berlin (TZ is fixed for the tests); DOS time keeps even seconds.
  exports::export_ods(records, target, 1773500967);
  const std::string bytes = testing::read_bytes(target);

  const auto entries = local_entries(bytes);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "mimetype");
  EXPECT_EQ(entries[0].offset, 0u);
  EXPECT_EQ(entries[0].method, 0u);
  // The data starts at 38: 30 header bytes plus the 8 letters of mimetype, with no extra field
  // between.
  EXPECT_EQ(bytes.substr(38, exports::ODS_MIMETYPE.size()), exports::ODS_MIMETYPE);
  EXPECT_EQ(entries[1].name, "content.xml");
  EXPECT_EQ(entries[1].method, 8u);
  EXPECT_EQ(entries[2].name, "META-INF/manifest.xml");
  EXPECT_EQ(entries[2].method, 8u);
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.extra_length, 0u);
    EXPECT_EQ(e.flags & 0x0009u, 0u) << "neither encrypted nor with a data descriptor";
    // Hour, minute and half the seconds share 16 bits: 27 / 2 gives 13, which reads back as 26
    // seconds.
    EXPECT_EQ(e.time, (16u << 11) | (9u << 5) | 13u);
    // Years count from 1980, so 2026 is stored as 46.
    EXPECT_EQ(e.date, ((2026u - 1980u) << 9) | (3u << 5) | 14u);
  }

  // Central directory: Unix attributes rw-r--r-- and no extra fields.
  std::size_t central = bytes.find(std::string("PK\x01\x02", 4));
  int central_count = 0;
  while (central != std::string::npos && central + 46 <= bytes.size() && u32(bytes, central) == 0x02014b50) {
    EXPECT_EQ(u16(bytes, central + 4) >> 8, 3u) << "made by Unix";
    // The Unix mode sits in the upper 16 bits of the external attributes; 0100644 is octal and
    // includes the bit for a regular file.
    EXPECT_EQ(u32(bytes, central + 38), 0100644u << 16);
    EXPECT_EQ(u16(bytes, central + 30), 0u);
    ++central_count;
    central += 46 + u16(bytes, central + 28) + u16(bytes, central + 30) + u16(bytes, central + 32);
  }
  // Catches a walk that ended early and so checked fewer entries.
  EXPECT_EQ(central_count, 3);

  int error = 0;
  zip_t* archive = zip_open(target.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(archive, nullptr) << error;
  EXPECT_EQ(zip_get_num_entries(archive, 0), 3);
  EXPECT_EQ(read_entry(archive, "mimetype"), exports::ODS_MIMETYPE);
  EXPECT_EQ(read_entry(archive, "content.xml"), exports::ods_content_xml(records));
  EXPECT_EQ(read_entry(archive, "META-INF/manifest.xml"), exports::ods_manifest_xml());
  zip_discard(archive);
}

TEST(OdsExport, ContentAndManifestAreTheFixedDocuments) {
  EXPECT_EQ(exports::ods_content_xml({}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
            "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
            "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\">\n"
            " <office:body><office:spreadsheet><table:table table:name=\"Kelmora\"><table:table-row>"
            "</table:table-row></table:table></office:spreadsheet></office:body>\n"
            "</office:document-content>\n");
  EXPECT_EQ(exports::ods_manifest_xml(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" "
            "manifest:version=\"1.2\">\n"
            " <manifest:file-entry manifest:full-path=\"/\" "
            "manifest:media-type=\"application/vnd.oasis.opendocument.spreadsheet\"/>\n"
            " <manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/>\n"
            "</manifest:manifest>\n");

  JournalRecord manual = testing::make_record(RecordOrigin::Manual, "m");
  manual.set(Field::Program, "\"Q\" & 'A' <b>");
  const std::string content = exports::ods_content_xml({manual});
  // A manual record puts RecordId first, so the header row must open with it.
  EXPECT_THAT(
      content,
      HasSubstr("<table:table-row><table:table-cell office:value-type=\"string\"><text:p>RecordId</text:p>"
                "</table:table-cell>"));
  EXPECT_THAT(content, HasSubstr("<text:p>&quot;Q&quot; &amp; &#x27;A&#x27; &lt;b&gt;</text:p>"));
}

}  // namespace
}  // namespace kelmora
