// The memory documents of a few hundred bytes can make the PDF reader take through the PNG
// predictor (ISO 32000-1 7.4.4.4), whose rows are as long as a stream's /DecodeParms say, not as
// its data is: 2^24 columns of 32 colours at 16 bits make rows of 1 GiB.
//
//   service: each document signed through SignDocumentPADES (bes, the right PIN) by a fresh
//            local service in a child process of its own, whose peak resident size (VmHWM) is
//            read after the reply. Goal: every peak under 256 MiB, refused documents answered
//            with the reader's limits text (sign.error_pdf_limits) and nothing uploaded.
//   roads:   each road of the reader that decodes stream data (the cross-reference stream that
//            ParsePDF reads, an object stream, ReadStreamData, DigestStreamData) over such rows
//            with the default limits, each in a child process of its own: its peak and its
//            answer.
//
// The documents: rows of 1 GiB on a cross-reference stream, on an object stream and on the
// page's content stream, and rows of 63 MiB (the longest whose four working rows the default
// budget of 256 MiB holds) on a cross-reference stream. Goals are reported, never enforced.
//
//   build/bench/restapi_predictor_bench [service] [roads]   (default: both)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bench/service_bench_env.h"
#include "internal/base/httputil.h"
#include "internal/httpclient/client.h"
#include "internal/i18n/i18n.h"
#include "internal/pades/reader.h"
#include "internal/restapi/server.h"
#include "testing/pdf_writer.h"
#include "testing/webapp.h"

