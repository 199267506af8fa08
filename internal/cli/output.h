#pragma once
// What the two command-line signers share about their output: the signature file, written
// through a temporary file and a rename, and the closing block they print after it.
//
// Pure functions but for WriteSignatureFile; thread-safe.
#include <span>
#include <string>
#include <string_view>

#include "internal/asn1/signed_data.h"
#include "internal/base/byte_source.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/progress.h"

namespace orvane::cli {

// ASCII letters lowered (format, level and file-name comparisons).
std::string Lower(std::string_view s);
bool EndsWith(std::string_view s, std::string_view suffix);

// The extension of a timestamp source: the part from its last "." on, when no "/" follows
// that "."; empty otherwise.
std::string_view TimestampExtension(std::string_view source);

// "• Format: P7M (enveloped - signature contains original file)" for "p7m", else the P7S line.
std::string_view FormatLine(std::string_view format);
// For a non-empty source: "• Timestamp: KAMUSM (with custom auth)" when it contains "kamusm"
// in any case, else "• Timestamp: From file" for the extension ".tst", else
// "• Timestamp: Standard RFC 3161 TSA". Empty for an empty source.
std::string TimestampLine(std::string_view source);

// The signature file: a temporary file beside it, written part by part (the content copied from
// its source in blocks and hashed again as it is copied), flushed and renamed over it (mode
// 0644), so a failed write leaves no half signature and keeps the file that was there. A content
// whose copy does not give the digest that was signed, and an input whose size or modification
// time changed since it was opened (looked at after the last block), are refused with their
// source's error ("read <path>: the file changed while it was read"), and nothing is written.
Result<void> WriteSignatureFile(const std::string& path, const asn1::SignatureParts& signature,
                                std::span<const base::ByteSource* const> inputs);

// The closing block: an empty line and forty "=", "✓✓✓ SUCCESS: <title> Signature Created
// ✓✓✓", forty "=", "Output file: <output> (<size> bytes)", an empty line and
// "=== Signature Format ===", the format lines given, an empty line, "=== Verification ===" and
// the two openssl commands that look at the output.
void PrintClosingBlock(const base::Progress& out, std::string_view title, const std::string& output,
                       size_t size, std::span<const std::string> formatLines);

}  // namespace orvane::cli
