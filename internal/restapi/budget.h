#pragma once
// The memory budget of the documents that the signing routes hold at once.
//
// Every signing route downloads its document (up to the download cap) before its PIN is
// presented, and holds it, with its signed copy, until its turn on the token and its upload
// are over; a page that sends many requests at once would otherwise have the service hold
// them all. Each download is counted against the budget before its body is read: the
// announced length, or the download cap when none is announced, together with the room of its
// signed copy (DocumentHoldBytes). A download that does not fit waits for room, in the order
// of arrival, for at most half the time the download may take (the body keeps the other
// half); when that time passes (or the request is stopped) it fails with kNoRoomText and the
// route answers 503. What was admitted keeps its room until its request ends, so nothing
// admitted is lost. A document that needs more than the whole budget is admitted when nothing
// else is held.
//
// A request's room is held by its DocumentHold, which the signing routes open on their
// thread; the download of that thread counts into it (Transfer::downloadDocument). A route
// that downloads several documents one after another (the list routes) holds the room of
// the latest only: the one before has been signed and posted by then.
//
// Thread-safety: DocumentBudget may be used from any thread; a DocumentHold belongs to the
// thread that opened it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>

#include "internal/base/error.h"

namespace orvane::restapi {

// What the signers add to a document at most, in all but rare cases: signature placeholders,
// timestamps, validation data. A download reserves it beyond the document, so that the PDF
// signer's updates go onto the downloaded bytes in place.
inline constexpr uint64_t kSignatureRoom = uint64_t{1} << 20;

// The reply text of a request refused for want of room (status 503).
inline constexpr std::string_view kNoRoomText =
    "too many documents are being signed at once: no memory left for this one; try again later";

// The default budget: 1 GiB, or a quarter of physicalMemory where that is less, and never less
// than one document at the download cap.
uint64_t DefaultDocumentBudget(uint64_t physicalMemory, uint64_t maxDocumentBytes);
// The machine's physical memory in bytes (0 when unknown).
uint64_t PhysicalMemory();
// The room that a document of documentBytes takes with its signed copy: the document, and a
// copy as large as its base64 text (the XAdES document, the largest of the signers' outputs)
// with kSignatureRoom.
uint64_t DocumentHoldBytes(uint64_t documentBytes);

class DocumentBudget {
 public:
  // capacity is raised to minimum (one document at the download cap) when below it.
  DocumentBudget(uint64_t capacity, uint64_t minimum = 0);
  DocumentBudget(const DocumentBudget&) = delete;
  DocumentBudget& operator=(const DocumentBudget&) = delete;

  // What the budget has seen, for tests and diagnostics.
  struct Counters {
    uint64_t capacity = 0;
    uint64_t held = 0;      // bytes held now
    uint64_t peakHeld = 0;  // the most held at once
    uint64_t admitted = 0;  // requests given room
    uint64_t waited = 0;    // of those, the ones that waited for it
    uint64_t refused = 0;   // requests whose time passed first
    uint64_t waiting = 0;   // requests waiting now
  };
  Counters Snapshot() const;
  uint64_t Capacity() const { return capacity_; }

  // Takes bytes of room, waiting for it in the order of arrival until deadline or stop;
  // false when they came first. Give back with Release.
  bool Acquire(uint64_t bytes, std::chrono::steady_clock::time_point deadline,
               std::stop_token stop);
  void Release(uint64_t bytes);

 private:
  bool Fits(uint64_t bytes) const;

  const uint64_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<uint64_t> queue_;  // tickets of the waiting requests, in arrival order
  uint64_t nextTicket_ = 0;
  Counters counters_;
};

// The room one request holds; opened by the signing routes on their thread. At most one per
// thread at a time.
class DocumentHold {
 public:
  explicit DocumentHold(std::shared_ptr<DocumentBudget> budget);
  ~DocumentHold();
  DocumentHold(const DocumentHold&) = delete;
  DocumentHold& operator=(const DocumentHold&) = delete;

  // The hold of the calling thread, or nullptr.
  static DocumentHold* Current();

  // Replaces the room held with the room of a document of documentBytes (DocumentHoldBytes),
  // waiting as DocumentBudget::Acquire does; the room held before is given back first. An
  // error with kNoRoomText when the wait ends without room (Refused then holds).
  Result<void> Take(uint64_t documentBytes, std::chrono::steady_clock::time_point deadline,
                    std::stop_token stop);
  // Gives back what is held beyond bytes (a download shorter than announced, or than the cap).
  void ShrinkTo(uint64_t documentBytes);
  bool Refused() const { return refused_; }

 private:
  void ReleaseAll();

  std::shared_ptr<DocumentBudget> budget_;
  uint64_t held_ = 0;
  bool refused_ = false;
  DocumentHold* previous_ = nullptr;
};

}  // namespace orvane::restapi
