/*
 * Tests for the PKCS#11 name helpers: ASCII case-folding substring search, recognition of virtual
 * or Windows Hello card descriptions, trimming with whole-word matching, and the listing and
 * naming of driver files. The file-system cases build a scratch folder with TempDir and
 * WriteTestFile, then compare the exact result vector or error text.
 */
#include "internal/pkcs11/names.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace orvane::pkcs11 {
namespace {

namespace fs = std::filesystem;
using orvane::testing::TempDir;
using orvane::testing::WriteTestFile;

// Only ASCII letters are folded. An empty needle matches any haystack, even an empty one. A needle
// longer than the haystack never matches, as "login fail" shows.
TEST(Names, ContainsStrIgnoresAsciiCase) {
  EXPECT_TRUE(containsStr("login failed: pkcs11: 0xA0: CKR_PIN_INCORRECT", "ckr_pin_incorrect"));
  EXPECT_TRUE(containsStr("LOGIN FAILED", "login failed"));
  EXPECT_TRUE(containsStr("anything", ""));
  EXPECT_TRUE(containsStr("", ""));
  EXPECT_FALSE(containsStr("", "x"));
  EXPECT_FALSE(containsStr("login fail", "login failed"));
  // Only ASCII letters are folded: other bytes compare as they stand.
  EXPECT_TRUE(containsStr("Kart \xc4\xb0MZA", "kart \xc4\xb0mza"));
  // A multi-byte non-ASCII sequence never folds to an ASCII letter, so it cannot match "i".
  EXPECT_FALSE(containsStr("\xc4\xb0", "i"));
}

// Whitespace around a description is ignored, and "ngc" counts only as a whole word. "ngc-key" and
// "\tngc\n" match, but "ngc2" and "xngc" do not. An empty description is never virtual.
TEST(Names, VirtualCardDescriptions) {
  struct Case {
    const char* description;
    bool isVirtual;
  };
  const Case cases[] = {
      {"Windows Hello for Business", true},
      {"  Microsoft Virtual Smart Card 0  ", true},
      {"Virtual Smart Card", true},
      {"MS Smart Card Key Storage", true},
      {"TPM Virtual", true},
      {"TPM Virtual Key Storage", true},
      {"Microsoft NGC", true},
      {"NGC", true},
      {"ngc-key", true},
      {"\tngc\n", true},
      {"SpringCard Prox'N'Roll PC/SC 00 00", false},
      {"SPRINGCARD CrazyWriter", false},
      {"ngc2", false},
      {"xngc", false},
      {"ACS ACR39U ICC Reader 00 00", false},
      {"Identiv uTrust 3700 F CL Reader", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isWindowsHelloDescription(c.description), c.isVirtual) << c.description;
  }
}

// TrimLower strips spaces, tabs, CR and LF at both ends and lowercases the rest. ContainsWord
// needs word boundaries, and an empty word is found in any text.
TEST(Names, TrimLowerAndWholeWords) {
  EXPECT_EQ(TrimLower(" \t Reader ABC\r\n"), "reader abc");
  EXPECT_EQ(TrimLower(""), "");
  EXPECT_TRUE(ContainsWord("a ngc b", "ngc"));
  EXPECT_TRUE(ContainsWord("springcard ngc", "ngc"));
  EXPECT_FALSE(ContainsWord("springcard", "ngc"));
  EXPECT_TRUE(ContainsWord("x", ""));
}

// Only names ending in exactly ".so" in lowercase are kept, ".so" itself included, so "a.so.1",
// "lib.SO" and "x.so.json" drop out. Directories and a symlink to one are left out, while symlinks
// to files stay, even dangling ones. The order is by byte value, so "B.so" comes before "a.so".
TEST(Names, DriverFilesAreExactlyDotSoSortedByBytes) {
  TempDir dir;
  for (const char* name :
       {"b.so", "a.so", "a.so.1", "B.so", "lib.SO", "notes.txt", "x.so.json", ".so", "z_so"}) {
    WriteTestFile(dir / name, "x");
  }
  fs::create_directory(dir / "folder.so");
  fs::create_symlink(dir / "b.so", dir / "link.so");
  fs::create_symlink(dir / "folder.so", dir / "dirlink.so");
  fs::create_symlink(dir / "missing", dir / "dangling.so");
  auto files = DriverFiles(dir.path());
  ASSERT_TRUE(files.has_value()) << files.error().Message();
  EXPECT_EQ(*files,
            (std::vector<std::string>{".so", "B.so", "a.so", "b.so", "dangling.so", "link.so"}));
}

// The error text of a folder that does not exist must begin with "open <path>: ".
TEST(Names, DriverFilesOfMissingFolder) {
  TempDir dir;
  auto files = DriverFiles(dir / "none");
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().Message().rfind("open " + (dir / "none").string() + ": ", 0), 0u)
      << files.error().Message();
}

// Refused names include empty and dot names, any name with a separator or "..", absolute paths,
// and a name with an embedded NUL. That last string is built with an explicit length of 6 so the
// NUL survives.
TEST(Names, DriverPathTakesOnlyPlainNames) {
  TempDir dir;
  auto ok = DriverPath("akis.so", dir.path());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, dir / "akis.so");
  for (std::string bad :
       {std::string(""), std::string("."), std::string(".."), std::string("../evil.so"),
        std::string("sub/x.so"), std::string("/usr/lib/evil.so"), std::string("x..so"),
        std::string("a\0b.so", 6)}) {
    auto r = DriverPath(bad, dir.path());
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Contains("invalid driver name")) << r.error().Message();
    EXPECT_TRUE(r.error().Contains("a driver is a file name inside the drivers directory"));
  }
  // The full message quotes the rejected name before the fixed explanation.
  EXPECT_EQ(DriverPath("../evil.so", dir.path()).error().Message(),
            "invalid driver name \"../evil.so\": a driver is a file name inside the drivers "
            "directory");
}

}  // namespace
}  // namespace orvane::pkcs11
