#pragma once
// Servers for the socket tests of this package: a server serving on 127.0.0.1 at a free port,
// and the certificate and key files of a TLS server for "localhost".
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "internal/httpserver/server.h"
#include "testing/pki.h"
#include "testing/temp_dir.h"

namespace orvane::httpserver {

// A server on 127.0.0.1 with a free port, serving on a background thread.
struct Running {
  explicit Running(Handler h, ServerOptions o = {}) : server(std::move(h), std::move(o)) {
    auto b = server.Bind("127.0.0.1", 0);
    EXPECT_TRUE(b) << b.error().Message();
    auto s = server.Start();
    EXPECT_TRUE(s) << s.error().Message();
  }
  uint16_t port() const { return server.Port(); }
  Server server;
};

// A self-signed certificate for "localhost" and its key, as PEM files.
struct TlsFiles {
  TlsFiles() {
    namespace pki = orvane::testing::pki;
    pki::CertProfile profile;
    profile.subject.commonName = "localhost";
    profile.keyUsage = "digitalSignature";
    profile.extKeyUsage = "serverAuth";
    auto id = pki::SelfSigned(profile, pki::Key::Generate(pki::KeyKind::kP256));
    orvane::testing::WriteTestFile(dir / "cert.pem", id.cert.Pem());
    orvane::testing::WriteTestFile(dir / "key.pem", id.key.PrivateKeyPem());
  }
  std::string Cert() const { return (dir / "cert.pem").string(); }
  // Options of a server that speaks TLS with these files.
  ServerOptions Options() const {
    ServerOptions o;
    o.tlsCertFile = Cert();
    o.tlsKeyFile = (dir / "key.pem").string();
    return o;
  }
  orvane::testing::TempDir dir;
};

}  // namespace orvane::httpserver
