#pragma once
// The update server's command-line flags, with the rules of the flag syntax operators know
// from Go programs (no packaged parser follows them exactly):
//   -name value, -name=value, --name value, --name=value;
//   a boolean flag takes a value only after "=" and means true when it stands alone;
//   parsing stops at the first argument that is not a flag ("-" included) and after "--";
//   -h, -help, --help (also with "=...") ask for the usage text;
//   an undefined flag or a malformed value is an error.
// Integers are read as Go integer literals: an optional sign, then decimal, 0x hex, 0o or
// leading-0 octal, or 0b binary, with "_" between digits.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvane::pelorus {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Each call registers a flag that writes into *target, which takes the default now.
  void Int(std::string name, int64_t* target, int64_t def, std::string help);
  void String(std::string name, std::string* target, std::string def, std::string help);
  void Bool(std::string name, bool* target, bool def, std::string help);

  enum class Outcome {
    kOk,     // flags read; Rest() holds the arguments after them
    kHelp,   // print Usage() and exit with 0
    kError,  // print Message(), a line end and Usage() to standard error; exit with 2
  };
  // Reads the arguments (without the program name).
  Outcome Parse(std::span<const std::string> args);
  const std::string& Message() const { return message_; }
  const std::vector<std::string>& Rest() const { return rest_; }

  // "Usage of <program>:" and one entry per flag in name order:
  //   "  -port int\n    \tServer port (default 8080)\n"
  // (a one-letter boolean flag keeps its text on the same line after a tab).
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string defText;  // the default as the usage prints it
    std::variant<int64_t*, std::string*, bool*> target;
  };
  const Flag* Find(std::string_view name) const;
  bool Set(const Flag& flag, const std::string& value);

  std::string program_;
  std::vector<Flag> flags_;
  std::string message_;
  std::vector<std::string> rest_;
};

// A Go integer literal as strconv.ParseInt(text, 0, 64) reads it; false when malformed or
// out of range (*outOfRange tells which).
bool ParseGoInt(std::string_view text, int64_t* out, bool* outOfRange);
// "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
bool ParseGoBool(std::string_view text, bool* out);

}  // namespace orvane::pelorus
