/*
 * Tests DecodePNG on PNGs that libpng's writer builds in memory. It checks an exact RGBA round
 * trip, grey expanded to opaque RGBA, and refusal of non-PNG, truncated, empty and oversized
 * input. It also checks that Metadata returns what SetMetadata stored.
 */
#include "internal/toolkit/image.h"

#include <gtest/gtest.h>
#include <png.h>

#include <vector>

namespace orvane::toolkit {
namespace {

// A PNG of the pixels in format (PNG_FORMAT_RGBA, PNG_FORMAT_GRAY, ...), made by libpng's writer.
Bytes EncodePNG(int width, int height, png_uint_32 format, const std::vector<uint8_t>& pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = format;
  png_alloc_size_t size = 0;
  // With a null buffer this call only measures the encoded size. The second call writes into a
  // buffer of that size and sets size to the actual length, which resize trims to.
  EXPECT_TRUE(png_image_write_get_memory_size(image, size, 0, pixels.data(), 0, nullptr));
  Bytes out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

TEST(DecodePNG, GivesStraightRGBARowsTopToBottom) {
  // This is 3x2 pixels of 4 bytes each, 24 values. Pixels with alpha 128 and 0 would change under
  // any premultiplication, so exact equality checks for straight alpha.
  const std::vector<uint8_t> rgba = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0,  255, 0,
                                     1,   2, 3, 4,   5, 6,   7, 8,   9, 10, 11,  12};
  auto image = DecodePNG(EncodePNG(3, 2, PNG_FORMAT_RGBA, rgba));
  ASSERT_TRUE(image.has_value()) << image.error().Message();
  EXPECT_EQ(image->width, 3);
  EXPECT_EQ(image->height, 2);
  EXPECT_EQ(image->rgba, rgba);
}

TEST(DecodePNG, GreyWithoutAlphaBecomesOpaqueRGBA) {
  auto image = DecodePNG(EncodePNG(2, 1, PNG_FORMAT_GRAY, {0, 200}));
  ASSERT_TRUE(image.has_value()) << image.error().Message();
  // Each grey value is repeated into r, g and b, and alpha is filled as 255.
  EXPECT_EQ(image->rgba, (std::vector<uint8_t>{0, 0, 0, 255, 200, 200, 200, 255}));
}

TEST(DecodePNG, RefusesWhatIsNoWholePNGOrTooLarge) {
  const Bytes good = EncodePNG(8, 4, PNG_FORMAT_RGBA, std::vector<uint8_t>(8 * 4 * 4, 7));
  ASSERT_TRUE(DecodePNG(good).has_value());
  const Bytes notPng = ToBytes("GIF89a is not a PNG at all");
  // The first half of a valid file has a readable signature but cut-off data. Either read may
  // reject it, and the prefix must appear in both cases.
  const Bytes cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  for (const Bytes& bad : {notPng, cut, Bytes{}}) {
    auto r = DecodePNG(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Message().starts_with("decode PNG: ")) << r.error().Message();
  }
  // The width of 8 exceeds 7 while the height of 4 is within 100, so one axis over its limit is
  // enough to fail.
  auto big = DecodePNG(good, PNGLimits{.maxWidth = 7, .maxHeight = 100});
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(), "decode PNG: 8x4 exceeds 7x100");
}

TEST(Metadata, KeepsWhatWasRegistered) {
  // The array is static because IconPNG only views bytes and does not own them.
  static const uint8_t kIcon[] = {1, 2, 3};
  SetMetadata({.ID = "org.example.app",
               .Name = "Example",
               .Version = "1.2.3",
               .Build = 4,
               .Release = true,
               .IconPNG = kIcon});
  AppMetadata m = Metadata();
  EXPECT_EQ(m.ID, "org.example.app");
  EXPECT_EQ(m.Name, "Example");
  EXPECT_EQ(m.Version, "1.2.3");
  EXPECT_EQ(m.Build, 4);
  EXPECT_TRUE(m.Release);
  // Comparing the data pointer shows the span was copied, not the bytes it views.
  EXPECT_EQ(m.IconPNG.data(), kIcon);
  EXPECT_EQ(m.IconPNG.size(), 3u);
}

}  // namespace
}  // namespace orvane::toolkit
