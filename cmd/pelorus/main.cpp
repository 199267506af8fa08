// Pelorus, the update server: publishes the release manifest, signed afresh for every
// request, and the release files, until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/pelorus/api.h"
#include "internal/pelorus/flags.h"
#include "internal/pelorus/server.h"

namespace {

using orvane::pelorus::ServerLog;

// Where the key files belong and how the key tool (tools/keygen) makes them; creates nothing.
int GenerateKeys() {
  std::fputs("Generating new Ed25519 key pair...\n", stdout);
  auto dir = orvane::base::ExecutableDir();
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().Message().c_str());
    return 1;
  }
  auto publicKey = (*dir / "public_key.pem").string();
  auto privateKey = (*dir / "private_key.pem").string();
  std::error_code ec;
  if (std::filesystem::exists(privateKey, ec)) {
    std::fputs("Keys already exist. Delete them first to regenerate.\n", stdout);
    return 0;
  }
  std::string text = "Run the keygen tool to generate keys:\n";
  text += orvane::base::Sprintf("  sh tools/keygen/keygen.sh -output %s\n", dir->string());
  text += "\nThe following files will be created:\n";
  text += orvane::base::Sprintf("  Public key:  %s\n", publicKey);
  text += orvane::base::Sprintf("  Private key: %s\n", privateKey);
  std::fputs(text.c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  orvane::pelorus::Config config;
  bool generateKeys = false;
  orvane::pelorus::FlagSet flags(argc > 0 ? argv[0] : "Pelorus");
  flags.Int("port", &config.port, 8080, "Server port");
  flags.String("tls-cert", &config.tlsCert, "", "TLS certificate file");
  flags.String("tls-key", &config.tlsKey, "", "TLS key file");
  flags.String("releases", &config.releasesDir, "./releases", "Releases directory");
  flags.String("private-key", &config.privateKeyPath, "./private_key.pem",
               "Private key for signing manifests");
  flags.Bool("generate-keys", &generateKeys, false, "Generate new signing keys");
  flags.Int("max-connections", &config.maxConnections, config.maxConnections,
            "Maximum connections served at once (lowered to fit the open-file limit)");

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (flags.Parse(args)) {
    case orvane::pelorus::FlagSet::Outcome::kHelp:
      std::fputs(flags.Usage().c_str(), stdout);
      return 0;
    case orvane::pelorus::FlagSet::Outcome::kError:
      std::fprintf(stderr, "%s\n%s", flags.Message().c_str(), flags.Usage().c_str());
      return 2;
    case orvane::pelorus::FlagSet::Outcome::kOk:
      break;
  }
  if (config.maxConnections < 1) {
    std::fprintf(stderr, "invalid value \"%lld\" for flag -max-connections: must be at least 1\n%s",
                 static_cast<long long>(config.maxConnections), flags.Usage().c_str());
    return 2;
  }
  if (generateKeys) return GenerateKeys();

  if (auto token = orvane::base::Getenv("PELORUS_ADMIN_TOKEN")) config.adminToken = *token;
  if (config.adminToken.empty()) {
    ServerLog("WARNING: PELORUS_ADMIN_TOKEN is not set; /admin/ requests will be refused");
  }

  // The signals are taken by sigwait on the main thread only: block them before any thread
  // starts, so that every thread inherits the mask. SIGUSR1 is the listener's "serving
  // failed" note to the main thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);  // a client that goes away must not end the server

  auto server = orvane::pelorus::Server::New(config);
  std::fill(config.adminToken.begin(), config.adminToken.end(), '\0');  // the server keeps a digest
  if (!server) {
    ServerLog("Failed to create server: %v", server.error());
    return 1;
  }

  std::atomic<bool> shuttingDown = false;
  std::atomic<bool> failed = false;
  std::thread listener([&] {
    ServerLog("Starting update server on :%d", config.port);
    auto& s = **server;
    if (!s.UsesTls()) {
      ServerLog("WARNING: Running without TLS. Use --tls-cert and --tls-key for production!");
    }
    auto r = s.Listen();
    if (r) r = s.Serve();
    if (!r && !shuttingDown) {
      ServerLog("Server error: %v", r.error());
      failed = true;
      ::kill(::getpid(), SIGUSR1);
    }
  });

  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig == SIGUSR1 && !failed) continue;  // not ours
    break;
  }
  if (failed) {
    listener.join();
    return 1;
  }
  shuttingDown = true;
  ServerLog("Shutting down server...");
  if (auto r = (*server)->Shutdown(std::chrono::seconds(30)); !r) {
    ServerLog("Server shutdown error: %v", r.error());
  }
  listener.join();
  ServerLog("Server stopped");
  return 0;
}
