#pragma once
// Hex, Base64 (RFC 4648 standard alphabet, padding required) and Base32 (RFC 4648).
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace orvane::base {

std::string HexEncode(BytesView data);       // lower-case digits
std::string HexEncodeUpper(BytesView data);  // upper-case digits
// Either case; an odd length or a non-hex character is an error.
Result<Bytes> HexDecode(std::string_view text);

std::string Base64Encode(BytesView data);
// The length of the Base64 text of n bytes (padding included).
size_t Base64Length(size_t n);
// Writes the Base64 text of data, exactly Base64Length(data.size()) characters, at out. Texts
// of pieces whose lengths are multiples of 3 join into the text of the whole, so long data can
// be encoded piece by piece straight into its destination.
void Base64EncodeTo(BytesView data, char* out);
inline std::string Base64Encode(std::string_view text) { return Base64Encode(AsBytes(text)); }
// Strict: the standard alphabet with "=" padding, length a multiple of four, no blanks, tabs
// or line breaks. Errors read "illegal base64 data at input byte N".
Result<Bytes> Base64Decode(std::string_view text);
// As Base64Decode, but CR and LF anywhere are skipped (PEM bodies, wrapped MIME text).
Result<Bytes> Base64DecodeSkipNewlines(std::string_view text);
// As Base64DecodeSkipNewlines, but as the common non-strict decoders read: the unused low
// bits of a final "xx==" or "xxx=" quantum may be non-zero (they are dropped, so "QR=="
// decodes as "QQ==" does), and two errors name other bytes: a character other than "=" where
// "xx=" needs its second "=" is reported at the byte before it (the first "="), and a text
// that ends inside a quantum at its length less the quantum's characters.
Result<Bytes> Base64DecodeLenient(std::string_view text);

// Base32 with the standard alphabet (A-Z, 2-7); "=" padding is accepted at the end only.
Result<Bytes> Base32Decode(std::string_view text);

}  // namespace orvane::base
