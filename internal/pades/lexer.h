#pragma once
// The PDF token scanner (ISO 32000-1 7.2 and 7.3) shared by the syntax cutter and the
// document reader. Private to the package.
//
// A token is a span of the text it scans; nothing is copied or decoded. The scanner never reads
// past the text's end. Pure and cheap to copy (a copy is a saved position).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pades/syntax.h"

namespace orvane::pades::lex {

// 7.2.2: NUL, HT, LF, FF, CR and SP.
inline bool IsWhite(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}
// 7.2.2: ( ) < > [ ] { } / %
inline bool IsDelimiter(char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '[':
    case ']':
    case '{':
    case '}':
    case '/':
    case '%':
      return true;
    default:
      return false;
  }
}
inline bool IsRegular(char c) { return !IsWhite(c) && !IsDelimiter(c); }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

enum class Kind {
  End,            // no token left
  DictOpen,       // <<
  DictClose,      // >>
  ArrayOpen,      // [
  ArrayClose,     // ]
  LiteralString,  // ( ... ) with its parentheses
  HexString,      // < ... > with its angle brackets
  Name,           // /Name with its slash
  Integer,        // 12, -3, +7
  Real,           // 1.5, -.25
  Keyword,        // R, obj, endobj, stream, true, null, ... (any other run of regular bytes)
  Stray,          // a lone ")", ">", "{" or "}"
};

struct Token {
  Kind kind = Kind::End;
  size_t begin = 0;
  size_t end = 0;
  std::string_view Text(std::string_view all) const { return all.substr(begin, end - begin); }
};

class Lexer {
 public:
  explicit Lexer(std::string_view text, size_t pos = 0)
      : text_(text), pos_(pos < text.size() ? pos : text.size()) {}

  // Skips white space and comments, then reads one token. Errors: "unterminated string",
  // "unterminated hex string".
  Result<Token> Next();
  // The next token without consuming it.
  Result<Token> Peek() const {
    Lexer copy = *this;
    return copy.Next();
  }
  // Skips white space and comments ("%" to the end of the line).
  void SkipWhite();

  size_t Pos() const { return pos_; }
  void Seek(size_t pos) { pos_ = pos < text_.size() ? pos : text_.size(); }
  std::string_view Text() const { return text_; }

 private:
  std::string_view text_;
  size_t pos_;
};

// One whole value from the lexer's position: a "n g R" reference counts as one value, a
// dictionary or array with everything nested in it. A dictionary nested in another value and
// followed by "stream" takes the stream's data and "endstream" with it: streams must be
// indirect objects (7.3.8), but some writers put one inside an annotation's /AP, and viewers
// read it there, so the value is kept whole, its data never lexed. Returns the value's span; the
// lexer stands after it. depth is the nesting of the value's container (0 at the top). Errors:
// "unbalanced dictionary", "unbalanced array", "values nested deeper than %d", the lexer's, and
// "expected a value" when the next token cannot start one.
Result<Token> ReadValue(Lexer& lexer, size_t maxDepth, size_t depth = 0);

// Where a stream's data lies (7.3.8.1), given the end of its "stream" keyword: from after the
// end of line that follows the keyword (CR LF or LF; a lone CR tolerated), for length bytes
// when "endstream" stands after them (white space between), else up to the end of line before
// the next "endstream" (a wrong /Length). after is the position past that "endstream". Nullopt
// when no "endstream" follows.
struct StreamExtent {
  size_t begin = 0;
  size_t end = 0;
  size_t after = 0;
};
std::optional<StreamExtent> StreamDataAt(std::string_view text, size_t keywordEnd,
                                         std::optional<int64_t> length);

// The dictionary starting at the lexer's next token, its entries cut; the lexer stands after its
// ">>". Errors as ParseDictionary.
Result<Dictionary> ReadDictionary(Lexer& lexer, size_t maxDepth);

// An integer token's value; false when the text is no integer or does not fit.
bool ParseInt(std::string_view text, int64_t* out);

}  // namespace orvane::pades::lex
