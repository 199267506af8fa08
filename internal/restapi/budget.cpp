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

uint64_t ArrivedRoom(uint64_t bytes, uint64_t ceiling) {
  constexpr uint64_t kStep = 64 << 10;
  const uint64_t step = std::max(kStep, (bytes / 8 + kStep - 1) / kStep * kStep);
  uint64_t room = (bytes + step - 1) / step * step;
  if (bytes <= ceiling) room = std::min(room, ceiling);
  return std::max(room, bytes);
}

DocumentBudget::DocumentBudget(uint64_t capacity, uint64_t minimum)
    : capacity_(std::max<uint64_t>({capacity, minimum, 1})) {
  counters_.capacity = capacity_;
}

DocumentBudget::Counters DocumentBudget::Snapshot() const {
  std::lock_guard lock(mu_);
  Counters c = counters_;
  for (const Account* a : accounts_) {
    if (a->waiting) ++c.waiting;
    if (a->downloading) ++c.downloading;
  }
  return c;
}

const DocumentBudget::Account* DocumentBudget::Oldest() const {
  for (const Account* a : accounts_) {
    if (a->downloading) return a;
  }
  return nullptr;
}

// Whether a may take more bytes of room now. The oldest download may take whatever is free
// (and anything when it is alone). A younger one goes on only while its whole room, beside
// what the others hold and what the oldest still lacks to finish, fits the budget: so no
// download takes part of the budget that it could not finish in, and a small document passes
// large ones that cannot go on. Room is never more than the whole budget.
bool DocumentBudget::Fits(const Account& a, uint64_t more) const {
  const uint64_t held = counters_.held;
  const uint64_t others = held - std::min(a.charged, held);
  const Account* oldest = Oldest();
  if (oldest == &a) {
    if (others == 0) return true;
    return held <= capacity_ && more <= capacity_ - held;
  }
  uint64_t kept = 0;
  if (oldest != nullptr) {
    const uint64_t need = std::min(oldest->need, capacity_);
    if (need > oldest->charged) kept = need - oldest->charged;
  }
  const uint64_t whole = std::max(std::min(a.need, capacity_), a.charged + more);
  return others <= capacity_ && kept <= capacity_ - others && whole <= capacity_ - others - kept;
}

// The oldest download lacks more: when the room that is free, with what the finished documents
// will give back, cannot make it up, the youngest downloads waiting for room are refused until
// it can (their room given back at once). Whether any was.
bool DocumentBudget::MakeRoomFor(const Account& a, uint64_t more) {
  uint64_t coming = capacity_ - std::min(counters_.held, capacity_);
  for (const Account* f : accounts_) {
    if (!f->downloading) coming += f->charged;
  }
  bool made = false;
  for (auto it = accounts_.rbegin(); it != accounts_.rend() && coming < more; ++it) {
    Account* v = *it;
    if (v == &a || !v->downloading || !v->waiting || v->evicted) continue;
    v->evicted = true;
    counters_.held -= v->charged;
    coming += v->charged;
    v->charged = 0;
    ++counters_.made;
    made = true;
  }
  return made;
}

void DocumentBudget::Unlist(Account& a) {
  counters_.held -= std::min(a.charged, counters_.held);
  a.charged = 0;
  a.downloading = false;
  std::erase(accounts_, &a);
}

void DocumentBudget::Begin(Account& a, uint64_t need) {
  {
    std::lock_guard lock(mu_);
    Unlist(a);
    a = Account{.need = need, .downloading = true};
    accounts_.push_back(&a);
    ++changes_;
  }
  cv_.notify_all();
}

bool DocumentBudget::Charge(Account& a, uint64_t bytes, bool final,
                            std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!final && !a.evicted && bytes <= a.charged) return true;  // within the room counted
  const uint64_t before = a.charged;
  bool admitted = false;
  while (true) {
    if (a.evicted) break;
    if (bytes <= a.charged || Fits(a, bytes - a.charged)) {
      admitted = true;
      break;
    }
    if (Oldest() == &a && MakeRoomFor(a, bytes - a.charged)) {
      cv_.notify_all();  // the refused wake up and go
      continue;
    }
    if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) break;
    if (!a.waitedOnce) ++counters_.waited;
    a.waiting = a.waitedOnce = true;
    // Woken by every change of what is held or of which download is the oldest.
    const uint64_t seen = changes_;
    cv_.wait_until(lock, stop, deadline, [&] { return changes_ != seen || a.evicted; });
  }
  a.waiting = false;
  if (admitted) {
    // Shrinks too: a whole document may need less than its steps had counted.
    counters_.held = counters_.held - a.charged + bytes;
    a.charged = bytes;
    counters_.peakHeld = std::max(counters_.peakHeld, counters_.held);
    if (final) {
      a.downloading = false;
      ++counters_.admitted;
    }
  } else {
    ++counters_.refused;
    Unlist(a);  // the document is dropped: its room goes back at once
  }
  // Growth lets no one on (what a younger download may take does not change when the oldest
  // grows); room given back, a download that is whole or dropped (the oldest may change) do.
  if (final || !admitted || a.charged < before) {
    ++changes_;
    lock.unlock();
    cv_.notify_all();
  }
  return admitted;
}

void DocumentBudget::Drop(Account& a) {
  {
    std::lock_guard lock(mu_);
    Unlist(a);
    ++changes_;
  }
  cv_.notify_all();
}

DocumentHold::DocumentHold(std::shared_ptr<DocumentBudget> budget)
    : budget_(std::move(budget)), previous_(tCurrentHold) {
  tCurrentHold = this;
}

DocumentHold::~DocumentHold() {
  Release();
  tCurrentHold = previous_;
}

DocumentHold* DocumentHold::Current() { return tCurrentHold; }

void DocumentHold::Begin(uint64_t documentBytes) {
  counted_ = 0;
  if (budget_) budget_->Begin(account_, DocumentHoldBytes(documentBytes));
}

Result<void> DocumentHold::Arrived(uint64_t bytes, std::chrono::steady_clock::time_point deadline,
                                   std::stop_token stop) {
  const uint64_t room = ArrivedRoom(bytes, account_.need);
  // Within the room last counted, the budget is not asked: its lock is taken once a step, not
  // once a piece. (Only a download waiting inside the budget can lose its room.)
  if (room <= counted_) return {};
  auto charged = Charge(room, false, deadline, std::move(stop));
  if (charged) counted_ = room;
  return charged;
}

Result<void> DocumentHold::Complete(uint64_t bytes, std::chrono::steady_clock::time_point deadline,
                                    std::stop_token stop) {
  return Charge(DocumentHoldBytes(bytes), true, deadline, std::move(stop));
}

Result<void> DocumentHold::Charge(uint64_t bytes, bool final,
                                  std::chrono::steady_clock::time_point deadline,
                                  std::stop_token stop) {
  if (!budget_) return {};
  if (!budget_->Charge(account_, bytes, final, deadline, std::move(stop))) {
    refused_ = true;
    return Fail(std::string(kNoRoomText));
  }
  return {};
}

void DocumentHold::Release() {
  counted_ = 0;
  if (budget_) budget_->Drop(account_);
}

}  // namespace orvane::restapi
