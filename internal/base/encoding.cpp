/*
 * Converts bytes to and from hex, Base64 and Base32 text. Hex digits come from a 16-character
 * table indexed by nibble. Base64 encoding writes whole 3-byte groups and then a padded tail. The
 * three Base64 decoders share one state machine, DecodeB64, whose mode sets whether CR and LF are
 * skipped and how strict the final quantum and error positions are. Base32 decoding gathers 5-bit
 * values and emits a byte whenever eight bits are ready.
 */
#include "internal/base/encoding.h"

#include <array>

#include "internal/base/format.h"

namespace orvane::base {
namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each byte gives two characters, high nibble first: 0xa4 gives "a4".
std::string Hex(BytesView data, const char* digits) {
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0x0f];
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every byte value maps to -1 except the 64 alphabet characters, which map to their index.
constexpr std::array<int8_t, 256> MakeB64Table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kB64Table = MakeB64Table();

// How DecodeB64 reads a text: kStrict is RFC 4648 with canonical encodings only; the other
// modes skip CR and LF anywhere; kLenient also takes non-zero unused bits in a final "xx=="
// or "xxx=" quantum (dropping them) and reports two errors at other positions (see
// Base64DecodeLenient).
enum class B64Mode { kStrict, kSkipNewlines, kLenient };

Result<Bytes> DecodeB64(std::string_view text, B64Mode mode) {
  const bool skipNewlines = mode != B64Mode::kStrict;
  const bool lenient = mode == B64Mode::kLenient;
  auto illegal = [](size_t at) {
    return Fail(Sprintf("illegal base64 data at input byte %d", at));
  };
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  uint32_t quad[4];
  int have = 0;
  int padding = 0;
  size_t quadStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (skipNewlines && (c == '\r' || c == '\n')) continue;
    // Once "=" is seen, the data characters and "=" signs of the quantum together may not exceed
    // four.
    if (padding > 0) {
      // After padding only further padding of the same quantum may follow.
      if (have + padding >= 4) return illegal(i);
      // "xx=" and then not the second "=": the lenient reading names the byte before it.
      if (c != '=') return illegal(lenient ? i - 1 : i);
      ++padding;
      continue;
    }
    if (c == '=') {
      // A quantum needs two data characters before padding, so "Z===" fails at byte 1.
      if (have < 2) return illegal(i);
      padding = 1;
      continue;
    }
    // Indexing by unsigned char keeps bytes above 127 inside the table, where they map to -1.
    int8_t v = kB64Table[c];
    if (v < 0) return illegal(i);
    // The quantum's first position is kept for the error reports made at the end.
    if (have == 0) quadStart = i;
    quad[have++] = static_cast<uint32_t>(v);
    if (have == 4) {
      // Four 6-bit values form 24 bits, which are written as three bytes, high byte first.
      uint32_t n = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      out.push_back(static_cast<uint8_t>(n >> 16));
      out.push_back(static_cast<uint8_t>(n >> 8));
      out.push_back(static_cast<uint8_t>(n));
      have = 0;
    }
  }
  if (padding > 0) {
    // Padding must complete the quantum: "Zg=" has 2 + 1 and fails at the text's length, 3.
    if (have + padding != 4) return illegal(text.size());
    if (have == 2) {
      // Two characters carry 12 bits, of which 8 are used, and a canonical text leaves the low 4
      // of the second at zero: "Zh==" fails at byte 1 because 'h' is 33.
      if (!lenient && (quad[1] & 0x0f)) return illegal(quadStart + 1);
      out.push_back(static_cast<uint8_t>((quad[0] << 2) | (quad[1] >> 4)));
    } else {
      // Three characters carry 18 bits, of which 16 are used, so the low 2 bits of the third must
      // be zero.
      if (!lenient && (quad[2] & 0x03)) return illegal(quadStart + 2);
      uint32_t n = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6);
      out.push_back(static_cast<uint8_t>(n >> 16));
      out.push_back(static_cast<uint8_t>(n >> 8));
    }
  } else if (have != 0) {
    // The lenient reading counts the unfinished quantum back from the end of the text, line
    // breaks within it included.
    return illegal(lenient ? text.size() - static_cast<size_t>(have) : quadStart);
  }
  return out;
}

}  // namespace

std::string HexEncode(BytesView data) { return Hex(data, kHexLower); }
std::string HexEncodeUpper(BytesView data) { return Hex(data, kHexUpper); }

Result<Bytes> HexDecode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  // A pair is read per step, and a bad first character is reported before an odd length: "abc"
  // fails on its length, "zz" on its first byte.
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    if (hi < 0) return Fail(Sprintf("encoding/hex: invalid byte: %q", text.substr(i, 1)));
    if (i + 1 >= text.size()) return Fail("encoding/hex: odd length hex string");
    int lo = HexValue(text[i + 1]);
    if (lo < 0) return Fail(Sprintf("encoding/hex: invalid byte: %q", text.substr(i + 1, 1)));
    out.push_back(static_cast<uint8_t>((hi << 4) | lo));
  }
  return out;
}

// Rounds up to whole groups of three: 4 bytes give 8 characters.
size_t Base64Length(size_t n) { return (n + 2) / 3 * 4; }

// Writes exactly Base64Length(data.size()) characters, so the caller must supply that much room at
// out.
void Base64EncodeTo(BytesView data, char* out) {
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3, out += 4) {
    const uint32_t n = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out[0] = kB64[n >> 18];
    out[1] = kB64[(n >> 12) & 63];
    out[2] = kB64[(n >> 6) & 63];
    out[3] = kB64[n & 63];
  }
  const size_t rest = data.size() - i;
  if (rest == 0) return;
  // A tail of one or two bytes is zero-extended: one byte gives two characters and "==", two bytes
  // give three characters and "=".
  const uint32_t n = (uint32_t{data[i]} << 16) | (rest == 2 ? uint32_t{data[i + 1]} << 8 : 0);
  out[0] = kB64[n >> 18];
  out[1] = kB64[(n >> 12) & 63];
  out[2] = rest == 2 ? kB64[(n >> 6) & 63] : '=';
  out[3] = '=';
}

std::string Base64Encode(BytesView data) {
  std::string out(Base64Length(data.size()), '\0');
  Base64EncodeTo(data, out.data());
  return out;
}

Result<Bytes> Base64Decode(std::string_view text) { return DecodeB64(text, B64Mode::kStrict); }
Result<Bytes> Base64DecodeSkipNewlines(std::string_view text) {
  return DecodeB64(text, B64Mode::kSkipNewlines);
}
Result<Bytes> Base64DecodeLenient(std::string_view text) {
  return DecodeB64(text, B64Mode::kLenient);
}

Result<Bytes> Base32Decode(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  Bytes out;
  uint64_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < end; ++i) {
    char c = text[i];
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= '2' && c <= '7')
      v = c - '2' + 26;
    else
      return Fail(Sprintf("illegal base32 data at input byte %d", i));
    // Older bits shift out of the 64-bit buffer, and the byte cast keeps only the 8 bits above
    // those still pending.
    buffer = (buffer << 5) | static_cast<uint64_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(buffer >> bits));
    }
  }
  // A valid unpadded length leaves fewer than 5 bits, all of them zero.
  size_t rem = end % 8;
  if (rem == 1 || rem == 3 || rem == 6)
    return Fail(Sprintf("illegal base32 data at input byte %d", end));
  return out;
}

}  // namespace orvane::base
