/*
 * Writes a zip archive with libzip, adding entries in the given order. Directories are added with
 * zip_dir_add, and files come from in-memory buffers with the chosen compression. Unix external
 * attributes are set from the raw value or from the mode. A failure to open or add anything ends
 * with ADD_FAILURE and an empty result, while compression and attribute failures only EXPECT, so
 * the archive is still written. On success the bytes are read back from the file.
 */
#include "testing/zip_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include "internal/base/handle.h"
#include "testing/temp_dir.h"

namespace orvane::testing {

std::string MakeZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries,
                    ZipMethod method) {
  int err = 0;
  // Discarded on every way out but a successful zip_close, which frees it itself.
  base::CHandle<zip_t, zip_discard> archive(
      zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err));
  zip_t* za = archive.get();
  if (za == nullptr) {
    ADD_FAILURE() << "zip_open " << path << ": " << err;
    return {};
  }
  const zip_int32_t cm = method == ZipMethod::kStore ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
  for (const auto& e : entries) {
    zip_int64_t index;
    if (e.dir) {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // With freep 0 the buffer is not copied, and libzip reads it at zip_close, so entries must
      // stay alive until then.
      zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      if (src == nullptr) {
        ADD_FAILURE() << "zip_source_buffer: " << zip_strerror(za);
        return {};
      }
      // With ZIP_FL_OVERWRITE, a repeated name replaces the earlier entry instead of failing.
      index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      // A source that zip_file_add did not take is still owned here.
      if (index < 0) zip_source_free(src);
    }
    if (index < 0) {
      ADD_FAILURE() << e.name << ": " << zip_strerror(za);
      return {};
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (!e.dir) {
      EXPECT_EQ(zip_set_file_compression(za, i, cm, 0), 0) << e.name;
    }
    // rawAttributes wins over mode when both are given.
    if (e.rawAttributes) {
      EXPECT_EQ(zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, *e.rawAttributes), 0);
    } else if (e.mode) {
      // The file type and mode go in the upper 16 bits; a regular file with mode 0755 gives
      // 0x81ED0000.
      const zip_uint32_t type = e.dir ? S_IFDIR : S_IFREG;
      EXPECT_EQ(zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX,
                                                 static_cast<zip_uint32_t>(type | *e.mode) << 16),
                0);
    }
  }
  if (zip_close(za) != 0) {
    ADD_FAILURE() << "zip_close: " << zip_strerror(za);
    return {};
  }
  (void)archive.release();
  return ReadTestFile(path);
}

}  // namespace orvane::testing
