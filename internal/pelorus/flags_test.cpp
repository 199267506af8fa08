/*
 * Tests the flag parser through a table of argument lists, checks the exact usage text, and checks
 * ParseGoInt on edge literals. Each table row builds a fresh FlagSet through ParseArgs, so no
 * state carries from one row to the next.
 */
#include "internal/pelorus/flags.h"

#include <gtest/gtest.h>

namespace orvane::pelorus {
namespace {

// A snapshot of one Parse: the outcome and message, the three targets afterwards, and Rest.
struct Parsed {
  FlagSet::Outcome outcome;
  std::string message;
  int64_t port;
  std::string releases;
  bool keys;
  std::vector<std::string> rest;
};

// The targets live in the returned Parsed. Their defaults (8080, "./releases", false) are written
// at registration, so a row that fails or stops early still reports them.
Parsed ParseArgs(std::vector<std::string> args) {
  FlagSet f("Pelorus");
  Parsed p;
  f.Int("port", &p.port, 8080, "Server port");
  f.String("releases", &p.releases, "./releases", "Releases directory");
  f.Bool("generate-keys", &p.keys, false, "Generate new signing keys");
  p.outcome = f.Parse(args);
  p.message = f.Message();
  p.rest = f.Rest();
  return p;
}

using O = FlagSet::Outcome;

TEST(FlagSet, Table) {
  // One row per argument list. Error rows compare only outcome and message, and only kOk rows
  // compare rest.
  const struct {
    std::vector<std::string> args;
    O outcome;
    std::string message;
    int64_t port;
    std::string releases;
    bool keys;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, O::kOk, "", 8080, "./releases", false, {}},
      {{"-port", "9000"}, O::kOk, "", 9000, "./releases", false, {}},
      {{"--port=9001"}, O::kOk, "", 9001, "./releases", false, {}},
      {{"--port", "0x10", "-releases=/r"}, O::kOk, "", 16, "/r", false, {}},
      {{"-port=010"}, O::kOk, "", 8, "./releases", false, {}},
      {{"-port=1_000"}, O::kOk, "", 1000, "./releases", false, {}},
      {{"-releases", "-weird"}, O::kOk, "", 8080, "-weird", false, {}},
      {{"-releases="}, O::kOk, "", 8080, "", false, {}},
      {{"-generate-keys"}, O::kOk, "", 8080, "./releases", true, {}},
      {{"-generate-keys=false"}, O::kOk, "", 8080, "./releases", false, {}},
      {{"--generate-keys=T"}, O::kOk, "", 8080, "./releases", true, {}},
      // A boolean takes no following word: "false" ends the flags.
      {{"-generate-keys", "false", "-port", "1"},
       O::kOk,
       "",
       8080,
       "./releases",
       true,
       {"false", "-port", "1"}},
      {{"serve", "-port", "1"}, O::kOk, "", 8080, "./releases", false, {"serve", "-port", "1"}},
      {{"-", "-port", "1"}, O::kOk, "", 8080, "./releases", false, {"-", "-port", "1"}},
      {{"--", "-port", "1"}, O::kOk, "", 8080, "./releases", false, {"-port", "1"}},
      {{"-port", "1", "-port", "2"}, O::kOk, "", 2, "./releases", false, {}},
      {{"-h"}, O::kHelp, "", 8080, "./releases", false, {}},
      {{"-help"}, O::kHelp, "", 8080, "./releases", false, {}},
      {{"--help"}, O::kHelp, "", 8080, "./releases", false, {}},
      {{"-port", "1", "-h=x"}, O::kHelp, "", 1, "./releases", false, {}},
      {{"-nope"}, O::kError, "flag provided but not defined: -nope", 8080, "./releases", false, {}},
      {{"--nope=1"},
       O::kError,
       "flag provided but not defined: -nope",
       8080,
       "./releases",
       false,
       {}},
      {{"-port"}, O::kError, "flag needs an argument: -port", 8080, "./releases", false, {}},
      {{"-port", "abc"},
       O::kError,
       "invalid value \"abc\" for flag -port: parse error",
       8080,
       "./releases",
       false,
       {}},
      {{"-port=1.5"},
       O::kError,
       "invalid value \"1.5\" for flag -port: parse error",
       8080,
       "./releases",
       false,
       {}},
      {{"-port=99999999999999999999"},
       O::kError,
       "invalid value \"99999999999999999999\" for flag -port: value out of range",
       8080,
       "./releases",
       false,
       {}},
      {{"-port="},
       O::kError,
       "invalid value \"\" for flag -port: parse error",
       8080,
       "./releases",
       false,
       {}},
      {{"-generate-keys=yes"},
       O::kError,
       "invalid boolean value \"yes\" for -generate-keys: parse error",
       8080,
       "./releases",
       false,
       {}},
      {{"---port"}, O::kError, "bad flag syntax: ---port", 8080, "./releases", false, {}},
      {{"-=1"}, O::kError, "bad flag syntax: -=1", 8080, "./releases", false, {}},
  };
  for (const auto& c : cases) {
    std::string label;
    // The label joins the arguments in brackets, e.g. [-port][9000], so the failing row can be
    // identified even with empty arguments.
    for (const auto& a : c.args) label += "[" + a + "]";
    Parsed p = ParseArgs(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << label;
    EXPECT_EQ(p.message, c.message) << label;
    // After an error the targets may hold values from flags read before the failing one, so they
    // are not compared.
    if (c.outcome == O::kError) continue;
    EXPECT_EQ(p.port, c.port) << label;
    EXPECT_EQ(p.releases, c.releases) << label;
    EXPECT_EQ(p.keys, c.keys) << label;
    // Rest is filled only when Parse reaches its end. A kHelp row such as [-port][1][-h=x] still
    // checks that port became 1.
    if (c.outcome == O::kOk) {
      EXPECT_EQ(p.rest, c.rest) << label;
    }
  }
}

// Flags are registered out of name order to show the sorting. String flags with empty defaults
// print no "(default ...)". The one-letter boolean's default true is printed, and the second line
// of its help is indented.
TEST(FlagSet, UsageLayout) {
  FlagSet f("./Pelorus");
  int64_t port;
  std::string s1, s2, s3, s4;
  bool keys, x;
  f.Int("port", &port, 8080, "Server port");
  f.String("tls-cert", &s1, "", "TLS certificate file");
  f.String("tls-key", &s2, "", "TLS key file");
  f.String("releases", &s3, "./releases", "Releases directory");
  f.String("private-key", &s4, "./private_key.pem", "Private key for signing manifests");
  f.Bool("generate-keys", &keys, false, "Generate new signing keys");
  f.Bool("x", &x, true, "One letter\non two lines");
  EXPECT_EQ(f.Usage(),
            "Usage of ./Pelorus:\n"
            "  -generate-keys\n"
            "    \tGenerate new signing keys\n"
            "  -port int\n"
            "    \tServer port (default 8080)\n"
            "  -private-key string\n"
            "    \tPrivate key for signing manifests (default \"./private_key.pem\")\n"
            "  -releases string\n"
            "    \tReleases directory (default \"./releases\")\n"
            "  -tls-cert string\n"
            "    \tTLS certificate file\n"
            "  -tls-key string\n"
            "    \tTLS key file\n"
            "  -x\tOne letter\n"
            "    \ton two lines (default true)\n");
}

// Each row gives the literal, whether it parses, its value, and whether a failure counts as out of
// range. Malformed literals such as "089", "0x" or " 1" must leave the range flag false.
TEST(ParseGoInt, Literals) {
  const struct {
    const char* text;
    bool ok;
    int64_t want;
    bool range;
  } cases[] = {
      {"0", true, 0, false},
      {"-0", true, 0, false},
      {"+42", true, 42, false},
      {"0b101", true, 5, false},
      {"0o17", true, 15, false},
      {"017", true, 15, false},
      {"0x_1F", true, 31, false},
      {"-9223372036854775808", true, INT64_MIN, false},
      {"9223372036854775807", true, INT64_MAX, false},
      {"9223372036854775808", false, 0, true},
      {"089", false, 0, false},
      {"0x", false, 0, false},
      {"1__0", false, 0, false},
      {"_1", false, 0, false},
      {"1_", false, 0, false},
      {"", false, 0, false},
      {"-", false, 0, false},
      {" 1", false, 0, false},
  };
  for (const auto& c : cases) {
    int64_t v = 0;
    bool range = false;
    // v and range are fresh for each row, so the range expectation checks only what this call set.
    EXPECT_EQ(ParseGoInt(c.text, &v, &range), c.ok) << c.text;
    EXPECT_EQ(range, c.range) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace orvane::pelorus
