#pragma once
// A JSON writer whose output bytes are fixed: members come out in the order they are written,
// compact or indented by two spaces, texts escaped the same way everywhere (the manifest's
// signed bytes depend on it):
//   " and \ after a backslash; \b \f \n \r \t; other controls as \u00xx;
//   < > & as \u003c \u003e \u0026; U+2028 and U+2029 as \u2028 \u2029;
//   every byte that is not part of valid UTF-8 as \ufffd; all else as itself.
// Empty objects and arrays are written as {} and [] in both layouts.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::base {

class JsonWriter {
 public:
  enum class Layout { kCompact, kIndented };
  explicit JsonWriter(Layout layout = Layout::kCompact) : indented_(layout == Layout::kIndented) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Uint(uint64_t value);
  // Shortest text that reads back as the same double; whole values without a fraction.
  JsonWriter& Double(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // A value given as JSON text, written as it stands: a member that a rewrite of a file keeps
  // as the file wrote it. The caller vouches that it is one well-formed value.
  JsonWriter& Raw(std::string_view json);

  // Key(k) followed by the value.
  JsonWriter& Member(std::string_view key, std::string_view value) {
    return Key(key).String(value);
  }
  JsonWriter& Member(std::string_view key, const char* value) { return Key(key).String(value); }
  JsonWriter& MemberInt(std::string_view key, int64_t value) { return Key(key).Int(value); }
  JsonWriter& MemberBool(std::string_view key, bool value) { return Key(key).Bool(value); }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  struct Level {
    bool object;
    bool empty = true;
  };
  void BeforeValue();
  void Open(char c, bool object);
  void Close(char c);
  void Newline(size_t depth);

  std::string out_;
  std::vector<Level> stack_;
  bool indented_;
  bool afterKey_ = false;
};

// The quoted, escaped JSON form of a text.
std::string JsonQuote(std::string_view text);
void AppendJsonQuoted(std::string& out, std::string_view text);

}  // namespace orvane::base
