/*
 * Builds the routes' replies from a status, a Content-Type and a body. Json adds a line feed after
 * the body; Text does not. FirstMissingKey walks the keys in order and returns the first one whose
 * value is absent or empty, and MissingKey puts its translated text in a 400 reply. LogLineArgs
 * formats a line only when info logging is on.
 */
#include "internal/restapi/reply.h"

#include <utility>

#include "internal/base/log.h"
#include "internal/i18n/i18n.h"

namespace orvane::restapi {

bool IsGet(const Request& request) { return request.method == "GET"; }

Response MethodNotAllowed() { return Response::Error(405, "Method not allowed"); }

Response Text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", std::string(kTextPlain));
  r.body = std::move(body);
  return r;
}

std::optional<std::string_view> FirstMissingKey(const base::QueryValues& query,
                                                std::span<const std::string_view> keys) {
  for (std::string_view key : keys) {
    const std::string* value = query.Find(key);  // not copied: one of the keys is the PIN
    // An empty value counts as missing, so for keys {"a", "b"} and the query "a=&b=1" the result
    // is "a".
    if (value == nullptr || value->empty()) return key;
  }
  return std::nullopt;
}

std::optional<std::string_view> FirstMissingKey(const base::QueryValues& query,
                                                std::initializer_list<std::string_view> keys) {
  // The initializer_list's array lives until the end of the caller's full expression, so the span
  // stays valid for this call.
  return FirstMissingKey(query, std::span<const std::string_view>(keys.begin(), keys.size()));
}

std::string MissingKeyText(std::string_view key) {
  return i18n::T("api.missing_param") + ": " + std::string(key);
}

Response MissingKey(std::string_view key) { return Text(400, MissingKeyText(key)); }

Response Json(int status, std::string objectText) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", std::string(kApplicationJson));
  r.body = std::move(objectText);
  r.body += '\n';
  return r;
}

void LogLineArgs(std::string_view pattern, std::span<const base::FormatArg> args) {
  // Outside a debug session every line is dropped: the probe's two lines cost no formatting.
  if (!base::LogEnabled(base::LogLevel::kInfo)) return;
  base::LogLine(base::FormatArgs(pattern, args, base::kLogValueFormat));
}

}  // namespace orvane::restapi
