// The memory the local signing service holds under many concurrent requests for a large
// document, and what pages without the PIN can make it hold or lose. Each row runs against a
// fresh service in a child process of its own (all forked before any thread starts), so that
// its peak resident size (VmHWM) is its own. The documents' budget is the service's default (1
// GiB, or a quarter of the machine's memory where that is less).
//
//   budget:  1, 20 and 50 requests at once for a 150 MiB PDF at PAdES bes (and 50 with a wrong
//            PIN). Goal: every peak within the budget plus 64 MiB over the idle service.
//   liars:   12 requests without the PIN whose document server announces 1 byte and sends 250
//            MiB chunked (and one that sends two lengths, 1 and 262144000, then 250 MiB).
//            Goal: the service under 1.5 GiB resident.
//   starve:  4 requests without the PIN whose server announces 114 MiB and sends a byte a
//            second (held, or issued again every 0.5 s), beside a right-PIN signing of a 200 KB
//            document every 5 s for 70 s. Goal: every signing 200.
//   flood:   one right-PIN signing, then 6,000 requests without the PIN whose document never
//            comes (2 KiB URLs). Goal: the signing's lines still in signature.log or its .1.
//
// The web-application stand-in streams the documents and counts and drops the uploads; it,
// the lying servers and the clients run in the parent. SoftHSM2 with an RSA-2048 key holds
// the signer. Goals are reported and never enforced (the exit status is 0 unless the service
// fails to start).
//
//   build/bench/restapi_memory_bench [document MiB] [budget|liars|starve|flood ...]
//   (default: 150, every part)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/large_pdf.h"
#include "bench/service_bench_env.h"
#include "internal/base/httputil.h"
#include "internal/httpclient/client.h"
#include "internal/restapi/budget.h"
#include "internal/restapi/server.h"
#include "testing/pki.h"
#include "testing/raw_http_peer.h"
#include "testing/softhsm.h"
#include "testing/temp_dir.h"
#include "testing/webapp.h"

