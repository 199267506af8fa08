/*
 * Tokenizes PDF object text and cuts dictionaries and arrays into entries whose values are the
 * exact source bytes from a value's first byte to its last. Lexer::Next yields one token per call
 * and advances its position. ReadValue consumes one whole value. It recurses through ReadDictBody
 * and ReadArrayBody, which check the nesting depth on entry. On a copied lexer it looks ahead to
 * fuse "n g R" references, and a dictionary followed by stream data, into single tokens. Each
 * public parser builds a fresh lexer over its text and ignores bytes after the closing delimiter.
 * Dictionary edits work on the entry list in place, and Text reassembles it.
 */
#include "internal/pades/syntax.h"

#include <algorithm>
#include <charconv>

#include "internal/base/format.h"
#include "internal/pades/lexer.h"

namespace orvane::pades {

namespace lex {

namespace {

// Takes an optional sign, then digits with at most one '.', and needs at least one digit. So
// "-1.5" and ".5" are numbers, while "+" and "1.2.3" are not and become keywords. real is written
// only when every byte fits.
bool IsNumber(std::string_view t, bool* real) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t digits = 0;
  bool dot = false;
  for (; i < t.size(); ++i) {
    if (IsDigit(t[i])) {
      ++digits;
    } else if (t[i] == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  *real = dot;
  return digits > 0;
}

// end is exclusive here, as in every Token built in this file.
Result<Token> Single(Kind kind, size_t begin, size_t length) {
  return Token{kind, begin, begin + length};
}

// "expected a value" is what ReadValue says at a token that cannot start one; inside a
// container that means the container is not closed where it should be.
bool StartsValue(Kind kind) {
  return kind != Kind::End && kind != Kind::DictClose && kind != Kind::ArrayClose &&
         kind != Kind::Stray;
}

// Depth counts container levels with the outermost at 1. A bound of 2 therefore admits "<< /A <<
// >> >>" but fails at a third level.
Result<void> CheckDepth(size_t depth, size_t maxDepth) {
  if (depth > maxDepth) return Fail(base::Sprintf("values nested deeper than %d", maxDepth));
  return {};
}

// The dictionary whose "<<" the lexer has just read; its entries go to out when given.
Result<size_t> ReadDictBody(Lexer& lexer, size_t maxDepth, size_t depth, Dictionary* out) {
  // Checked before any token is read, so a long chain of openings stops at the bound instead of
  // recursing on.
  if (auto ok = CheckDepth(depth, maxDepth); !ok) return std::unexpected(ok.error());
  const std::string_view all = lexer.Text();
  for (;;) {
    auto key = lexer.Next();
    if (!key) return std::unexpected(key.error());
    // The ">>" is consumed here, and its end becomes the end of the whole dictionary.
    if (key->kind == Kind::DictClose) return key->end;
    // A key must be a name followed by something that can begin a value. "<< /A 1 ] >>" fails here
    // because "]" is taken as a key, and "<< /A >>" fails at the StartsValue check below.
    if (key->kind != Kind::Name) return Fail("unbalanced dictionary");
    auto next = lexer.Peek();
    if (!next) return std::unexpected(next.error());
    if (!StartsValue(next->kind)) return Fail("unbalanced dictionary");
    auto value = ReadValue(lexer, maxDepth, depth);
    if (!value) return std::unexpected(value.error());
    if (out) {
      // Key and value are copied from between their token bounds, so a value keeps its inner
      // spacing and comments but none of the white space around it.
      out->Entries.push_back({std::string(key->Text(all)), std::string(value->Text(all))});
    }
  }
}

// The array whose "[" the lexer has just read; its items go to out when given.
Result<size_t> ReadArrayBody(Lexer& lexer, size_t maxDepth, size_t depth,
                             std::vector<std::string>* out) {
  if (auto ok = CheckDepth(depth, maxDepth); !ok) return std::unexpected(ok.error());
  const std::string_view all = lexer.Text();
  for (;;) {
    auto next = lexer.Peek();
    if (!next) return std::unexpected(next.error());
    // The "]" is only peeked and then passed with Seek, because any other token must stay unread
    // for ReadValue. For example, in "[1 >>" the ">>" fails StartsValue.
    if (next->kind == Kind::ArrayClose) {
      lexer.Seek(next->end);
      return next->end;
    }
    if (!StartsValue(next->kind)) return Fail("unbalanced array");
    auto value = ReadValue(lexer, maxDepth, depth);
    if (!value) return std::unexpected(value.error());
    if (out) out->emplace_back(value->Text(all));
  }
}

}  // namespace

// A comment runs from '%' up to, but not including, the line end; the next pass of the loop eats
// that end as white space.
void Lexer::SkipWhite() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (IsWhite(c)) {
      ++pos_;
    } else if (c == '%') {
      while (pos_ < text_.size() && text_[pos_] != '\n' && text_[pos_] != '\r') ++pos_;
    } else {
      break;
    }
  }
}

Result<Token> Lexer::Next() {
  SkipWhite();
  const size_t begin = pos_;
  const size_t n = text_.size();
  // End of input is not an error: an End token at the text's length is returned, and every later
  // call returns it again.
  if (begin >= n) return Token{Kind::End, n, n};
  const char c = text_[begin];
  const char after = begin + 1 < n ? text_[begin + 1] : '\0';
  Result<Token> token;
  switch (c) {
    case '<':
      if (begin + 1 < n && after == '<') {
        token = Single(Kind::DictOpen, begin, 2);
      } else {
        // A hex string ends at the first '>' without checking its contents; DecodeString validates
        // the digits.
        const size_t close = text_.find('>', begin + 1);
        if (close == std::string_view::npos) return Fail("unterminated hex string");
        token = Token{Kind::HexString, begin, close + 1};
      }
      break;
    case '>':
      // A lone '>' outside a hex string is Stray, which cannot start a value, so the parsers
      // report it as unbalanced.
      token = Single(begin + 1 < n && after == '>' ? Kind::DictClose : Kind::Stray, begin,
                     begin + 1 < n && after == '>' ? 2 : 1);
      break;
    case '[':
      token = Single(Kind::ArrayOpen, begin, 1);
      break;
    case ']':
      token = Single(Kind::ArrayClose, begin, 1);
      break;
    case ')':
    case '{':
    case '}':
      token = Single(Kind::Stray, begin, 1);
      break;
    case '(': {
      // 7.3.4.2: balanced parentheses need no escape; a backslash takes the next byte with it.
      size_t depth = 1;
      size_t i = begin + 1;
      // "(a (b) c)" goes to depth 2 at "(b" and ends at the last ')'. In "(abc\) " the escaped ')'
      // is skipped, so the string runs off the end.
      for (; i < n; ++i) {
        if (text_[i] == '\\') {
          ++i;
        } else if (text_[i] == '(') {
          ++depth;
        } else if (text_[i] == ')' && --depth == 0) {
          break;
        }
      }
      // Also reached when a backslash as the last byte pushes i past n.
      if (i >= n) return Fail("unterminated string");
      token = Token{Kind::LiteralString, begin, i + 1};
      break;
    }
    case '/': {
      size_t i = begin + 1;
      while (i < n && IsRegular(text_[i])) ++i;
      token = Token{Kind::Name, begin, i};
      break;
    }
    default: {
      size_t i = begin;
      while (i < n && IsRegular(text_[i])) ++i;
      bool real = false;
      // A run of regular bytes is classified afterwards: a numeric run becomes Integer or Real,
      // and anything else (true, null, R, stream) becomes a Keyword.
      const Kind kind = IsNumber(text_.substr(begin, i - begin), &real)
                            ? (real ? Kind::Real : Kind::Integer)
                            : Kind::Keyword;
      token = Token{kind, begin, i};
      break;
    }
  }
  // token always holds a value here, because every failing case has already returned.
  pos_ = token->end;
  return token;
}

// One '+' is stripped, so "+3" parses; a second '+' is refused, so "++1" fails. A '-' goes to
// from_chars, which accepts it. Overflow, such as a 20-digit number, or trailing bytes such as
// "12x", return false, and out is written only on success.
bool ParseInt(std::string_view text, int64_t* out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return false;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  *out = v;
  return true;
}

Result<Token> ReadValue(Lexer& lexer, size_t maxDepth, size_t depth) {
  auto first = lexer.Next();
  if (!first) return first;
  switch (first->kind) {
    case Kind::DictOpen: {
      // The body is read only to find its end; its entries are not kept.
      auto end = ReadDictBody(lexer, maxDepth, depth + 1, nullptr);
      if (!end) return std::unexpected(end.error());
      // Only inside a container is a following "stream" keyword taken as part of the value. The
      // lookahead runs on a copy, so the real lexer stays put when no stream follows.
      if (depth > 0) {
        Lexer ahead = lexer;
        auto keyword = ahead.Next();
        if (keyword && keyword->kind == Kind::Keyword && keyword->Text(lexer.Text()) == "stream") {
          const std::string_view all = lexer.Text();
          // The dictionary text is parsed again just to read /Length. If that fails, or /Length is
          // not a plain integer (as with "5 0 R"), length stays empty and StreamDataAt searches
          // for "endstream".
          auto dict = ParseDictionary(all.substr(first->begin, *end - first->begin), maxDepth);
          std::optional<int64_t> length;
          int64_t n = 0;
          if (const std::string* text = dict ? dict->Get("/Length") : nullptr;
              text && ParseInt(*text, &n)) {
            length = n;
          }
          auto extent = StreamDataAt(lexer.Text(), keyword->end, length);
          if (!extent) return Fail("stream without endstream");
          lexer.Seek(extent->after);
          return Token{Kind::DictOpen, first->begin, extent->after};
        }
      }
      return Token{Kind::DictOpen, first->begin, *end};
    }
    case Kind::ArrayOpen: {
      auto end = ReadArrayBody(lexer, maxDepth, depth + 1, nullptr);
      if (!end) return std::unexpected(end.error());
      return Token{Kind::ArrayOpen, first->begin, *end};
    }
    case Kind::Integer: {
      // "n g R" is one value; anything else leaves the integer alone.
      Lexer ahead = lexer;
      auto gen = ahead.Next();
      // A lexing error in the lookahead is dropped and the bare integer returned; the caller's
      // next read meets those bytes again.
      if (!gen || gen->kind != Kind::Integer) return first;
      auto r = ahead.Next();
      if (!r || r->kind != Kind::Keyword || r->Text(lexer.Text()) != "R") return first;
      // Committing the copy consumes the generation and the "R". The returned token covers "n g R"
      // along with any white space or comments between them.
      lexer = ahead;
      return Token{Kind::Keyword, first->begin, r->end};
    }
    case Kind::End:
    case Kind::DictClose:
    case Kind::ArrayClose:
    case Kind::Stray:
      return Fail("expected a value");
    default:
      return first;
  }
}

// Skips one CR, one LF, or CR LF after the keyword. /Length is used only if it is non-negative,
// fits in the remaining text and is followed (past white space) by "endstream"; otherwise the
// first "endstream" is used. Example: "stream\r\nABC\nendstream" with keywordEnd 6 and length 3
// gives begin 8, end 11, after 21.
std::optional<StreamExtent> StreamDataAt(std::string_view text, size_t keywordEnd,
                                         std::optional<int64_t> length) {
  StreamExtent out;
  // Clamping keeps begin within the text, so text.size() - begin cannot underflow.
  size_t begin = std::min(keywordEnd, text.size());
  if (begin < text.size() && text[begin] == '\r') ++begin;
  if (begin < text.size() && text[begin] == '\n') ++begin;
  out.begin = begin;
  // The sign is checked before the unsigned comparison, so a huge /Length cannot make begin +
  // length wrap.
  if (length && *length >= 0 && static_cast<uint64_t>(*length) <= text.size() - begin) {
    size_t after = begin + static_cast<size_t>(*length);
    while (after < text.size() && IsWhite(text[after])) ++after;
    if (text.substr(after, 9) == "endstream") {
      out.end = begin + static_cast<size_t>(*length);
      out.after = after + 9;
      return out;
    }
  }
  const size_t keyword = text.find("endstream", begin);
  if (keyword == std::string_view::npos) return std::nullopt;
  size_t end = keyword;
  // Trims LF, then CR, so a CR LF, a lone LF or a lone CR before "endstream" is left out of the
  // data.
  if (end > begin && text[end - 1] == '\n') --end;
  if (end > begin && text[end - 1] == '\r') --end;
  out.end = end;
  // 9 is the length of "endstream".
  out.after = keyword + 9;
  return out;
}

// Bytes after the closing ">>" are never read, so a dictionary followed by "stream" and its data
// still parses.
Result<Dictionary> ReadDictionary(Lexer& lexer, size_t maxDepth) {
  auto open = lexer.Next();
  if (!open) return std::unexpected(open.error());
  if (open->kind != Kind::DictOpen) return Fail("expected a dictionary");
  Dictionary dict;
  auto end = ReadDictBody(lexer, maxDepth, 1, &dict);
  if (!end) return std::unexpected(end.error());
  return dict;
}

}  // namespace lex

