#include "testing/webapp.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

namespace orvane::testing {

WebApp::WebApp(uint64_t uploadBodyLimit) {
  httpserver::ServerOptions options;
  options.limits.maxBodyBytes = uploadBodyLimit;
  server_ = std::make_unique<httpserver::Server>(
      [this](const httpserver::Request& r) { return Handle(r); }, options);
  // Port 0 lets the system choose; without a bound, running server no test can proceed, so the
  // program aborts.
  if (auto bound = server_->Bind("127.0.0.1", 0); !bound) std::abort();
  if (auto started = server_->Start(); !started) std::abort();
}

WebApp::~WebApp() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock before notifying, so a Wait that is between checking its predicate and
    // sleeping cannot miss the wakeup.
    stopping_ = true;
  }
  cv_.notify_all();
  (void)server_->Shutdown(std::chrono::milliseconds(2000));
  // Destroyed here, before the maps and mutex it calls into through Handle.
  server_.reset();
}

std::string WebApp::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(server_->Port()) + std::string(path);
}

uint16_t WebApp::Port() const { return server_->Port(); }

void WebApp::Serve(const std::string& path, std::string body, std::string contentType, int status) {
  std::lock_guard lock(mu_);
  // Fields in Document order: body, contentType, status, delay, file, location. A later call for
  // the same path replaces the earlier entry.
  documents_[path] = {std::move(body), std::move(contentType), status, {}, {}, {}};
}

void WebApp::ServeSlow(const std::string& path, std::chrono::milliseconds delay, std::string body) {
  std::lock_guard lock(mu_);
  documents_[path] = {std::move(body), "application/octet-stream", 200, delay, {}, {}};
}

void WebApp::ServeRedirect(const std::string& path, std::string location, int status) {
  std::lock_guard lock(mu_);
  documents_[path] = {"moved", "text/plain", status, {}, {}, std::move(location)};
}

void WebApp::ServeFile(const std::string& path, const std::filesystem::path& file) {
  std::lock_guard lock(mu_);
  documents_[path] = {{}, "application/octet-stream", 200, {}, file, {}};
}

void WebApp::SetUploadReply(int status, std::chrono::milliseconds delay, std::string location) {
  std::lock_guard lock(mu_);
  uploadStatus_ = status;
  uploadDelay_ = delay;
  uploadLocation_ = std::move(location);
}

void WebApp::SetKeepUploadBodies(bool keep) {
  std::lock_guard lock(mu_);
  keepBodies_ = keep;
}

std::vector<Upload> WebApp::Uploads() const {
  std::lock_guard lock(mu_);
  return uploads_;
}

size_t WebApp::UploadCount() const {
  std::lock_guard lock(mu_);
  return uploads_.size();
}

void WebApp::ClearUploads() {
  std::lock_guard lock(mu_);
  uploads_.clear();
}

int WebApp::Hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

bool WebApp::Wait(std::chrono::milliseconds delay) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, delay, [this] { return stopping_; });
}

httpserver::Response WebApp::Handle(const httpserver::Request& r) {
  if (r.method == "POST") {
    std::chrono::milliseconds delay;
    int status;
    std::string location;
    {
      std::lock_guard lock(mu_);
      Upload u{r.target, r.path, r.rawQuery, r.headers, keepBodies_ ? r.body : std::string()};
      // Only the decimal size is recorded, so a 1048576-byte upload is kept as "1048576".
      if (!keepBodies_) u.body = std::to_string(r.body.size());
      uploads_.push_back(std::move(u));
      // The reply settings are read in the same locked step as the recording, so each upload is
      // answered from one consistent snapshot.
      delay = uploadDelay_;
      status = uploadStatus_;
      location = uploadLocation_;
    }
    if (delay.count() > 0 && !Wait(delay)) return httpserver::Response::Text(503, "going");
    auto reply = httpserver::Response::Text(status, status == 204 ? "" : "received");
    if (!location.empty()) reply.headers.Set("Location", std::move(location));
    return reply;
  }
  Document doc;
  {
    std::lock_guard lock(mu_);
    // Counted before the lookup, so requests that end in 404 count too.
    ++hits_[r.path];
    auto it = documents_.find(r.path);
    if (it == documents_.end()) return httpserver::Response::Text(404, "not found");
    // Copied so the lock is released before any delay or file open.
    doc = it->second;
  }
  if (doc.delay.count() > 0 && !Wait(doc.delay)) return httpserver::Response::Text(503, "going");
  httpserver::Response resp;
  resp.status = doc.status;
  resp.headers.Set("Content-Type", doc.contentType);
  if (!doc.location.empty()) resp.headers.Set("Location", doc.location);
  if (!doc.file.empty()) {
    auto body = std::make_shared<httpserver::FileBody>();
    // Opened afresh on each request; the length comes from fstat at that moment.
    body->fd = base::UniqueFd(::open(doc.file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!body->fd.valid() || ::fstat(body->fd.get(), &st) != 0) {
      return httpserver::Response::Text(500, "cannot open");
    }
    body->length = static_cast<uint64_t>(st.st_size);
    resp.file = std::move(body);
    return resp;
  }
  resp.body = std::move(doc.body);
  return resp;
}

}  // namespace orvane::testing
