/*
 * Builds the small values shared by mobile requests. It cleans and checks phone numbers, shortens
 * a number to a 10-character MSISDN, writes the local time in two text forms, and makes
 * transaction identifiers. Identifiers are either random version-4 UUIDs, a hook set in Options,
 * or a count of 100-nanosecond units.
 */
#include "internal/mobile/values.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/openssl.h"

namespace orvane::mobile {
namespace {

// The % operator in C++ truncates toward zero, so a time before the epoch gives a negative
// remainder. For example, -1 ns gives r = -1, which becomes 999999999.
int64_t SubsecondNanos(base::TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t r = ns % 1'000'000'000;
  return r < 0 ? r + 1'000'000'000 : r;
}

}  // namespace

std::string cleanPhoneNumber(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Only blanks, hyphens and parentheses are dropped. Tabs and other characters are kept, so
    // CheckPhoneNumber rejects them.
    if (c == ' ' || c == '-' || c == '(' || c == ')') continue;
    out += c;
  }
  return out;
}

Result<void> CheckPhoneNumber(std::string_view cleaned) {
  std::string_view digits = cleaned;
  // Only one leading "+" is removed. In "++9…" the second "+" stays and fails the digit test. A
  // bare "+" leaves nothing and fails the emptiness test.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  bool ok = !digits.empty();
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  if (ok) return {};
  return Fail(base::Sprintf(
      "invalid phone number %q: only digits, with an optional leading +, are allowed", cleaned));
}

std::string VodafoneMSISDN(std::string_view number) {
  if (number.size() <= 10) return std::string(number);
  // This branch sees only numbers longer than 10, so substr(1, 10) is always in range. An
  // 11-character number starting with 0 keeps its last 10 characters.
  if (number.front() == '0') return std::string(number.substr(1, 10));
  return std::string(number.substr(number.size() - 10));
}

std::string InstantISO(base::TimePoint t) {
  const std::tm tm = base::LocalTime(t);
  const long offset = tm.tm_gmtoff;
  // tm_gmtoff counts seconds east of UTC, and the sign is printed separately. For example, -12600
  // gives a = 12600, 12600 / 3600 = 3 and (12600 % 3600) / 60 = 30, written "-03:30".
  const long a = offset < 0 ? -offset : offset;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:07}{}{:02}:{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     SubsecondNanos(t) / 100, offset < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

std::string InstantVodafone(base::TimePoint t) {
  const std::tm tm = base::LocalTime(t);
  return fmt::format("{:04}.{:02}.{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Result<std::string> RandomUUID() {
  std::array<uint8_t, 16> b{};
  // RAND_bytes reports success only by returning 1.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return Wrap("failed to generate transaction ID", base::OpenSslError("RAND_bytes"));
  }
  // The top nibble of byte 6 is set to 4, and the top two bits of byte 8 are set to binary 10.
  // This is why the third group starts with 4 and the fourth with 8, 9, a or b.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // the RFC variant
  // The 32 hex digits are cut at offsets 0, 8, 12, 16 and 20, giving groups of 8, 4, 4, 4 and 12.
  const std::string hex = base::HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

Result<std::string> NewUUID(const Options& options) {
  if (options.newUUID) return options.newUUID();
  return RandomUUID();
}

std::string TurkTelekomTransID(base::TimePoint t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  // Integer division truncates: 1 s is 1000000000 ns / 100, which gives "_10000000".
  return "_" + std::to_string(ns.count() / 100);
}

}  // namespace orvane::mobile