namespace {

using namespace orvane;
namespace fs = std::filesystem;
namespace pdf = orvane::testing::pdf;

constexpr const char* kPin = "1234";
constexpr long kGoalKiB = 256 * 1024;

const char* kCatalog = "<< /Type /Catalog /Pages 2 0 R >>";
const char* kPages = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
const char* kPage = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>";
const char* kContent = "BT /F1 12 Tf 50 750 Td (predictor) Tj ET";

struct Document {
  std::string name;
  std::string bytes;
};

std::vector<Document> Documents() {
  const pdf::Encoder gib = pdf::FlatePng(1 << 24, 32, 16);
  std::vector<Document> docs;
  docs.push_back({"xref stream, 1 GiB rows", pdf::DocumentWithXRefStream(gib)});
  {
    pdf::Writer w;
    w.Object(1, kCatalog);
    w.Object(2, kPages);
    w.Stream(4, "", kContent);
    w.ObjectStream(5, {{3, kPage}}, "", gib);
    w.StartXRef(w.XRefStream(6, "/Size 7 /Root 1 0 R"));
    docs.push_back({"object stream, 1 GiB rows", w.Text()});
  }
  {
    pdf::Writer w;
    w.Object(1, kCatalog);
    w.Object(2, kPages);
    w.Object(3, kPage);
    const pdf::Encoded content = gib(kContent);
    w.Stream(4, content.entries, content.data);
    w.StartXRef(w.Table("/Size 5 /Root 1 0 R"));
    docs.push_back({"content stream, 1 GiB rows", w.Text()});
  }
  // 4 colours of 8 bits in 16,515,072 columns: rows of 63 MiB.
  docs.push_back(
      {"xref stream, 63 MiB rows", pdf::DocumentWithXRefStream(pdf::FlatePng(16'515'072, 4, 8))});
  return docs;
}

// Runs work in a child process of its own; its answer and its peak resident size.
std::pair<std::string, long> InChild(const std::function<std::string()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return {"pipe failed", -1};
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string answer = work();
    const std::string line = std::to_string(orvane::bench::PeakResidentKiB(0)) + " " + answer;
    (void)!write(fds[1], line.data(), line.size());
    close(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  std::string line;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    line.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || line.empty()) {
    return {"the child ended abnormally (status " + std::to_string(status) + ")", -1};
  }
  const size_t blank = line.find(' ');
  return {line.substr(blank + 1), std::atol(line.c_str())};
}

std::string Answer(const Result<std::string>& r) { return r ? "read" : r.error().Message(); }

void Roads(const std::vector<Document>& docs) {
  std::printf("\nroads of the reader, default limits, one child process each\n");
  std::printf("%-28s %-18s %10s  %s\n", "document", "road", "peak MiB", "answer");
  struct Road {
    const char* name;
    std::function<std::string(const pades::PDFContext&)> read;
  };
  const Road roads[] = {
      {"ParsePDF",
       [](const pades::PDFContext& c) {
         return c.ChainFollowed ? std::string("chain followed") : "repair: " + c.ChainProblem;
       }},
      {"ReadObject 3", [](const pades::PDFContext& c) { return Answer(pades::ReadObject(c, 3)); }},
      {"ReadStreamData 4",
       [](const pades::PDFContext& c) {
         auto data = pades::ReadStreamData(c, 4);
         return data ? std::to_string(data->size()) + " bytes" : data.error().Message();
       }},
      {"DigestStreamData 4",
       [](const pades::PDFContext& c) {
         auto digest = pades::DigestStreamData(c, 4, 64 << 10);
         if (!digest) return digest.error().Message();
         return *digest ? std::to_string((*digest)->Size) + " bytes"
                        : std::string("more than 64 KiB");
       }},
  };
  for (const Document& doc : docs) {
    for (const Road& road : roads) {
      auto [answer, peak] = InChild([&] {
        auto context = pades::ParsePDF(AsBytes(doc.bytes));
        if (!context) return context.error().Message();
        return road.read(*context);
      });
      std::printf("%-28s %-18s %10.1f  %s\n", doc.name.c_str(), road.name,
                  static_cast<double>(peak) / 1024, answer.c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::set<std::string> parts(argv + 1, argv + argc);
  if (parts.empty()) parts = {"service", "roads"};
  const std::vector<Document> docs = Documents();
  std::printf("restapi_predictor_bench: documents of");
  for (const Document& d : docs) std::printf(" %zu", d.bytes.size());
  std::printf(" bytes\n");

  orvane::bench::ServiceBenchEnv env;
  std::vector<orvane::bench::ServiceChild> services;
  if (parts.count("service")) {
    if (!env.SetUp("restapi_predictor_bench", kPin)) return 1;
    restapi::ServiceEnv serviceEnv;
    serviceEnv.tokens.driversDir = env.work / "drivers";
    // Every service forked while this process has no other thread.
    services.resize(docs.size());
    for (auto& s : services) {
      const bool started = orvane::bench::StartService(serviceEnv, s, [] {
        // The service's own lines (its log and the signer's progress) are not the benchmark's.
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
      });
      if (!started) {
        std::printf("the service did not start\n");
        return 1;
      }
    }
  }
  if (parts.count("roads")) Roads(docs);
  if (services.empty()) return 0;

  orvane::testing::WebApp app;
  for (size_t i = 0; i < docs.size(); ++i)
    app.Serve("/d/" + std::to_string(i) + ".pdf", docs[i].bytes);
  (void)i18n::SetLanguage("en");
  std::printf(
      "\nSignDocumentPADES (bes, right PIN), a fresh service each; goal: peak under %ld MiB\n",
      kGoalKiB / 1024);
  std::printf("%-28s %8s %10s %10s %6s %8s  %s\n", "document", "idle MiB", "peak MiB", "status",
              "posts", "goal", "reply");
  for (size_t i = 0; i < docs.size(); ++i) {
    const orvane::bench::ServiceChild& s = services[i];
    const long idle = orvane::bench::PeakResidentKiB(s.pid);
    const size_t uploads = app.UploadCount();
    httpclient::ClientOptions o;
    o.timeout = std::chrono::minutes(5);
    auto r =
        httpclient::Client(o).Get("http://127.0.0.1:" + std::to_string(s.port) +
                                  "/ravix/signer/SignDocumentPADES?documentPath=" +
                                  base::QueryEscape(app.URL("/d/" + std::to_string(i) + ".pdf")) +
                                  "&pin=" + kPin + "&Posturl=" + base::QueryEscape(app.URL("/up")));
    const long peak = orvane::bench::PeakResidentKiB(s.pid);
    const std::string status = r ? std::to_string(r->status) : "error: " + r.error().Message();
    std::string body = r ? std::string(r->body) : std::string();
    std::printf("%-28s %8.1f %10.1f %10s %6zu %8s  %s\n", docs[i].name.c_str(),
                static_cast<double>(idle) / 1024, static_cast<double>(peak) / 1024, status.c_str(),
                app.UploadCount() - uploads, peak >= 0 && peak < kGoalKiB ? "met" : "NOT met",
                body.c_str());
  }
  std::printf("(sign.error_pdf_limits reads: %s)\n", i18n::T("sign.error_pdf_limits").c_str());
  return 0;
}
