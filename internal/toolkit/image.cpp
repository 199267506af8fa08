/*
 * Decodes PNG bytes into an RGBA Image through libpng's simplified read API in two steps. A header
 * read gives the dimensions, which are checked against the limits before any pixel buffer is
 * sized. A finish read then fills a buffer laid out for RGBA. Each failure frees the libpng
 * control structure and returns a message that starts "decode PNG: ". One process-wide AppMetadata
 * sits behind a mutex: SetMetadata replaces it and Metadata returns a copy.
 */
#include "internal/toolkit/image.h"

#include <png.h>

#include <mutex>

#include "internal/base/format.h"

namespace orvane::toolkit {

Result<Image> DecodePNG(BytesView data, PNGLimits limits) {
  // The simplified API of libpng 1.6: errors come back as a message in the control structure,
  // with no longjmp through our frames.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) {
    std::string why = image.message;
    png_image_free(&image);
    return Fail("decode PNG: " + why);
  }
  // The limits are checked here, before out.rgba is sized, so they bound the allocation; an 8x4
  // image against maxWidth 7 fails with "8x4 exceeds 7x100".
  if (image.width == 0 || image.height == 0 || image.width > uint32_t(limits.maxWidth) ||
      image.height > uint32_t(limits.maxHeight)) {
    std::string why = base::Sprintf("%dx%d exceeds %dx%d", image.width, image.height,
                                    limits.maxWidth, limits.maxHeight);
    png_image_free(&image);
    return Fail("decode PNG: " + why);
  }
  // This is set after the header read, so finish_read converts whatever format the file holds to
  // 8-bit RGBA, and PNG_IMAGE_SIZE then gives width*height*4 bytes.
  image.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 lets libpng derive the stride from width and format, so rows come out
  // packed, top to bottom.
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return Fail("decode PNG: " + why);
  }
  return out;
}

namespace {
std::mutex gMetadataMu;
AppMetadata& StoredMetadata() {
  // A function-local static, constructed on first use.
  static AppMetadata metadata;
  return metadata;
}
}  // namespace

void SetMetadata(AppMetadata metadata) {
  std::lock_guard lock(gMetadataMu);
  StoredMetadata() = std::move(metadata);
}

AppMetadata Metadata() {
  std::lock_guard lock(gMetadataMu);
  // The copy is made under the lock. Its IconPNG span still views the same static bytes.
  return StoredMetadata();
}

}  // namespace orvane::toolkit
