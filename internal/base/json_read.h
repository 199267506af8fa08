#pragma once
// Reading JSON that comes from outside (reply and request bodies, files that people or other
// programs write) with nlohmann/json, inside limits stated once per kind of input, and the
// member readers of the record decoders (settings, manifest, update records, request bodies),
// with one set of error texts.
//
// The member readers decode as a decoder into a record does: a member that is missing or null
// leaves the field as it was (its zero value), a value of another type is an error that names
// the member:
//   member "<key>": expected a text | an integer | a boolean | a number | an object |
//                   a list of texts
//   member "<key>": integer out of range
//   member "<key>": <the parser's error>            (date-times)
// Integers must be written as integers: 1.0 and 1e2 are numbers, not integers.
//
// Thread-safety: plain functions on values.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace orvane::base {

struct JsonLimits {
  size_t maxBytes = 1 << 20;  // longer input is refused before parsing
  size_t maxDepth = 16;       // nesting of objects and arrays; the top level counts as 1
  // Read ill-formed UTF-8, and \u escapes of lone surrogates ("\ud800" with no low surrogate
  // after it, "\udc00" on its own), as U+FFFD instead of refusing the text (files that people
  // edit or that this program writes back, where one bad byte must not cost the whole file).
  bool replaceInvalidUtf8 = false;
};

// The text must hold exactly one JSON value (white space around it allowed). A text of
// nothing but white space fails with "unexpected end of JSON input".
Result<nlohmann::json> ParseJson(std::string_view text, const JsonLimits& limits);
// ParseJson of a text whose value must be an object: "expected a JSON object, got <type>".
Result<nlohmann::json> ParseJsonObject(std::string_view text, const JsonLimits& limits);
// Reads the first JSON value of the text and ignores what follows it, as a stream decoder
// that stops after one value does. An empty text is an error.
Result<nlohmann::json> ParseFirstJsonValue(std::string_view text, const JsonLimits& limits);

// The deepest nesting of objects and arrays in the first JSON value of the text (0 for a
// scalar), found without parsing: strings and their escapes are skipped, nothing is checked.
size_t JsonNestingDepth(std::string_view text);

// One member of a JSON object as the text writes it: the key with its quotes and escapes, and
// the value's text, white space around either left out.
struct JsonMemberText {
  std::string_view key;
  std::string_view value;
};
// The members of the object that text holds, in the order written, duplicates included, found
// without parsing as JsonNestingDepth does: for a text that ParseJsonObject accepted (what a
// rewrite of a file keeps of members it does not know). A text that holds no object, or stops
// short, gives the members found before that point.
std::vector<JsonMemberText> JsonObjectMembers(std::string_view text);

// Member readers (see the top of this file). `object` must be a JSON object.
Result<void> ReadText(const nlohmann::json& object, std::string_view key, std::string& out);
Result<void> ReadInt(const nlohmann::json& object, std::string_view key, int64_t& out);
Result<void> ReadBool(const nlohmann::json& object, std::string_view key, bool& out);
Result<void> ReadNumber(const nlohmann::json& object, std::string_view key, double& out);
// A list of texts; null (the member itself) makes the list absent, a null element an empty
// text.
Result<void> ReadTextList(const nlohmann::json& object, std::string_view key,
                          std::optional<std::vector<std::string>>& out);
// The member when it is an object, nullptr when it is missing or null.
Result<const nlohmann::json*> ReadObject(const nlohmann::json& object, std::string_view key);

// A date-time written as text, read by `parse`, whose empty result stands for "unset". When
// `text` is given it receives the member's text as read (empty when missing or null).
using TimeParser = Result<std::optional<TimePoint>> (*)(std::string_view text);
Result<void> ReadTime(const nlohmann::json& object, std::string_view key,
                      std::optional<TimePoint>& out, TimeParser parse, std::string* text = nullptr);

// The error of a member's value: "member \"<key>\": <what>".
Error MemberError(std::string_view key, std::string_view what);

}  // namespace orvane::base
