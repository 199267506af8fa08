#include "internal/base/format.h"

#include <gtest/gtest.h>

namespace orvane::base {
namespace {

TEST(Sprintf, FillsPlaceholders) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {Sprintf("%d certificate(s) found.", 3), "3 certificate(s) found."},
      {Sprintf("pkcs11: 0x%X: %s", 0xA4u, "CKR_PIN_LOCKED"), "pkcs11: 0xA4: CKR_PIN_LOCKED"},
      {Sprintf("%s and %v", std::string("a"), "b"), "a and b"},
      {Sprintf("%02d:%02d", 5, 7), "05:07"},
      {Sprintf("%5s|%-5s|", "ab", "cd"), "   ab|cd   |"},
      {Sprintf("%x %X", 255, 255), "ff FF"},
      {Sprintf("%x", std::string_view("\x01\xab")), "01ab"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("100%% done"), "100% done"},
      {Sprintf("%d", int64_t{-42}), "-42"},
      {Sprintf("%v", true), "true"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%.3s", "abcdef"), "abc"},
      {Sprintf("%d", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Sprintf("%s", Error("wrapped")), "wrapped"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, HostilePatternsAreSafe) {
  // Patterns from translation files may be malformed; nothing may crash or read memory.
  EXPECT_EQ(Sprintf("%s %s %d", "one"), "one %!s(MISSING) %!d(MISSING)");
  EXPECT_EQ(Sprintf("%n%p%", 1), "%n%p%");
  EXPECT_EQ(Sprintf("%s", 1, 2, 3), "1");
  EXPECT_EQ(Sprintf("%999999999d", 1).size(), 1000u);
  EXPECT_EQ(Sprintf("%.999999999f", 1.0).size(), 62u);
  EXPECT_EQ(Sprintf("trailing %"), "trailing %");
  EXPECT_EQ(Sprintf("%-"), "%-");
}

TEST(Sprintf, EscapesControlsForLogs) {
  const FormatArg args[] = {FormatArg("https://x/\r\nlevel=ERROR forged")};
  EXPECT_EQ(FormatArgs("url=%s", args, {.escapeControls = true}),
            "url=https://x/\\r\\nlevel=ERROR forged");
  EXPECT_EQ(EscapeControls(std::string_view("a\tb\x01\x7f", 5)), "a\\tb\\x01\\x7f");
}

// What is no ASCII control but still breaks a line in a terminal or a log viewer, or starts an
// escape sequence, is escaped too; text in other scripts is not.
TEST(Sprintf, EscapesWhatBreaksALineBeyondAscii) {
  struct Case {
    const char* name;
    std::string in;
    std::string escaped;  // EscapeControls
    std::string quoted;   // QuoteString, without the quotes
  };
  const Case cases[] = {
      {"Turkish letters", "İğüşöçı Ş", "İğüşöçı Ş", "İğüşöçı Ş"},
      {"next line (NEL)", "a\u0085b", "a\\u0085b", "a\\u0085b"},
      {"control sequence introducer", "a\u009b2Kb", "a\\u009b2Kb", "a\\u009b2Kb"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c",
       "a\\u2028b\\u2029c"},
      {"a raw C1 byte",
       "a\x9b"
       "2K",
       "a\\x9b2K", "a\\x9b2K"},
      {"an overlong line feed",
       "a\xc0\x8a"
       "b",
       "a\\xc0\\x8ab", "a\\xc0\\x8ab"},
      {"a character cut short", "a\xe2\x80", "a\\xe2\\x80", "a\\xe2\\x80"},
      {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
      {"an emoji", "💳", "💳", "💳"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeControls(c.in), c.escaped);
    EXPECT_EQ(QuoteString(c.in), "\"" + c.quoted + "\"");
  }
}

TEST(HideURLPasswords, ShowsTheUserAndHidesThePassword) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://user:password@host/doc.pdf", "https://user:***@host/doc.pdf"},
      {"http://u:p@127.0.0.1:8080", "http://u:***@127.0.0.1:8080"},
      {"http://u:p@h?x=1#f", "http://u:***@h?x=1#f"},
      // The last "@" of the authority ends the user information; the first ":" begins the
      // password.
      {"http://u:p:q@r@h/x@y", "http://u:***@h/x@y"},
      // Every URL of a text, a list or a message.
      {"a http://a:1@h/,https://b:2@k/ z", "a http://a:***@h/,https://b:***@k/ z"},
      {"GET \"ftp://x:y@h/\": refused", "GET \"ftp://x:***@h/\": refused"},
      // A network-path reference (RFC 3986 section 4.2) has an authority without a scheme.
      {"//user:password@host/doc.pdf", "//user:***@host/doc.pdf"},
      {"Document URL: //u:p@h", "Document URL: //u:***@h"},
      {"GET //a:1@h/x: unsupported protocol scheme \"\"",
       "GET //a:***@h/x: unsupported protocol scheme \"\""},
      {"x=//u:p@h/,y=http://v:q@k/", "x=//u:***@h/,y=http://v:***@k/"},
      // Nothing to hide: no user information, no password, no URL.
      {"https://user@host/", "https://user@host/"},
      {"https://host/a:b@c", "https://host/a:b@c"},
      {"mailto:u:p@h", "mailto:u:p@h"},
      {"", ""},
      {"://", "://"},
  };
  for (const Case& c : cases) EXPECT_EQ(HideURLPasswords(c.in), c.out) << c.in;
  EXPECT_EQ(HideURLPasswords("http://u:p@h/", "xxxxx"), "http://u:xxxxx@h/");
}

TEST(CutText, CutsAtACharacterBoundaryAndSaysSo) {
  EXPECT_EQ(CutText("abcdef", 6), "abcdef");
  EXPECT_EQ(CutText("abcdefg", 6), "abcdef...[cut: 7 bytes]");
  // "ç" is two bytes: a cut inside it keeps the character out whole.
  EXPECT_EQ(CutText("abcdeç", 6), "abcde...[cut: 7 bytes]");
  EXPECT_EQ(CutText("ççç", 4), "çç...[cut: 6 bytes]");
}

TEST(Sprintf, LogValuesAreCutAndHidePasswords) {
  const std::string longValue(kLogValueMaxBytes + 10, 'v');
  const FormatArg args[] = {FormatArg(longValue), FormatArg("https://u:pw@h/\n"), FormatArg(42)};
  EXPECT_EQ(FormatArgs("%s|%s|%d", args, kLogValueFormat),
            std::string(kLogValueMaxBytes, 'v') + "...[cut: 2058 bytes]|https://u:***@h/\\n|42");
  const FormatArg relative[] = {FormatArg("//u:pw@h/")};
  EXPECT_EQ(FormatArgs("%s", relative, kLogValueFormat), "//u:***@h/");
  // Without the log options a value is written whole.
  EXPECT_EQ(FormatArgs("%s", {args, 1}).size(), longValue.size());
}

}  // namespace
}  // namespace orvane::base
