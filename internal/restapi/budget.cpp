#include "internal/restapi/budget.h"

#include <unistd.h>

#include <algorithm>

namespace orvane::restapi {
namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

thread_local DocumentHold* tCurrentHold = nullptr;

}  // namespace

uint64_t DefaultDocumentBudget(uint64_t physicalMemory, uint64_t maxDocumentBytes) {
  uint64_t budget = kGiB;
  if (physicalMemory > 0) budget = std::min(budget, physicalMemory / 4);
  return std::max(budget, maxDocumentBytes);
}

uint64_t PhysicalMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

uint64_t DocumentHoldBytes(uint64_t documentBytes) {
  const uint64_t base64 = (documentBytes + 2) / 3 * 4;
  return documentBytes + base64 + kSignatureRoom;
}

DocumentBudget::DocumentBudget(uint64_t capacity, uint64_t minimum)
    : capacity_(std::max<uint64_t>({capacity, minimum, 1})) {
  counters_.capacity = capacity_;
}

DocumentBudget::Counters DocumentBudget::Snapshot() const {
  std::lock_guard lock(mu_);
  Counters c = counters_;
  c.waiting = queue_.size();
  return c;
}

// Under mu_. More than the whole budget fits only when nothing else is held, so that such a
// document is still signed, alone.
bool DocumentBudget::Fits(uint64_t bytes) const {
  if (bytes > capacity_) return counters_.held == 0;
  return counters_.held <= capacity_ - bytes;
}

bool DocumentBudget::Acquire(uint64_t bytes, std::chrono::steady_clock::time_point deadline,
                             std::stop_token stop) {
  std::unique_lock lock(mu_);
  const uint64_t ticket = nextTicket_++;
  queue_.push_back(ticket);
  bool waited = false;
  // First come, first served: a large document is not passed for ever by smaller ones.
  auto ready = [&] { return queue_.front() == ticket && Fits(bytes); };
  while (!ready()) {
    waited = true;
    if (!cv_.wait_until(lock, stop, deadline, ready)) break;
  }
  const bool admitted = ready();
  std::erase(queue_, ticket);
  if (admitted) {
    counters_.held += bytes;
    counters_.peakHeld = std::max(counters_.peakHeld, counters_.held);
    ++counters_.admitted;
    if (waited) ++counters_.waited;
  } else {
    ++counters_.refused;
  }
  lock.unlock();
  // The next in line may fit now (after a refusal, or beside what was just taken).
  cv_.notify_all();
  return admitted;
}

void DocumentBudget::Release(uint64_t bytes) {
  if (bytes == 0) return;
  {
    std::lock_guard lock(mu_);
    counters_.held -= std::min(bytes, counters_.held);
  }
  cv_.notify_all();
}

DocumentHold::DocumentHold(std::shared_ptr<DocumentBudget> budget)
    : budget_(std::move(budget)), previous_(tCurrentHold) {
  tCurrentHold = this;
}

DocumentHold::~DocumentHold() {
  ReleaseAll();
  tCurrentHold = previous_;
}

DocumentHold* DocumentHold::Current() { return tCurrentHold; }

void DocumentHold::ReleaseAll() {
  if (budget_) budget_->Release(held_);
  held_ = 0;
}

Result<void> DocumentHold::Take(uint64_t documentBytes,
                                std::chrono::steady_clock::time_point deadline,
                                std::stop_token stop) {
  ReleaseAll();  // the document before is done with: signed and posted
  if (!budget_) return {};
  const uint64_t need = DocumentHoldBytes(documentBytes);
  if (!budget_->Acquire(need, deadline, std::move(stop))) {
    refused_ = true;
    return Fail(std::string(kNoRoomText));
  }
  held_ = need;
  return {};
}

void DocumentHold::ShrinkTo(uint64_t documentBytes) {
  const uint64_t need = DocumentHoldBytes(documentBytes);
  if (!budget_ || need >= held_) return;
  budget_->Release(held_ - need);
  held_ = need;
}

}  // namespace orvane::restapi
