#pragma once
// PDF object syntax (ISO 32000-1 7.2 and 7.3) as the update writer needs it: a dictionary or an
// array cut into its entries, each value kept as the exact text the document wrote (strings,
// nested dictionaries, references and all), so that an object can be rewritten with one entry
// changed and every other entry byte for byte as it was.
//
// Pure functions over text; nesting is bounded by the depth given. Thread-safe.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace orvane::pades {

// A dictionary's entries in the document's order.
struct Dictionary {
  struct Entry {
    std::string Key;    // the name as written, with its "/" ("/Annots")
    std::string Value;  // the value's text as written, trimmed of white space
  };
  std::vector<Entry> Entries;

  // The value text of the first entry with this key (written with its "/"), or nullptr.
  const std::string* Get(std::string_view key) const;
  // Replaces the value of the entry with this key (the first one; later duplicates are
  // dropped), or appends the entry when there is none.
  void Set(std::string_view key, std::string value);
  void Remove(std::string_view key);
  // "<< /Key value /Key value >>", entries in order.
  std::string Text() const;
};

// Errors: "expected a dictionary", "unbalanced dictionary", "values nested deeper than %d", and the
// lexer's "unterminated string" / "unterminated hex string".
Result<Dictionary> ParseDictionary(std::string_view text, size_t maxDepth = 64);
// The items of an array "[ a b c ]" as value texts (a reference "5 0 R" is one item).
// Errors: "expected an array", "unbalanced array", "values nested deeper than %d", the lexer's.
Result<std::vector<std::string>> ParseArray(std::string_view text, size_t maxDepth = 64);

// "12 0 R" as a value text (white space of any kind between the tokens); nullopt otherwise.
struct ObjectRef {
  int64_t Num = 0;
  int64_t Gen = 0;
};
std::optional<ObjectRef> ParseReference(std::string_view value);

// The bytes of a literal "(…)" or hexadecimal "<…>" string value, escapes decoded; nullopt
// when the value is no string.
std::optional<Bytes> DecodeString(std::string_view value);

}  // namespace orvane::pades
