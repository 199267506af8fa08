#pragma once
// The request parsing the server does on the wire, reachable without sockets (tests and the
// fuzz target feed it raw bytes).
#include <string_view>

#include "internal/base/error.h"
#include "internal/httpserver/http.h"
#include "internal/httpserver/server.h"

namespace orvane::httpserver {

// Splits a request target into path, raw path and query of req (RFC 9112 section 3.2:
// origin-form, absolute-form, and "*" for OPTIONS). False when the target has none of these
// forms or its path holds a malformed escape; the server answers such requests 400.
bool SplitTarget(std::string_view target, Request& req);

// Reads one complete request from bytes under the limits, as the server would before
// calling a handler. Bytes after the request are ignored. Errors name what was wrong
// ("parse request: bad method", "parse request: body limit exceeded", "parse request:
// incomplete request", "parse request: bad target").
Result<Request> ParseRequest(std::string_view bytes, const Limits& limits = {});

}  // namespace orvane::httpserver
