// The eight CAdES routes: which flow and level a route takes, the markers some of them delete
// before the upload, and the list routes that sign one URL after the other.
#include <string>
#include <vector>

#include "internal/logger/logger.h"
#include "internal/restapi/reply.h"
#include "internal/restapi/routes.h"
#include "internal/restapi/signing_routes.h"

namespace orvane::restapi {
namespace {

using httpserver::Request;
using httpserver::Response;

// A required key's value (the route table has checked it is there). Not for the PIN, which
// the routes take out of the query (TakePin).
std::string Value(const RouteQuery& query, std::string_view key) {
  // A key the route table did not require, and that is absent, gives an empty string rather than
  // an error.
  const std::string* value = query.Find(key);
  return value != nullptr ? *value : std::string();
}

// Steps 4 to 6 of a single-document route: the name by the CAdES rule, the marker (when the
// route has one) deleted from post URL and name, the upload. The name on success.
Result<std::string> NameAndPost(const FlowEnv& env, const Request& request,
                                std::string_view documentUrl, std::string postUrl,
                                std::string_view marker, BytesView signature) {
  std::string name = CAdESDocumentName(documentUrl);
  // An empty marker leaves both the post URL and the name untouched; only SignDocument, BESSigner
  // and the MultiDocumentSign list pass one.
  if (!marker.empty()) {
    postUrl = RemoveAll(std::move(postUrl), marker);
    name = RemoveAll(std::move(name), marker);
  }
  // The URL ends in an empty fileGuid parameter. The upload gets the request's stop token, and its
  // error is passed back as it is.
  auto posted = env.transfer->postFileV2(postUrl + "?fileGuid=", name, signature, request.stop);
  if (!posted) return std::unexpected(posted.error());
  return name;
}

// SignDocument's choice, for one document: xlong "true" exactly signs at xlong, else a KEP
// login request signs the statement, else the document at bes-detached.
Result<Bytes> SignAsSignDocument(const FlowEnv& env, const Request& request,
                                 std::string_view documentUrl, Pin& pin, bool xlong,
                                 std::string_view postUrl) {
  // xlong is tested first, so an xlong request for a KEP login URL still signs the document at
  // xlong and not the statement.
  if (xlong) return signDocument(env, request.stop, documentUrl, pin, "xlong", postUrl);
  if (isKEPLoginRequest(documentUrl)) {
    return signDocumentBESForKEP(env, request.stop, documentUrl, pin, postUrl);
  }
  return signDocument(env, request.stop, documentUrl, pin, "bes-detached", postUrl);
}

// The end of every single-document route: upload, completion line, "true".
template <class Done>
Response Finish(const FlowEnv& env, const Request& request, Result<Bytes> signature,
                std::string_view documentUrl, std::string postUrl, std::string_view marker,
                const Done& completionLine) {
  // A signing failure ends the route with 500 and its message, before anything is named or
  // uploaded.
  if (!signature) return Text(500, signature.error().Message());
  auto name = NameAndPost(env, request, documentUrl, std::move(postUrl), marker, *signature);
  if (!name) return Text(500, name.error().Message());
  // The completion line is written only after the upload has succeeded.
  completionLine(*name);
  return Text(200, "true");
}

// SignDocumentP4 and SignDocumentESA: the same keys, another level.
Response SignDocumentAtLevel(const FlowEnv& env, const Request& request, RouteQuery& query,
                             std::string_view route, std::string_view level) {
  std::string documentUrl = Value(query, "documentPathP4");
  Pin pin = TakePin(query, "pinP4");
  std::string postUrl = Value(query, "PosturlP4");
  LogLine(std::string(route) + " request: documentPathP4=%s, PosturlP4=%s", documentUrl, postUrl);
  // postUrl is passed to signing and, by copy, to Finish; with an empty marker it reaches the
  // upload unchanged.
  auto sig = signDocument(env, request.stop, documentUrl, pin, level, postUrl);
  return Finish(env, request, std::move(sig), documentUrl, postUrl, "", [&](const std::string& n) {
    LogLine(std::string(route) + " completed successfully: %s", n);
  });
}

// The list routes' loop: every piece of the list in order, the first failure ends it.
struct ListRoute {
  std::string_view route;    // "MultiDocumentSign"
  std::string_view listKey;  // "mdocumentPaths"
  std::string_view pinKey;   // "mpin"
  std::string_view postKey;  // "Posturl"
  bool p4 = false;           // MultiDocumentSignP4
};

// Both list routes share this loop; ListRoute picks the query keys and whether every document
// signs at "p4" or by SignDocument's rule.
Response SignList(const FlowEnv& env, const Request& request, RouteQuery& query,
                  const ListRoute& r) {
  std::string list = Value(query, r.listKey);
  // mxlong is read only for the non-P4 list; the P4 list ignores it and always signs at "p4".
  bool xlong = !r.p4 && query.Get("mxlong") == "true";
  std::string postUrl = Value(query, r.postKey);
  if (r.p4) {
    LogLine("MultiDocumentSignP4 request: mdocumentPathsP4=%s, PosturlP4=%s", list, postUrl);
  } else {
    LogLine("MultiDocumentSign request: mdocumentPaths=%s, mxlong=%v, Posturl=%s", list, xlong,
            postUrl);
  }
  std::vector<std::string> urls;
  // Splits on every comma and keeps empty pieces. "a,b" gives "a" then "b"; "a,,b" gives "a", ""
  // and "b"; an empty list gives one empty URL, so count is never zero.
  for (size_t from = 0;;) {
    size_t comma = list.find(',', from);
    urls.push_back(
        list.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  const size_t count = urls.size();
  if (r.p4) {
    LogLine("Signing %d documents with P4 signature", count);
  } else {
    LogLine("Signing %d documents with %s signature", count, xlong ? "XLong" : "BES");
  }
  // The PIN is taken out of the query once for the whole list, and TakePin is told how many
  // documents it will serve.
  Pin pin = TakePin(query, r.pinKey, static_cast<int>(count));
  // Documents are signed and uploaded in list order. A failure returns 500 at once; the documents
  // already uploaded stay uploaded, and the later ones are not attempted.
  for (size_t i = 0; i < count; ++i) {
    const std::string& url = urls[i];
    LogLine("Signing document %d/%d: %s", i + 1, count, url);
    Result<Bytes> sig = r.p4 ? signDocument(env, request.stop, url, pin, "p4", postUrl)
                             : SignAsSignDocument(env, request, url, pin, xlong, postUrl);
    if (!sig) return Text(500, sig.error().Message());
    // postUrl is passed by value, so the marker is removed from a copy and the next document
    // starts again from the URL as given.
    auto name = NameAndPost(env, request, url, postUrl, r.p4 ? "" : kKEPMarker, *sig);
    if (!name) return Text(500, name.error().Message());
    LogLine("Document %d/%d signed and posted successfully: %s", i + 1, count, *name);
  }
  LogLine(std::string(r.route) + " completed successfully: %d documents", count);
  return Text(200, "true");
}

// SignDocumentByTC and SignDocumentP4ByTC.
Response SignByTC(const FlowEnv& env, const Request& request, RouteQuery& query, bool p4) {
  // The P4 variant reads the same fields under keys with a P4 suffix.
  std::string tc = Value(query, p4 ? "tcP4" : "tc");
  Pin pin = TakePin(query, p4 ? "pinP4" : "pin");
  std::string documentUrl = Value(query, p4 ? "documentPathP4" : "documentPath");
  std::string postUrl = Value(query, p4 ? "PosturlP4" : "Posturl");
  std::string level = "p4";
  if (p4) {
    LogLine("SignDocumentP4ByTC request: tc=%s, documentPathP4=%s, PosturlP4=%s", tc, documentUrl,
            postUrl);
  } else {
    // Here only "false" gives "bes"; any other value, or no xlong key, signs at "xlong". This is
    // unlike SignDocument, where only "true" selects xlong.
    level = query.Get("xlong") == "false" ? "bes" : "xlong";
    // The non-P4 route's request line goes through LogSignature and carries the client's address.
    logger::LogSignature(
        "SignDocumentByTC request from %s: tc=%s, documentPath=%s, level=%s, Posturl=%s",
        clientIP(request), tc, documentUrl, level, postUrl);
  }
  auto sig = signDocumentByTC(env, request.stop, tc, pin, documentUrl, level, postUrl);
  return Finish(env, request, std::move(sig), documentUrl, postUrl, "", [&](const std::string& n) {
    LogLine(std::string(p4 ? "SignDocumentP4ByTC" : "SignDocumentByTC") +
                " completed successfully: tc=%s doc=%s",
            tc, n);
  });
}

}  // namespace

// Signs by SignAsSignDocument's choice and deletes kKEPMarker from the post URL and the uploaded
// name.
Response handleSignDocument(const FlowEnv& env, const Request& request, RouteQuery& query) {
  std::string documentUrl = Value(query, "documentPath");
  Pin pin = TakePin(query, "pin");
  bool xlong = query.Get("xlong") == "true";
  std::string postUrl = Value(query, "Posturl");
  LogLine("SignDocument request: documentPath=%s, xlong=%v, Posturl=%s", documentUrl, xlong,
          postUrl);
  auto sig = SignAsSignDocument(env, request, documentUrl, pin, xlong, postUrl);
  return Finish(
      env, request, std::move(sig), documentUrl, postUrl, kKEPMarker,
      [](const std::string& n) { LogLine("SignDocument completed successfully: %s", n); });
}

// Same keys as SignDocumentESA; only the level differs.
Response handleSignDocumentP4(const FlowEnv& env, const Request& request, RouteQuery& query) {
  return SignDocumentAtLevel(env, request, query, "SignDocumentP4", "p4");
}

Response handleSignDocumentESA(const FlowEnv& env, const Request& request, RouteQuery& query) {
  return SignDocumentAtLevel(env, request, query, "SignDocumentESA", "esa");
}

Response handleSignDocumentByTC(const FlowEnv& env, const Request& request, RouteQuery& query) {
  return SignByTC(env, request, query, false);
}

Response handleSignDocumentP4ByTC(const FlowEnv& env, const Request& request, RouteQuery& query) {
  return SignByTC(env, request, query, true);
}

// Signs through signBESDocument and deletes kEBYSMarker, not kKEPMarker, before the upload.
Response handleBESSigner(const FlowEnv& env, const Request& request, RouteQuery& query) {
  std::string documentUrl = Value(query, "besdocumentPaths");
  Pin pin = TakePin(query, "BESpin");
  std::string postUrl = Value(query, "PosturlBES");
  LogLine("BESSigner request: besdocumentPaths=%s, PosturlBES=%s", documentUrl, postUrl);
  auto sig = signBESDocument(env, request.stop, documentUrl, pin, postUrl);
  return Finish(env, request, std::move(sig), documentUrl, postUrl, kEBYSMarker,
                [](const std::string& n) { LogLine("BESSigner completed successfully: %s", n); });
}

// Every document signs at "p4", and no marker is deleted.
Response handleMultiDocumentSignP4(const FlowEnv& env, const Request& request, RouteQuery& query) {
  return SignList(env, request, query,
                  {"MultiDocumentSignP4", "mdocumentPathsP4", "mpinP4", "PosturlP4", true});
}

// Each document follows SignDocument's choice and has kKEPMarker deleted.
Response handleMultiDocumentSign(const FlowEnv& env, const Request& request, RouteQuery& query) {
  return SignList(env, request, query,
                  {"MultiDocumentSign", "mdocumentPaths", "mpin", "Posturl", false});
}

}  // namespace orvane::restapi