// A linear scan where the key must match byte for byte, including its '/'.
const std::string* Dictionary::Get(std::string_view key) const {
  for (const Entry& e : Entries) {
    if (e.Key == key) return &e.Value;
  }
  return nullptr;
}

// For "/Pages 2 0 R /A 1 /Pages 9 0 R", Set("/Pages", "3 0 R") rewrites the first entry and erases
// the later one, leaving "/Pages 3 0 R /A 1". The other entries keep their order.
void Dictionary::Set(std::string_view key, std::string value) {
  auto first =
      std::find_if(Entries.begin(), Entries.end(), [&](const Entry& e) { return e.Key == key; });
  if (first == Entries.end()) {
    Entries.push_back({std::string(key), std::move(value)});
    return;
  }
  first->Value = std::move(value);
  Entries.erase(
      std::remove_if(std::next(first), Entries.end(), [&](const Entry& e) { return e.Key == key; }),
      Entries.end());
}

void Dictionary::Remove(std::string_view key) {
  // Removes every entry with the key; if none match, the list is unchanged.
  std::erase_if(Entries, [&](const Entry& e) { return e.Key == key; });
}

// Each entry is preceded by one space, so an empty dictionary gives "<< >>". The output parses
// back to the same entries.
std::string Dictionary::Text() const {
  std::string out = "<<";
  for (const Entry& e : Entries) {
    out += ' ';
    out += e.Key;
    out += ' ';
    out += e.Value;
  }
  out += " >>";
  return out;
}

