#include "internal/restapi/transfer.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/memory.h"
#include "internal/i18n/i18n.h"
#include "internal/logger/logger.h"
#include "internal/restapi/reply.h"

namespace orvane::restapi {
namespace {

httpclient::ClientOptions DownloadOptions(const TransferLimits& limits) {
  httpclient::ClientOptions o;
  o.timeout = limits.downloadTimeout;
  o.connectTimeout = std::chrono::milliseconds(0);  // bounded by the whole exchange only
  o.maxBodyBytes = limits.maxDocumentBytes;
  o.minBodyBytesPerSecond = limits.slowDownloadBytesPerSecond;
  o.minBodyRateWindow = limits.slowDownloadWindow;
  o.followRedirects = true;
  o.maxRedirects = 10;
  return o;
}

// The length a reply announces; none when it announces none. The client has refused a reply
// whose length was ambiguous, so one value (or a list of equal ones) is left.
std::optional<uint64_t> AnnouncedLength(const httpclient::Headers& headers) {
  auto field = headers.Get("Content-Length");
  if (!field) return std::nullopt;
  std::string_view value = *field;
  value = value.substr(0, value.find(','));
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  const bool digits =
      !value.empty() && value.size() < 19 &&
      std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return std::nullopt;
  return std::stoull(std::string(value));
}

httpclient::ClientOptions UploadOptions(const TransferLimits& limits) {
  httpclient::ClientOptions o;
  o.timeout = limits.uploadTimeout;
  o.connectTimeout = limits.uploadConnectTimeout;
  o.maxBodyBytes = limits.maxUploadReplyBytes;
  // The reply is not used: a long one is cut rather than failing an upload that was taken.
  o.truncateLongBodies = true;
  // Redirects are followed as HTTP clients do (a web application may answer the upload with
  // Post/Redirect/Get): only to http and https, at most 10; a 301, 302 or 303 is followed
  // with a GET without the body (RFC 9110 section 15.4), a 307 or 308 with the POST again.
  o.followRedirects = true;
  o.maxRedirects = 10;
  return o;
}

Error Prefixed(std::string_view key, const Error& cause) {
  return Error::Wrap(i18n::T(key), cause);
}

// The URL with the bytes that a request line cannot carry (blanks, control characters)
// percent-encoded; everything else, "&", "?" and "%" included, as it stands. Names and URLs
// come from pages unescaped, and one blank would otherwise split the request line.
std::string RequestLineSafe(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) {
      out += base::Sprintf("%%%02X", static_cast<unsigned>(c));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

Transfer::Transfer(const TransferLimits& limits, std::shared_ptr<DocumentBudget> budget)
    : limits_(limits), download_(DownloadOptions(limits)), budget_(std::move(budget)) {
  if (!budget_) {
    const uint64_t bytes = limits.documentBudget > 0
                               ? limits.documentBudget
                               : DefaultDocumentBudget(PhysicalMemory(), limits.maxDocumentBytes);
    budget_ = std::make_shared<DocumentBudget>(bytes, limits.maxDocumentBytes);
  }
}

Result<Bytes> Transfer::downloadDocument(std::string_view url, std::stop_token stop) const {
  LogLine("Downloading document from: %s", url);
  // Room is waited for at most half the download's limit, which bounds the whole exchange:
  // an admitted document keeps the other half for its body.
  const auto deadline = std::chrono::steady_clock::now() + limits_.downloadTimeout / 2;
  DocumentHold* hold = DocumentHold::Current();
  Bytes body;
  int status = 0;
  httpclient::Request req;
  req.url = RequestLineSafe(url);
  req.cancel = stop;
  bool gotHead = false;
  bool advised = false;
  req.onHeaders = [&](const httpclient::Response& head) -> Result<void> {
    status = head.status;
    gotHead = true;
    if (status != 200) return {};
    const std::optional<uint64_t> announced = AnnouncedLength(head.headers);
    // Over the cap: the client refuses the body, nothing is held for it.
    if (announced && *announced > limits_.maxDocumentBytes) return {};
    // Its place among the downloads; its bytes count as they come.
    if (hold != nullptr) hold->Begin(announced.value_or(limits_.maxDocumentBytes));
    if (announced && *announced > 0) {
      // The body goes straight into one buffer sized by Content-Length, so a large document
      // is held once, not once more while it grows, with room for the PDF signer's updates,
      // appended in place. Pages of it never written cost nothing.
      body.reserve(static_cast<size_t>(*announced + kSignatureRoom));
    }
    return {};
  };
  req.onBodyChunk = [&](std::string_view piece) -> Result<void> {
    if (status != 200) return {};
    if (hold != nullptr) {
      // Counted before it is kept: a body longer than announced counts as it is.
      if (auto room = hold->Arrived(body.size() + piece.size(), deadline, stop); !room) {
        return room;
      }
    }
    body.insert(body.end(), piece.begin(), piece.end());
    if (!advised && body.size() >= (size_t{4} << 20)) {
      // Huge pages once the document is large in fact, not as announced: a server that
      // announces much and sends a byte does not have 2 MiB faulted in for it.
      base::AdviseHugePages(body.data(), body.capacity());
      advised = true;
    }
    return {};
  };
  auto reply = download_.Do(req);
  if (!reply && hold != nullptr) {
    hold->Release();  // nothing of it is kept
    if (hold->Refused()) return std::unexpected(reply.error());
  }
  if (!reply) {
    // A failure once the 200 head was in is the body's; an over-long body is refused as a
    // download (it is never read whole).
    bool reading = gotHead && status == 200 && !reply.error().Contains("response body too large");
    return std::unexpected(
        Prefixed(reading ? "api.download_read_error" : "api.download_failed", reply.error()));
  }
  if (reply->status != 200) {
    if (hold != nullptr) hold->Release();
    return Fail(base::Sprintf("%s: HTTP %d", i18n::T("api.download_http_error"), reply->status));
  }
  if (hold != nullptr) {
    // The signed copy's room, before anything is signed.
    if (auto room = hold->Complete(body.size(), deadline, stop); !room) {
      return std::unexpected(room.error());
    }
  }
  LogLine("Document downloaded: %d bytes", body.size());
  return body;
}

Result<void> Transfer::postFileV2(std::string_view prefix, std::string_view name, BytesView data,
                                  std::stop_token stop) const {
  LogLine("Posting file V2: %s", name);
  LogLine("ORVANE Gönderiliyor V2... %s", name);
  std::string url = std::string(prefix) + std::string(name) + "?dummy";
  LogLine("POST URL: %s", url);
  url = RequestLineSafe(url);
  if (auto ok = httpclient::CheckURL(url); !ok) {
    return std::unexpected(Prefixed("api.post_create_failed", ok.error()));
  }
  httpclient::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.bodyView = data;  // sent from the caller's bytes: a signed document is not held twice
  req.headers.Add("Content-Type", "text/xml");
  req.cancel = std::move(stop);
  bool gotHead = false;
  req.onHeaders = [&](const httpclient::Response&) -> Result<void> {
    gotHead = true;
    return {};
  };
  auto reply = httpclient::Client(UploadOptions(limits_)).Do(req);
  if (!reply) {
    return std::unexpected(
        Prefixed(gotHead ? "api.post_read_error" : "api.post_failed", reply.error()));
  }
  if (reply->status < 200 || reply->status > 299) {
    return Fail(base::Sprintf("%s: HTTP %d", i18n::T("api.post_http_error"), reply->status));
  }
  // A signature delivered: the request's signature-log record is kept whatever follows.
  if (auto* record = logger::RequestRecord::Current()) record->Signed();
  LogLine("File posted successfully: %s", name);
  LogLine("ORVANE Gönderildi Post V2... %s", name);
  return {};
}

std::string CAdESDocumentName(std::string_view url) {
  size_t slash = url.rfind('/');
  size_t dot = url.rfind('.');
  if (slash == std::string_view::npos || dot == std::string_view::npos || slash > dot) {
    return "signed_document";
  }
  return std::string(url.substr(slash + 1, dot - slash - 1));
}

std::string extractFilename(std::string_view url) {
  size_t slash = url.rfind('/');
  if (slash == std::string_view::npos) return "signed_document";
  size_t dot = url.rfind('.');
  if (dot != std::string_view::npos && dot > slash) {
    return std::string(url.substr(slash + 1, dot - slash - 1));
  }
  return std::string(url.substr(slash + 1));
}

std::string RemoveAll(std::string text, std::string_view marker) {
  if (marker.empty()) return text;
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
    text.erase(at, marker.size());
  }
  return text;
}

}  // namespace orvane::restapi
