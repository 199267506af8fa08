#pragma once
// Document transfer of the signing routes: the download of the document a page names, the
// upload of the signed result to the page's post URL, and the two rules that name the upload.
//
// Downloads go through one client shared by every flow of the service: only http and https
// (redirects included, at most 10), 60 seconds for the whole exchange, and a body cap. A body
// announced or found to be over the cap fails before it is read whole, with the
// api.download_failed text and the reason; status 200 is the only success.
//
// Uploads: a POST of the bytes with Content-Type "text/xml" (whatever they are) to
// "<post URL>?fileGuid=<name>?dummy", nothing escaped, each on a client of its own with a
// connection limit and a limit on the whole exchange (a web application that never answers
// cannot hold a request for ever). Redirects are followed as HTTP clients follow them (http
// and https only, at most 10; after a 301, 302 or 303 with a GET). 200 to 299 is a success,
// the reply's body is not used. The bytes are sent from where the caller holds them.
//
// Only the blanks and control characters of a URL, which a request line cannot carry, are
// percent-encoded before it is sent; the log lines show it as built.
//
// Thread-safety: a Transfer is immutable after construction; its operations may run on many
// request tasks at once.
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/httpclient/client.h"
#include "internal/restapi/budget.h"

namespace orvane::restapi {

struct TransferLimits {
  std::chrono::milliseconds downloadTimeout{60'000};  // the whole download exchange
  uint64_t maxDocumentBytes = uint64_t{256} << 20;    // a document's body at most
  // A document body that comes slower than this over a window of slowDownloadWindow (from its
  // head on) is ended (httpclient::ClientOptions::minBodyBytesPerSecond): far below any real
  // server's rate, it would only hold its request, and its room, for the whole download limit.
  // 0: no floor.
  uint64_t slowDownloadBytesPerSecond = 4096;
  std::chrono::milliseconds slowDownloadWindow{10'000};
  std::chrono::milliseconds uploadConnectTimeout{30'000};
  std::chrono::milliseconds uploadTimeout{600'000};  // the whole upload exchange
  uint64_t maxUploadReplyBytes = uint64_t{1} << 20;  // the upload reply is read, not used
  // The bytes that the signing routes' documents and their signed copies may hold at once
  // (budget.h); 0: DefaultDocumentBudget of the machine's memory. Never below one document at
  // maxDocumentBytes.
  uint64_t documentBudget = 0;
};

class Transfer {
 public:
  // budget: the documents' budget; empty: one of limits.documentBudget.
  explicit Transfer(const TransferLimits& limits = {},
                    std::shared_ptr<DocumentBudget> budget = nullptr);

  // The document's bytes. Errors: "<api.download_failed>: <cause>" (no connection, time
  // limit, a scheme other than http/https, too many redirects, a body over the cap),
  // "<api.download_http_error>: HTTP <status>" for any status but 200. Logs "Downloading
  // document from: <url>" and "Document downloaded: <n> bytes". stop cancels the exchange.
  //
  // A reply whose length is ambiguous (Content-Length beside Transfer-Encoding, two lengths)
  // fails before any of its body is read: "<api.download_failed>: GET <url>: ambiguous
  // response framing: ...". A body slower than the floor fails with
  // "<api.download_read_error>: GET <url>: reply body too slow: ...".
  //
  // On a thread with a DocumentHold (the signing routes'), the document counts into the
  // budget (budget.h): its place among the downloads once the 200 head is in, its bytes as
  // they arrive, before they are kept, and its signed copy's room once it is whole. Waiting
  // for room takes at most half the download's time limit, leaving the body the other half;
  // when that passes first the error is kNoRoomText alone.
  Result<Bytes> downloadDocument(std::string_view url, std::stop_token stop = {}) const;

  // Posts data to prefix + name + "?dummy" (prefix is the post URL followed by "?fileGuid=").
  // Errors: "<api.post_create_failed>: <cause>" for a URL that cannot be sent,
  // "<api.post_failed>: <cause>" when the exchange fails, "<api.post_read_error>: <cause>"
  // when the reply cannot be read, "<api.post_http_error>: HTTP <status>" outside 200-299.
  // A success marks the thread's logger::RequestRecord as signed.
  Result<void> postFileV2(std::string_view prefix, std::string_view name, BytesView data,
                          std::stop_token stop = {}) const;

  const TransferLimits& limits() const { return limits_; }
  const std::shared_ptr<DocumentBudget>& budget() const { return budget_; }

 private:
  TransferLimits limits_;
  httpclient::Client download_;
  std::shared_ptr<DocumentBudget> budget_;
};

// The CAdES routes' name of a document: the text strictly between the URL's last "/" and its
// last "."; "signed_document" when either is missing or the "/" comes after the ".".
std::string CAdESDocumentName(std::string_view url);
// The PAdES and XAdES routes' name: "signed_document" without any "/"; the text strictly
// between the last "/" and the last "." when the "." comes after it; otherwise everything
// after the last "/" (empty for a URL that ends in "/").
std::string extractFilename(std::string_view url);

// text with every occurrence of marker removed (exact case).
std::string RemoveAll(std::string text, std::string_view marker);

}  // namespace orvane::restapi
