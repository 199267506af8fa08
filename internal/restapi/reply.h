#pragma once
// The reply conventions that every route of the local signing service follows, and the one
// key check they share. Plain functions over httpserver's Request and Response values: no
// state, callable from any thread.
//
//   1. Only "GET" (exactly, upper case) is accepted; any other method gets the plain error
//      reply 405 "Method not allowed" (text/plain; charset=utf-8, X-Content-Type-Options
//      nosniff, the text and a line feed).
//   2. Once the method is accepted the route's own Content-Type is set first: "text/plain",
//      or "application/json" for the certificate routes.
//   3. A required query key that is absent or empty: 400 with the translated api.missing_param
//      text, ": " and the key's name; the first missing key in the route's order decides.
//   4. Refusals and failures: status 400 or 500 and the text alone. 5. Success: 200 "true",
//      or "OK" for the probe routes. 6. Texts of 3 to 5 are written as they are, with no line
//      feed after them.
//
// Log lines of the service go through LogLine, which escapes every argument (remote
// addresses, X-Forwarded-For texts, paths, URLs) so that none can forge a line of the process
// log, whichever sink it reaches, shows URL passwords as "***" and cuts each argument at
// base::kLogValueMaxBytes (base::kLogValueFormat). No function here ever writes a query string.
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/format.h"
#include "internal/base/httputil.h"
#include "internal/httpserver/http.h"

namespace orvane::restapi {

using httpserver::Request;
using httpserver::Response;

inline constexpr std::string_view kTextPlain = "text/plain";
inline constexpr std::string_view kApplicationJson = "application/json";

// Rule 1: whether the method is exactly "GET".
bool IsGet(const Request& request);
// Rule 1's refusal: 405 "Method not allowed\n" as the plain error reply.
Response MethodNotAllowed();
// Rules 4 and 5: status and text as they are, Content-Type "text/plain".
Response Text(int status, std::string body);
// Rule 3: the first of keys (in their order) that the query lacks or holds empty.
std::optional<std::string_view> FirstMissingKey(const base::QueryValues& query,
                                                std::span<const std::string_view> keys);
std::optional<std::string_view> FirstMissingKey(const base::QueryValues& query,
                                                std::initializer_list<std::string_view> keys);
// Rule 3's text: the translated api.missing_param, ": " and the key.
std::string MissingKeyText(std::string_view key);
// Rule 3's reply for plain-text routes: 400 with MissingKeyText.
Response MissingKey(std::string_view key);

// A JSON reply as the certificate routes write it: Content-Type "application/json", the
// object's text and a line feed (keys written in sorted order by the caller, "<", ">" and
// "&" escaped by base::JsonWriter).
Response Json(int status, std::string objectText);

// A plain log line (base::LogLine), its arguments formatted as base::kLogValueFormat says.
void LogLineArgs(std::string_view pattern, std::span<const base::FormatArg> args);
template <class... A>
void LogLine(std::string_view pattern, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    LogLineArgs(pattern, {});
  } else {
    const base::FormatArg list[] = {base::FormatArg(args)...};
    LogLineArgs(pattern, list);
  }
}

}  // namespace orvane::restapi
