/*
 * Keeps one record per served connection in records_, with its weak reference at the same position
 * in connections_, and index_ maps each id to that position, all guarded by mu_. Connection
 * threads move their records through phases with Enter, Polling and the blocking-handler calls.
 * After each Add the accept thread calls MakeRoom, which marks the victims ChooseConnectionToClose
 * picks as evicting and asks each to CloseForRoom once mu_ is let go. Remove, Kept and Enter into
 * a closable phase restart a paused accept through resumeAccept_, and cv_ wakes the shutdown
 * waits.
 */
#include "internal/httpserver/admission.h"

#include <algorithm>
#include <utility>

namespace orvane::httpserver {

namespace detail {
std::function<void(uint64_t, const std::function<long()>&)> roomMakingSeam;
}  // namespace detail

namespace {

// The order in which phases are closed for room; -1: never.
int RoomRank(Phase phase) {
  // Rank 0 goes before rank 1, and -1 excludes the connection outright.
  switch (phase) {
    case Phase::kNew:
    case Phase::kIdle:
    case Phase::kWriting:
      return 0;
    case Phase::kReadingHead:
    case Phase::kReadingBody:
      return 1;
    case Phase::kInHandler:
      return -1;
  }
  // Reached only for a value outside the enumerators.
  return -1;
}

}  // namespace

RoomChoice ChooseConnectionToClose(std::span<const ConnectionRecord> records,
                                   std::optional<uint64_t> skip, SteadyTime now,
                                   std::chrono::steady_clock::duration grace) {
  RoomChoice choice;
  const ConnectionRecord* best = nullptr;
  for (const ConnectionRecord& r : records) {
    const int rank = RoomRank(r.phase);
    if (rank < 0 || r.evicting || (skip && r.id == *skip)) continue;
    if (r.phase == Phase::kNew) {
      if (!r.polled) continue;
      // Example: accepted at 100 with a grace of 250 and now at 200, it is spared, and graceEnds
      // becomes 350 unless an earlier end was already found.
      if (now - r.acceptedAt < grace) {
        const SteadyTime ends = r.acceptedAt + grace;
        if (!choice.graceEnds || ends < *choice.graceEnds) choice.graceEnds = ends;
        continue;
      }
    }
    // Pairs compare rank first, then waitingSince: an idle connection waiting since 500 goes
    // before a head begun at 0. Because the comparison is strict, a tie keeps the record met
    // first.
    if (best == nullptr ||
        std::pair(rank, r.waitingSince) < std::pair(RoomRank(best->phase), best->waitingSince)) {
      best = &r;
    }
  }
  if (best != nullptr) choice.close = best->id;
  return choice;
}

size_t ConnectionBound(size_t wanted, uint64_t openFileLimit, uint64_t reserve,
                       uint64_t perConnection) {
  // A perConnection of 0 is taken as 1, which keeps the divisions defined.
  const uint64_t per = std::max<uint64_t>(perConnection, 1);
  // With limit 1024, reserve 64 and 2 per connection, room is 480; with a limit at or below the
  // reserve, room is 0.
  const uint64_t room = openFileLimit > reserve ? (openFileLimit - reserve) / per : 0;
  // The quarter floor gives 64 / 4 / 2 = 8 when room is 0, and the final 1 covers a limit of 0.
  const uint64_t bound = std::max<uint64_t>({room, openFileLimit / 4 / per, 1});
  return static_cast<size_t>(std::min<uint64_t>(wanted, bound));
}

size_t BlockingHandlerBound(size_t connectionBound) {
  if (connectionBound <= 1) return 1;
  // A quarter rounded down, but at least 1: 8 gives 6, and 3 gives 3 - 1 = 2.
  return connectionBound - std::max<size_t>(connectionBound / 4, 1);
}

Admission::Admission(Options options, std::function<void()> resumeAccept)
    : options_(options), resumeAccept_(std::move(resumeAccept)) {}

// True for idle, writing, head and body; kNew and kInHandler give false.
bool Admission::MayBeClosed(Phase phase) { return RoomRank(phase) >= 0 && phase != Phase::kNew; }

ConnectionRecord* Admission::Find(uint64_t id) {
  auto it = index_.find(id);
  // The pointer goes stale at the next Add or Remove, so it is used only under mu_.
  return it == index_.end() ? nullptr : &records_[it->second];
}

void Admission::ResumeAcceptLocked() {
  // Calls resumeAccept_ once per pause, and never after CloseAccepting.
  if (acceptPaused_ && !acceptClosed_) {
    acceptPaused_ = false;
    resumeAccept_();
  }
}

uint64_t Admission::Add(std::weak_ptr<Connection> connection) {
  const SteadyTime now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  const uint64_t id = nextId_++;
  index_.emplace(id, records_.size());
  records_.push_back({.id = id, .acceptedAt = now, .waitingSince = now});
  connections_.push_back(std::move(connection));
  return id;
}

void Admission::Remove(uint64_t id) {
  // The weak reference is let go after the lock: destroying it touches only the control block,
  // but nothing of a connection is released under the lock.
  std::weak_ptr<Connection> gone;
  {
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return;
    const size_t at = it->second;
    // Undoing the record's flags here keeps evicting_ and blocking_ equal to the number of records
    // flagged.
    if (records_[at].evicting) --evicting_;
    if (records_[at].blocking) --blocking_;
    index_.erase(it);
    gone = std::move(connections_[at]);
    // The last entry moves into the hole and its index entry is repointed, so removal is constant
    // time and records_ loses its order.
    if (at + 1 != records_.size()) {
      records_[at] = records_.back();
      connections_[at] = std::move(connections_.back());
      index_[records_[at].id] = at;
    }
    records_.pop_back();
    connections_.pop_back();
    ResumeAcceptLocked();
    cv_.notify_all();
  }
}

void Admission::Enter(uint64_t id, Phase phase, bool restartClock) {
  // The clock is read only when needed, and outside the lock.
  const SteadyTime now = restartClock ? std::chrono::steady_clock::now() : SteadyTime{};
  std::lock_guard lock(mu_);
  ConnectionRecord* r = Find(id);
  if (r == nullptr) return;
  r->phase = phase;
  if (restartClock) r->waitingSince = now;
  if (MayBeClosed(phase)) ResumeAcceptLocked();
}

void Admission::Polling(uint64_t id) {
  std::lock_guard lock(mu_);
  if (ConnectionRecord* r = Find(id)) r->polled = true;
}

bool Admission::EnterBlockingHandler(uint64_t id) {
  std::lock_guard lock(mu_);
  ConnectionRecord* r = Find(id);
  if (r == nullptr) return false;
  r->phase = Phase::kInHandler;
  // A record already counted is not counted twice.
  if (r->blocking) return true;
  // When maxBlockingHandlers is 0 every call is refused, and the phase is kInHandler even so.
  if (blocking_ >= options_.maxBlockingHandlers) return false;
  r->blocking = true;
  ++blocking_;
  return true;
}

bool Admission::Clear(uint64_t id, bool ConnectionRecord::*flag, size_t& count) {
  ConnectionRecord* r = Find(id);
  // A flag already clear changes nothing, so a repeated LeaveBlockingHandler decrements only once.
  if (r == nullptr || !(r->*flag)) return false;
  r->*flag = false;
  --count;
  return true;
}

void Admission::LeaveBlockingHandler(uint64_t id) {
  std::lock_guard lock(mu_);
  Clear(id, &ConnectionRecord::blocking, blocking_);
}

void Admission::Kept(uint64_t id) {
  std::lock_guard lock(mu_);
  if (Clear(id, &ConnectionRecord::evicting, evicting_)) ResumeAcceptLocked();
}

bool Admission::ClosingMany() const {
  // evicting_ counts writing connections too, so below the limit the filtered count cannot reach
  // it.
  if (evicting_ < options_.maxClosing) return false;
  size_t closing = 0;
  for (const ConnectionRecord& r : records_) closing += r.evicting && r.phase != Phase::kWriting;
  return closing >= options_.maxClosing;
}

Admission::AfterAccept Admission::MakeRoom(std::optional<uint64_t> newest) {
  AfterAccept after;
  if (!Tracking()) return after;
  std::vector<std::weak_ptr<Connection>> chosen;
  {
    std::lock_guard lock(mu_);
    const size_t bound = options_.maxConnections;
    // Live leaves out connections already marked evicting.
    if (Live() <= bound && !ClosingMany()) return after;
    if (detail::roomMakingSeam) {
      for (size_t i = 0; i < records_.size(); ++i) {
        detail::roomMakingSeam(records_[i].id, [&] { return connections_[i].use_count(); });
      }
    }
    const SteadyTime now = std::chrono::steady_clock::now();
    const auto grace = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        options_.newConnectionGrace);
    std::optional<SteadyTime> graceEnds;
    auto choose = [&](std::optional<uint64_t> skip) {
      RoomChoice c = ChooseConnectionToClose(records_, skip, now, grace);
      if (c.graceEnds && (!graceEnds || *c.graceEnds < *graceEnds)) graceEnds = c.graceEnds;
      return c.close;
    };
    // Each pass marks one victim, lowering Live by one, and it stops early when none is eligible.
    while (Live() > bound) {
      auto victim = choose(newest);
      if (!victim) break;
      const size_t at = index_.at(*victim);
      records_[at].evicting = true;
      ++evicting_;
      chosen.push_back(connections_[at]);
    }
    // Newest counts once it has been read and found to hold part of a request only.
    const ConnectionRecord* fresh = newest ? Find(*newest) : nullptr;
    const bool unread = fresh != nullptr && fresh->phase == Phase::kNew;
    // The second choice asks whether any connection could be closed for the next accept, counting
    // newest only once its phase has left kNew. It also gathers graceEnds, which becomes retryAt.
    if ((Live() > bound && !choose(unread ? newest : std::nullopt)) || ClosingMany()) {
      acceptPaused_ = true;
      after = {.acceptMore = false, .retryAt = graceEnds};
    }
  }
  // Runs after the lock is let go.
  for (auto& weak : chosen) {
    if (auto connection = weak.lock()) connection->CloseForRoom();
  }
  return after;
}

void Admission::ResumeAccept() {
  std::lock_guard lock(mu_);
  ResumeAcceptLocked();
}

void Admission::CloseAccepting() {
  std::lock_guard lock(mu_);
  acceptClosed_ = true;
  cv_.notify_all();
}

void Admission::WaitAcceptClosed() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return acceptClosed_; });
}

std::vector<std::shared_ptr<Admission::Connection>> Admission::Connections() {
  std::vector<std::weak_ptr<Connection>> weak;
  {
    std::lock_guard lock(mu_);
    weak = connections_;
  }
  std::vector<std::shared_ptr<Connection>> live;
  for (auto& w : weak) {
    if (auto c = w.lock()) live.push_back(std::move(c));
  }
  return live;
}

size_t Admission::WaitEnded(SteadyTime deadline) {
  std::unique_lock lock(mu_);
  // On timeout it returns the number of connections still registered.
  cv_.wait_until(lock, deadline, [&] { return records_.empty(); });
  return records_.size();
}

}  // namespace orvane::httpserver
