// The update server's listener settings: the deadlines, and the bound on connections under the
// open-file limit.
#include "internal/pelorus/server.h"

#include <gtest/gtest.h>

namespace orvane::pelorus {
namespace {

using namespace std::chrono_literals;

TEST(ListenerOptions, DeadlinesLimitsAndTls) {
  Config config;
  auto o = ListenerOptions(config, 1024);
  EXPECT_EQ(o.timeouts.read, 30s);  // a new connection's first request too
  EXPECT_EQ(o.timeouts.write, 30s);
  EXPECT_EQ(o.timeouts.idle, 120s);
  EXPECT_EQ(o.limits.maxBodyBytes, 64u << 10);
  EXPECT_TRUE(o.tlsCertFile.empty());
  config.tlsCert = "cert.pem";
  EXPECT_TRUE(ListenerOptions(config, 1024).tlsCertFile.empty());  // a certificate alone: plain
  config.tlsKey = "key.pem";
  o = ListenerOptions(config, 1024);
  EXPECT_EQ(o.tlsCertFile, "cert.pem");
  EXPECT_EQ(o.tlsKeyFile, "key.pem");
}

// The flag's bound, lowered so that each connection's socket and release file fit under the
// open-file limit beside the reserve; a quarter of the places stays for the quick routes.
TEST(ListenerOptions, ConnectionBoundFitsTheOpenFileLimit) {
  EXPECT_EQ(Config().maxConnections, 4096);
  const struct {
    int64_t wanted;
    uint64_t openFiles;
    size_t bound, blocking;
  } cases[] = {
      {4096, UINT64_MAX, 4096, 3072},  // unlimited
      {4096, 1048576, 4096, 3072},     // a release host's raised limit
      {4096, 1024, 480, 360},          // the common soft limit: (1024 - 64) / 2
      {100, 1024, 100, 75},
      {1, 1024, 1, 1},
      {4096, 64, 8, 6},  // barely any: a quarter of what would fit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.wanted << " under " << c.openFiles);
    Config config;
    config.maxConnections = c.wanted;
    auto o = ListenerOptions(config, c.openFiles);
    EXPECT_EQ(o.maxConnections, c.bound);
    EXPECT_EQ(o.maxBlockingHandlers, c.blocking);
  }
}

}  // namespace
}  // namespace orvane::pelorus
