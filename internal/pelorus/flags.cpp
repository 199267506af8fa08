/*
 * Parses command-line arguments in the flag syntax of Go programs into registered targets, and
 * renders their usage text. Int, String and Bool record a Flag with its default text and a typed
 * pointer, and write the default into the target at once. Parse walks the arguments, looks each
 * name up with Find, and hands the text to Set, which converts it with ParseGoInt or ParseGoBool
 * according to the pointer's type. Each Parse clears Message and Rest first; Usage reads only the
 * registered flags.
 */
#include "internal/pelorus/flags.h"

#include <algorithm>
#include <limits>

#include "internal/base/format.h"

namespace orvane::pelorus {
namespace {

// ASCII-only lowercase that does not depend on the locale, so 0X, 0B, 0O and upper-case hex digits
// are accepted.
char Lower(char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// "_" may stand only between digits (a base prefix counts as a digit).
bool UnderscoresOK(std::string_view s) {
  // saw holds the class of the last character: '^' nothing yet, '0' a digit or base prefix, '_' an
  // underscore, '!' anything else. An underscore is refused unless saw is '0', and any non-digit
  // after an underscore is refused.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // Example: in "0x_1F" saw is already '0' past the prefix, so the leading underscore passes. "_1"
  // fails at once, and "1_" fails at the final check.
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

// The sign is stripped and the digits accumulate unsigned, so the one magnitude above INT64_MAX,
// 2^63, can still be held for "-9223372036854775808".
bool ParseGoInt(std::string_view text, int64_t* out, bool* outOfRange) {
  *outOfRange = false;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // The text is kept with its base prefix because the underscore check counts the prefix as a
  // digit.
  const std::string_view unsignedText = s;
  int base = 10;
  // A leading 0 chooses the base. 0b, 0o and 0x need at least one more character; otherwise the 0
  // alone makes the rest octal. "0x" becomes octal "x" and fails on the letter, while "0" leaves
  // no digits and yields 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t value = 0;
  for (char c : s) {
    if (c == '_') continue;  // placement checked below
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    // The overflow test cannot itself overflow: value*base+d fits in uint64 only while value <=
    // (max-d)/base, rounded down.
    if (value > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) /
                    static_cast<uint64_t>(base)) {
      *outOfRange = true;  // reported at the first digit that overflows
      return false;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // Placement is checked on the whole literal: "1__0" accumulated 10 above and is refused here.
  if (!UnderscoresOK(unsignedText)) return false;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  // Positive magnitudes may reach 2^63-1 and negative ones 2^63. So 9223372036854775808 is out of
  // range, but it is accepted after a minus and wraps to INT64_MIN.
  if ((!negative && value >= kLimit) || (negative && value > kLimit)) {
    *outOfRange = true;
    return false;
  }
  *out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return true;
}

// Only the listed spellings match, case-sensitively; "tRUE" or "yes" return false and leave *out
// untouched.
bool ParseGoBool(std::string_view text, bool* out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return *out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return *out = false, true;
  }
  return false;
}

// Targets hold their defaults even if Parse never runs or stops early. defText is what Usage
// compares with the zero value. A name registered twice adds an entry that Find never reaches.
void FlagSet::Int(std::string name, int64_t* target, int64_t def, std::string help) {
  *target = def;
  flags_.push_back({std::move(name), std::move(help), base::Sprintf("%d", def), target});
}

void FlagSet::String(std::string name, std::string* target, std::string def, std::string help) {
  *target = def;
  flags_.push_back({std::move(name), std::move(help), std::move(def), target});
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string help) {
  *target = def;
  flags_.push_back({std::move(name), std::move(help), def ? "true" : "false", target});
}

const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Dispatches on the target's type. The target is written only after the text converts, so a failed
// Set keeps the previous value and leaves message_ for Parse to report.
bool FlagSet::Set(const Flag& flag, const std::string& value) {
  if (auto* i = std::get_if<int64_t*>(&flag.target)) {
    bool range = false;
    int64_t v = 0;
    if (!ParseGoInt(value, &v, &range)) {
      message_ = base::Sprintf("invalid value %q for flag -%s: %s", value, flag.name,
                               range ? "value out of range" : "parse error");
      return false;
    }
    **i = v;
  } else if (auto* s = std::get_if<std::string*>(&flag.target)) {
    **s = value;
  } else {
    bool b = false;
    if (!ParseGoBool(value, &b)) {
      message_ = base::Sprintf("invalid boolean value %q for -%s: parse error", value, flag.name);
      return false;
    }
    *std::get<bool*>(flag.target) = b;
  }
  return true;
}

// Values are written as each flag is read, so flags before an error or a help request keep their
// new values. A repeated flag ends with its last value.
FlagSet::Outcome FlagSet::Parse(std::span<const std::string> args) {
  message_.clear();
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" is shorter than 2, so it ends the flags and stays in Rest.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-flag ends the flags
    size_t hyphens = 1;
    if (arg[1] == '-') {
      hyphens = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
    }
    std::string name = arg.substr(hyphens);
    // This refuses "---x" (the name starts with '-') and "-=x" (the name before '=' is empty).
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      message_ = base::Sprintf("bad flag syntax: %s", arg);
      return Outcome::kError;
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // The search starts at 1 because index 0 was just shown not to be '='. Everything after the
    // first '=' is the value: "-releases=a=b" gives "a=b".
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const Flag* flag = Find(name);
    if (flag == nullptr) {
      // Help names are recognised only when no flag of that name is registered, and any "=value"
      // after them is ignored.
      if (name == "help" || name == "h") return Outcome::kHelp;
      message_ = base::Sprintf("flag provided but not defined: -%s", name);
      return Outcome::kError;
    }
    // A boolean never takes the next argument: "-generate-keys false" sets true and leaves "false"
    // first in Rest.
    if (std::holds_alternative<bool*>(flag->target)) {
      if (!Set(*flag, hasValue ? value : "true")) return Outcome::kError;
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) {
        message_ = base::Sprintf("flag needs an argument: -%s", name);
        return Outcome::kError;
      }
      value = args[i++];  // the next argument, even one that starts with "-"
    }
    if (!Set(*flag, value)) return Outcome::kError;
  }
  // i is past the last consumed argument, and past "--" when that ended the flags.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = base::Sprintf("Usage of %s:\n", program_);
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    bool isString = std::holds_alternative<std::string*>(f->target);
    bool isBool = std::holds_alternative<bool*>(f->target);
    if (!isBool) line += isString ? " string" : " int";
    // One-letter boolean flags keep their text on the same line; the others get it on the
    // next, after four blanks and a tab (aligned for 4- and 8-column tab stops).
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string help = f->help;
    // Each line break becomes the six characters "\n    \t", and p steps past them so the inserted
    // '\n' is not found again.
    for (size_t p = 0; (p = help.find('\n', p)) != std::string::npos; p += 6) {
      help.replace(p, 1, "\n    \t");
    }
    line += help;
    // Defaults equal to the type's zero value (empty, false, 0) are not printed; strings are
    // quoted with %q.
    bool zero = isString ? f->defText.empty() : isBool ? f->defText == "false" : f->defText == "0";
    if (!zero)
      line +=
          isString ? base::Sprintf(" (default %q)", f->defText) : " (default " + f->defText + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace orvane::pelorus
