#include "internal/revocation/exchange.h"

#include <openssl/err.h>

#include <chrono>
#include <ctime>
#include <optional>

#include "internal/base/format.h"

namespace orvane::revocation::detail {

Result<httpclient::Response> Exchange(httpclient::Request request, uint64_t maxBodyBytes,
                                      const ExchangeTexts& texts) {
  httpclient::ClientOptions options;
  options.timeout = std::chrono::seconds(30);
  options.maxBodyBytes = maxBodyBytes;
  // Cut at the cap rather than refused on the announced length, so that the head is seen
  // first: a reply refused for its status is never read, however long its body says it is.
  options.truncateLongBodies = true;
  const httpclient::Client client(options);

  bool headSeen = false;
  std::optional<Error> refused;
  auto check = std::move(request.onHeaders);
  request.onHeaders = [&](const httpclient::Response& head) -> Result<void> {
    headSeen = true;
    if (check) {
      if (auto ok = check(head); !ok) {
        refused = ok.error();
        return ok;
      }
    }
    return {};
  };
  auto reply = client.Do(request);
  if (!reply) {
    if (refused) return std::unexpected(*refused);
    return Wrap(headSeen ? texts.read : texts.request, reply.error());
  }
  if (reply->truncated) {
    return Fail(
        base::Sprintf("%s: response body too large (limit %d bytes)", texts.read, maxBodyBytes));
  }
  return reply;
}

std::string DateOf(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
    ERR_clear_error();
    return "0001-01-01";
  }
  return base::Sprintf("%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace orvane::revocation::detail
