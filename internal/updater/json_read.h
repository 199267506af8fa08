#pragma once
// Reading JSON that comes from outside (reply bodies, request bodies, files that operators
// write) with nlohmann/json, inside limits that are stated once per kind of input.
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace orvane::updater {

struct JsonLimits {
  size_t maxBytes = 1 << 20;  // longer input is refused before parsing
  size_t maxDepth = 16;       // nesting of objects and arrays; the top level counts as 1
  // Read ill-formed UTF-8 as U+FFFD instead of refusing the text (files this program writes
  // back, where one bad byte must not cost the whole file).
  bool replaceInvalidUtf8 = false;
};

// The text must hold exactly one JSON value (white space around it allowed).
Result<nlohmann::json> ParseJson(std::string_view text, const JsonLimits& limits);
// Reads the first JSON value of the text and ignores what follows it, as a stream decoder
// that stops after one value does. An empty text is an error.
Result<nlohmann::json> ParseFirstJsonValue(std::string_view text, const JsonLimits& limits);

// The deepest nesting of objects and arrays in the first JSON value of the text (0 for a
// scalar), found without parsing: strings and their escapes are skipped, nothing is checked.
size_t JsonNestingDepth(std::string_view text);

}  // namespace orvane::updater