namespace {

using namespace orvane;
namespace pki = orvane::testing::pki;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPin = "1234";

// One GET of the service; its status as text ("error" when it got none).
std::string Call(const std::string& url) {
  httpclient::ClientOptions o;
  o.timeout = std::chrono::minutes(10);
  auto r = httpclient::Client(o).Get(url);
  return r ? std::to_string(r->status) : std::string("error");
}

std::string Replies(std::vector<std::future<std::string>>& calls) {
  std::map<std::string, int> replies;
  for (auto& c : calls) ++replies[c.get()];
  std::string text;
  for (const auto& [status, n] : replies) text += std::to_string(n) + "x " + status + " ";
  return text;
}

std::string Signing(const std::string& service, const std::string& route, const std::string& keys,
                    const std::string& document, const std::string& pin, const std::string& post) {
  return service + "/ravix/signer/" + route + "?" + keys + "=" + base::QueryEscape(document) +
         "&pin=" + pin + "&BESpin=" + pin + "&Posturl=" + base::QueryEscape(post) +
         "&PosturlBES=" + base::QueryEscape(post);
}

uint64_t FileSize(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

bool FileHas(const fs::path& p, const std::string& text) {
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t documentMiB = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 150;
  std::set<std::string> parts(argv + std::min(argc, 2), argv + argc);
  if (parts.empty()) parts = {"budget", "liars", "starve", "flood"};
  orvane::bench::ServiceBenchEnv env;
  if (!env.SetUp("restapi_memory_bench", kPin)) return 1;
  const orvane::testing::TempDir& work = env.work;
  const fs::path doc = work / "doc.pdf";
  if (!orvane::bench::WriteLargePdf(doc, documentMiB << 20)) {
    std::printf("cannot write %s\n", doc.c_str());
    return 1;
  }
  struct Row {
    int requests;
    bool rightPin;
  };
  const Row rows[] = {{1, true}, {20, true}, {50, true}, {50, false}};
  // One service per row, each forked while this process has no other thread: the budget's
  // rows, two of lying servers, two of starving pages, and the flood (its logs of its own).
  const size_t budgetRows = parts.count("budget") ? std::size(rows) : 0;
  std::vector<orvane::bench::ServiceChild> services(budgetRows + 5);
  restapi::ServiceEnv serviceEnv;
  serviceEnv.tokens.driversDir = work / "drivers";
  for (size_t i = 0; i < services.size(); ++i) {
    // The flood's service keeps its logs apart.
    const fs::path logs = i == services.size() - 1 ? work / "flood" : fs::path();
    const bool started = orvane::bench::StartService(serviceEnv, services[i], [&] {
      if (!logs.empty()) ::setenv("XDG_DATA_HOME", logs.c_str(), 1);
    });
    if (!started) {
      std::printf("the service did not start\n");
      return 1;
    }
  }
  orvane::testing::WebApp app;
  app.SetKeepUploadBodies(false);
  app.ServeFile("/doc.pdf", doc);
  std::string small(200'000, '\0');
  for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<char>('a' + i % 23);
  app.Serve("/small.txt", small, "text/plain");

  const uint64_t budget = restapi::DefaultDocumentBudget(
      restapi::PhysicalMemory(), restapi::TransferLimits{}.maxDocumentBytes);
  std::printf(
      "restapi_memory_bench: %zu MiB PDF at PAdES bes, %u cores, %llu MiB of memory, documents' "
      "budget %llu MiB (one document holds %llu MiB of it)\n",
      documentMiB, std::thread::hardware_concurrency(),
      static_cast<unsigned long long>(restapi::PhysicalMemory() >> 20),
      static_cast<unsigned long long>(budget >> 20),
      static_cast<unsigned long long>(restapi::DocumentHoldBytes(documentMiB << 20) >> 20));
  std::printf("%-22s %10s %12s %12s %8s  %s\n", "requests", "wall s", "peak MiB", "over idle",
              "goal", "replies");
  for (size_t r = 0; r < budgetRows; ++r) {
    const Row& row = rows[r];
    orvane::bench::ServiceChild& s = services[r];
    const std::string service = "http://127.0.0.1:" + std::to_string(s.port);
    const long idleKiB = orvane::bench::PeakResidentKiB(s.pid);
    const auto start = Clock::now();
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < row.requests; ++i) {
      calls.push_back(std::async(std::launch::async, [&, i] {
        httpclient::ClientOptions o;
        o.timeout = std::chrono::minutes(10);
        auto r = httpclient::Client(o).Get(
            service + "/ravix/signer/SignDocumentPADES?documentPath=" +
            base::QueryEscape(app.URL("/doc.pdf")) + "&pin=" + (row.rightPin ? kPin : "0000") +
            "&Posturl=" + base::QueryEscape(app.URL("/up/" + std::to_string(i))));
        return r ? std::to_string(r->status) : std::string("error");
      }));
    }
    std::map<std::string, int> replies;
    for (auto& c : calls) ++replies[c.get()];
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const long peakKiB = orvane::bench::PeakResidentKiB(s.pid);
    const double peakMiB = static_cast<double>(peakKiB) / 1024;
    const double overIdle = static_cast<double>(peakKiB - idleKiB) / 1024;
    std::string text;
    for (const auto& [status, n] : replies) text += std::to_string(n) + "x " + status + " ";
    std::printf("%3d, %-17s %10.1f %12.0f %12.0f %8s  %s\n", row.requests,
                row.rightPin ? "right PIN" : "wrong PIN", wall, peakMiB, overIdle,
                overIdle <= static_cast<double>((budget >> 20) + 64) ? "met" : "NOT met",
                text.c_str());
  }
  auto peakOf = [](const orvane::bench::ServiceChild& s) {
    return static_cast<double>(orvane::bench::PeakResidentKiB(s.pid)) / 1024;
  };
  auto url = [](const orvane::bench::ServiceChild& s) {
    return "http://127.0.0.1:" + std::to_string(s.port);
  };

  if (parts.count("liars")) {
    constexpr uint64_t kLie = uint64_t{250} << 20;
    struct Liar {
      const char* name;
      orvane::testing::RawReply reply;
    } liars[] = {
        {"1 byte, 250 MiB chunked",
         {.head = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n",
          .chunked = true,
          .bodyBytes = kLie,
          .pieceBytes = 1 << 20}},
        {"lengths 1, 262144000",
         {.head = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 262144000\r\n",
          .bodyBytes = kLie,
          .pieceBytes = 1 << 20}},
    };
    std::printf("\nlying document servers, 12 requests without the PIN each\n");
    std::printf("%-26s %10s %12s %14s  %s\n", "server", "wall s", "peak MiB", "body sent MiB",
                "replies");
    for (size_t i = 0; i < std::size(liars); ++i) {
      const orvane::bench::ServiceChild& s = services[budgetRows + i];
      orvane::testing::RawHttpPeer peer(liars[i].reply);
      const auto start = Clock::now();
      std::vector<std::future<std::string>> calls;
      for (int k = 0; k < 12; ++k) {
        calls.push_back(std::async(std::launch::async, [&, k] {
          return Call(Signing(url(s), "SignDocumentPADES", "documentPath", peer.URL("/lie.pdf"),
                              "0000", app.URL("/lie/" + std::to_string(k))));
        }));
      }
      const std::string replies = Replies(calls);
      const double wall = std::chrono::duration<double>(Clock::now() - start).count();
      std::printf("%-26s %10.1f %12.0f %14.0f  %s(goal under 1536 MiB: %s)\n", liars[i].name, wall,
                  peakOf(s), static_cast<double>(peer.BodyBytesSent()) / (1 << 20), replies.c_str(),
                  peakOf(s) < 1536 ? "met" : "NOT met");
    }
  }

  if (parts.count("starve")) {
    std::printf(
        "\nstarving pages: 4 requests without the PIN, 114 MiB announced, a byte a "
        "second; a right-PIN 200 KB BESSinger every 5 s for 70 s\n");
    std::printf("%-30s %12s  %-30s  %s\n", "page", "peak MiB", "signings", "page's replies");
    for (int variant = 0; variant < 2; ++variant) {
      const orvane::bench::ServiceChild& s = services[budgetRows + 2 + variant];
      orvane::testing::RawHttpPeer trickle(
          {.head = "HTTP/1.1 200 OK\r\nContent-Length: 119537664\r\n",
           .bodyBytes = 119'537'664,
           .pieceBytes = 1,
           .pause = std::chrono::seconds(1)});
      std::vector<std::future<std::string>> pages;
      std::mutex pagesMu;
      auto page = [&] {
        std::lock_guard lock(pagesMu);
        pages.push_back(std::async(std::launch::async, [&] {
          return Call(Signing(url(s), "SignDocumentPADES", "documentPath", trickle.URL("/big.pdf"),
                              "0000", app.URL("/page")));
        }));
      };
      for (int k = 0; k < 4; ++k) page();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      std::atomic<bool> running{true};
      std::thread reissuer;
      if (variant == 1) {
        reissuer = std::thread([&] {
          while (running) {
            page();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
          }
        });
      }
      std::vector<std::future<std::string>> signings;
      std::atomic<long> slowestMs{0};
      for (int k = 0; k < 14; ++k) {
        signings.push_back(std::async(std::launch::async, [&, k] {
          const auto began = Clock::now();
          std::string status = Call(
              Signing(url(s), "BESSinger", "besdocumentPaths", app.URL("/small.txt"), kPin,
                      app.URL("/starve/" + std::to_string(variant) + "/" + std::to_string(k))));
          const long ms = static_cast<long>(
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
          for (long seen = slowestMs; ms > seen && !slowestMs.compare_exchange_weak(seen, ms);) {
          }
          return status;
        }));
        std::this_thread::sleep_for(std::chrono::seconds(5));
      }
      const std::string signed_ = Replies(signings) + "(slowest " +
                                  std::to_string(slowestMs.load() / 1000.0).substr(0, 4) + " s)";
      running = false;
      if (reissuer.joinable()) reissuer.join();
      trickle.Stop();
      std::lock_guard lock(pagesMu);
      std::printf("%-30s %12.0f  %-30s  %s\n",
                  variant == 0 ? "4 held" : "4, issued again every 0.5 s", peakOf(s),
                  signed_.c_str(), Replies(pages).c_str());
    }
  }

  if (parts.count("flood")) {
    const orvane::bench::ServiceChild& s = services.back();
    const fs::path logs = work / "flood" / "Orvane" / "logs";
    std::vector<std::future<std::string>> first;
    first.push_back(std::async(std::launch::async, [&] {
      return Call(Signing(url(s), "BESSinger", "besdocumentPaths", app.URL("/small.txt?kept=1"),
                          kPin, app.URL("/kept")));
    }));
    const std::string signedReply = Replies(first);
    const std::string pad(2048, 'p');
    const auto start = Clock::now();
    std::atomic<int> next{0};
    std::vector<std::future<std::string>> flood;
    for (int t = 0; t < 32; ++t) {
      flood.push_back(std::async(std::launch::async, [&] {
        std::map<std::string, int> seen;
        for (int k = next++; k < 6000; k = next++) {
          ++seen[Call(Signing(url(s), "BESSinger", "besdocumentPaths",
                              "http://127.0.0.1:9/" + std::to_string(k) + "/" + pad, "0000",
                              "http://127.0.0.1:9/" + pad))];
        }
        std::string text;
        for (const auto& [status, n] : seen) text += status + ":" + std::to_string(n) + ",";
        return text;
      }));
    }
    for (auto& f : flood) (void)f.get();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const fs::path log = logs / "signature.log";
    const fs::path previous = logs / "signature.log.1";
    const std::string kept = "Document URL: " + app.URL("/small.txt?kept=1");
    const bool there = FileHas(log, kept) || FileHas(previous, kept);
    std::printf(
        "\nlog flood: one right-PIN signing (%s), then 6000 requests without the PIN in "
        "%.1f s\n",
        signedReply.c_str(), wall);
    std::printf("signature.log %.1f MiB, signature.log.1 %.1f MiB; the signing's lines %s\n",
                static_cast<double>(FileSize(log)) / (1 << 20),
                static_cast<double>(FileSize(previous)) / (1 << 20),
                there ? "still there (goal met)" : "GONE (goal not met)");
  }
  std::printf("uploads received: %zu\n", app.UploadCount());
  return 0;
}
