/*
 * Zeroes request bytes left in memory: the read buffer's free room, and the text fields of a
 * request once it has been handled.
 */
#include "internal/httpserver/request_wiping.h"

#include "internal/base/memory.h"

namespace orvane::httpserver::detail {

void WipeParsedBytes(ReadBuffer& buffer) {
  auto room = buffer.prepare(buffer.capacity() - buffer.size());
  OPENSSL_cleanse(room.data(), room.size());
}

void WipeRequest(Request& r) {
  base::Wipe(r.target);
  base::Wipe(r.rawQuery);
  base::Wipe(r.rawPath);
  base::Wipe(r.path);
  base::Wipe(r.body);
}

}  // namespace orvane::httpserver::detail
