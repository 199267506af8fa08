/*
 * Gets an RFC 3161 timestamp token by one of three roads, chosen from the source text. A source
 * whose last path element ends in ".tst" is read from disk as a stored token. A source that
 * contains "kamusm" in any ASCII case goes to the national service. Anything else is posted over
 * HTTP as a TimeStampReq. GetTimestampToken hashes the data with SHA-256 first,
 * GetTimestampTokenForDigest takes the digest as given, and GetTimestampTokenStandard always takes
 * the HTTP road. The file check runs before the kamusm check, so "kamusm.tst" is read, not sent.
 */
#include <openssl/crypto.h>

#include <filesystem>

#include "internal/asn1/digest.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/timestamp/exchange.h"
#include "internal/timestamp/timestamp.h"

namespace orvane::timestamp {
namespace {

// The extension as the file road sees it: from the last "." of the last path element (after
// the last "/") to the end; "" when that element has no ".".
std::string_view Extension(std::string_view source) {
  // Walks backward from the end, so the first '.' met is the last one, and a '/' stops the search.
  // "a/b.tst" yields ".tst" and "dir.tst/token" yields "". Callers compare the result
  // case-sensitively, so ".TST" does not count as a file.
  for (size_t i = source.size(); i-- > 0;) {
    if (source[i] == '/') break;
    if (source[i] == '.') return source.substr(i);
  }
  return {};
}

// Tries every window of the needle's length with base::EqualFoldAscii, stopping at the first
// match; a needle longer than the text never matches.
bool ContainsFoldAscii(std::string_view text, std::string_view lowerNeedle) {
  if (lowerNeedle.size() > text.size()) return false;
  for (size_t i = 0; i + lowerNeedle.size() <= text.size(); ++i) {
    if (base::EqualFoldAscii(text.substr(i, lowerNeedle.size()), lowerNeedle)) return true;
  }
  return false;
}

// A stored token: a bare token, or a TimeStampResp of status 0 around one. Anything else is
// taken whole as the token, as it was stored.
Result<Bytes> TokenFromFile(std::string_view path, const Options& options) {
  const base::Progress out = detail::ProgressOf(options);
  out.Printf("Reading timestamp token from file: %s\n", path);
  auto content =
      base::ReadFileLimited(std::filesystem::path(std::string(path)), options.maxTokenFileBytes);
  if (!content) return Wrap("read timestamp file", content.error());
  if (content->empty()) return Fail(base::Sprintf("read timestamp file: %s is empty", path));
  Bytes bytes = ToBytes(*content);
  // Only bytes that parse as a response of status 0 are unwrapped. Bytes that do not parse, or a
  // response of any other status, are returned whole as the token. A status-0 response without a
  // token fails here instead.
  if (auto resp = ParseTimeStampResp(bytes); resp && resp->Status.Status == 0) {
    auto token = extractTimeStampTokenFromResponse(bytes);
    if (!token) return Wrap("extract timestamp token from file", token.error());
    out.Printf("✓ Timestamp token extracted from TimeStampResp (%d bytes)\n", token->size());
    return token;
  }
  out.Printf("✓ Timestamp token read from file (%d bytes, raw token)\n", bytes.size());
  return bytes;
}

}  // namespace

Result<Bytes> GetTimestampToken(std::string_view source, BytesView data, std::string_view user,
                                std::string_view password, const Options& options) {
  // The file check comes before hashing, so data, user and password play no part for a ".tst"
  // source.
  if (Extension(source) == ".tst") return TokenFromFile(source, options);
  return GetTimestampTokenForDigest(source, asn1::Sha256(data), user, password, options);
}

Result<Bytes> GetTimestampTokenForDigest(std::string_view source, BytesView sha256,
                                         std::string_view user, std::string_view password,
                                         const Options& options) {
  // Same file check as GetTimestampToken, so callers that pass a digest get the same dispatch.
  if (Extension(source) == ".tst") return TokenFromFile(source, options);
  // The source text is not passed on: the national road posts to its own configured address.
  if (ContainsFoldAscii(source, "kamusm")) {
    detail::ProgressOf(options).Println("\n=== KAMUSM Timestamp Server Detected ===");
    return detail::NationalTokenForDigest(sha256, user, password, options);
  }
  return detail::StandardTokenForDigest(source, sha256, user, password, options);
}

Result<Bytes> GetTimestampTokenStandard(std::string_view url, BytesView data, std::string_view user,
                                        std::string_view password, const Options& options) {
  return detail::StandardTokenForDigest(url, asn1::Sha256(data), user, password, options);
}

namespace detail {

Result<Bytes> StandardTokenForDigest(std::string_view url, BytesView digest, std::string_view user,
                                     std::string_view password, const Options& options) {
  auto req = NewTimeStampReq(digest);
  if (!req) return Wrap("marshal TSReq", req.error());
  auto der = EncodeTimeStampReq(*req);
  if (!der) return Wrap("marshal TSReq", der.error());

  const base::Progress out = detail::ProgressOf(options);
  // The URL as shown: without any user information it may carry.
  out.Printf("Sending RFC 3161 TimeStampReq to %s...\n", httpclient::RedactUrl(url));
  detail::Post post;
  post.url = std::string(url);
  post.headers.Add("Content-Type", "application/timestamp-query");
  post.body = std::string(AsText(*der));
  // Credentials go out only when both fields are non-empty; either one alone sends no
  // Authorization and prints no BasicAuth line.
  if (!user.empty() && !password.empty()) {
    post.user = std::string(user);
    post.password = std::string(password);
    out.Printf("Using BasicAuth for timestamp server (user: %s)\n", user);
  }
  auto reply = detail::PostQuery(post, options);
  // Wipes the copied password right after the post, on success and failure alike, before any
  // return below.
  OPENSSL_cleanse(post.password.data(), post.password.size());
  if (!reply) return std::unexpected(reply.error());
  // Any status but 200 fails with the status line alone; the body is not read.
  if (reply->status != 200) {
    return Fail(base::Sprintf("HTTP %d: %s", reply->status, reply->statusLine));
  }
  // The request is passed along so the reply can be checked against it; the tests expect an
  // imprint or nonce mismatch to fail.
  auto token = detail::TokenFromReply(reply->body, *req);
  if (!token) return std::unexpected(token.error());
  out.Println("✓ Timestamp received");
  return token;
}

}  // namespace detail
}  // namespace orvane::timestamp