Result<Dictionary> ParseDictionary(std::string_view text, size_t maxDepth) {
  lex::Lexer lexer(text);
  return lex::ReadDictionary(lexer, maxDepth);
}

Result<std::vector<std::string>> ParseArray(std::string_view text, size_t maxDepth) {
  lex::Lexer lexer(text);
  auto open = lexer.Next();
  if (!open) return std::unexpected(open.error());
  if (open->kind != lex::Kind::ArrayOpen) return Fail("expected an array");
  std::vector<std::string> items;
  auto end = lex::ReadArrayBody(lexer, maxDepth, 1, &items);
  if (!end) return std::unexpected(end.error());
  return items;
}

std::optional<ObjectRef> ParseReference(std::string_view value) {
  lex::Lexer lexer(value);
  auto num = lexer.Next();
  // Each read runs only if the previous one succeeded; otherwise the failed result is carried
  // forward. Testing end alone therefore catches an error in any of the four reads before the
  // dereferences.
  auto gen = num ? lexer.Next() : num;
  auto r = gen ? lexer.Next() : gen;
  auto end = r ? lexer.Next() : r;
  if (!end || num->kind != lex::Kind::Integer || gen->kind != lex::Kind::Integer ||
      r->kind != lex::Kind::Keyword || r->Text(value) != "R" || end->kind != lex::Kind::End) {
    return std::nullopt;
  }
  const std::string_view numText = num->Text(value), genText = gen->Text(value);
  ObjectRef ref;
  // The lexer counts "+1" and "-1" as integers, so a leading digit is required here. ParseInt then
  // rejects numbers that overflow int64_t.
  if (!lex::IsDigit(numText.front()) || !lex::IsDigit(genText.front()) ||
      !lex::ParseInt(numText, &ref.Num) || !lex::ParseInt(genText, &ref.Gen)) {
    return std::nullopt;
  }
  return ref;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 7.3.4.3: white space is ignored; an odd last digit is followed by an implied 0.
std::optional<Bytes> DecodeHex(std::string_view body) {
  Bytes out;
  // high holds a pending first digit, or -1 when none is pending. In "<414>", the digits 4 and 1
  // give 0x41 'A', and the lone last 4 gives 0x40 '@'.
  int high = -1;
  for (char c : body) {
    if (lex::IsWhite(c)) continue;
    const int d = HexDigit(c);
    // Any byte that is neither white space nor a hex digit makes the whole string undecodable.
    if (d < 0) return std::nullopt;
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  if (high >= 0) out.push_back(static_cast<uint8_t>(high << 4));
  return out;
}

// 7.3.4.2: the escapes of Table 3, octal codes of up to three digits, a backslash before an end
// of line continues the string, an unescaped end of line (CR, LF or CR LF) reads as one LF, and
// a backslash before any other byte is dropped.
Bytes DecodeLiteral(std::string_view body) {
  Bytes out;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    // An unescaped CR or CR LF becomes one LF; a lone LF is kept as it is.
    if (c == '\r') {
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
      out.push_back('\n');
      continue;
    }
    if (c != '\\') {
      out.push_back(static_cast<uint8_t>(c));
      continue;
    }
    // A backslash as the last byte of the body is dropped.
    if (++i >= body.size()) break;
    c = body[i];
    switch (c) {
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      // A backslash before CR, LF or CR LF writes nothing, joining the lines.
      case '\r':
        if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
        break;
      case '\n':
        break;
      default:
        // Up to two more octal digits are taken, and the value is kept modulo 256. "\0618" yields
        // 061 = 49, which is '1', followed by a literal '8'; "\777" yields 0xff.
        if (c >= '0' && c <= '7') {
          int v = c - '0';
          for (int k = 0; k < 2 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7';
               ++k) {
            v = v * 8 + (body[++i] - '0');
          }
          out.push_back(static_cast<uint8_t>(v & 0xff));
        } else {
          // Any other escaped byte, including '\\', '(' and ')', is written without its backslash.
          out.push_back(static_cast<uint8_t>(c));
        }
    }
  }
  return out;
}

}  // namespace

// The value must be exactly one literal or hex string token, with only white space or comments
// around it. "(a) (b)" and "(open" both give nullopt.
std::optional<Bytes> DecodeString(std::string_view value) {
  lex::Lexer lexer(value);
  auto token = lexer.Next();
  if (!token || (token->kind != lex::Kind::LiteralString && token->kind != lex::Kind::HexString)) {
    return std::nullopt;
  }
  auto end = lexer.Next();
  if (!end || end->kind != lex::Kind::End) return std::nullopt;
  // The first and last bytes, the delimiters, are cut off the body.
  const std::string_view body = value.substr(token->begin + 1, token->end - token->begin - 2);
  if (token->kind == lex::Kind::HexString) return DecodeHex(body);
  return DecodeLiteral(body);
}

}  // namespace orvane::pades
