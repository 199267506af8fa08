#pragma once
// The memory budget of the documents that the signing routes hold at once.
//
// Every signing route downloads its document (up to the download cap) before its PIN is
// presented, and holds it, with its signed copy, until its turn on the token and its upload
// are over; a page that sends many requests at once would otherwise have the service hold
// them all. What a request holds is counted as it comes: the bytes of its download as they
// arrive (in steps, before they are kept), then, once the document is whole, the room of its
// signed copy (DocumentHoldBytes). An announced length is no room taken: a document server
// that announces much and sends little holds what it sent, so a page cannot keep the budget
// from the other requests by announcing large documents and trickling them.
//
// Admission by arrival alone could end with every download holding part of the budget and
// waiting for more, none finishing. So the oldest download under way (in the order their
// heads came in) is kept the room it still needs to finish, its announced length or the cap
// with its signed copy, and a younger download goes on only while its own whole room fits
// beside what the others hold and what the oldest lacks (nothing of it is taken ahead: it is
// counted as it comes). A younger download that does not fit waits for room (its server is
// not read meanwhile); a small document is not held up by large ones that cannot go on. The
// oldest takes any room that is free; when what it lacks cannot be had even once every
// finished document has gone, the youngest download waiting for room is refused to make it. A wait
// ends with a refusal at its deadline (half the download's limit: the body keeps the other half) or
// when its request is stopped: the error is kNoRoomText and the route answers 503. A finished
// document keeps its room until its request ends, so nothing admitted is lost. A document
// that needs more than the whole budget is admitted when nothing else is held.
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
#include <list>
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
// The room counted for a download that has received bytes so far: bytes rounded up to a step
// of 64 KiB, or of an eighth of bytes when that is more; never past ceiling unless bytes is.
uint64_t ArrivedRoom(uint64_t bytes, uint64_t ceiling);

class DocumentBudget {
 public:
  // capacity is raised to minimum (one document at the download cap) when below it.
  DocumentBudget(uint64_t capacity, uint64_t minimum = 0);
  DocumentBudget(const DocumentBudget&) = delete;
  DocumentBudget& operator=(const DocumentBudget&) = delete;

  // What the budget has seen, for tests and diagnostics.
  struct Counters {
    uint64_t capacity = 0;
    uint64_t held = 0;         // bytes held now
    uint64_t peakHeld = 0;     // the most held at once
    uint64_t admitted = 0;     // documents that got their whole room (download and signed copy)
    uint64_t waited = 0;       // of the documents begun, the ones that waited for room
    uint64_t refused = 0;      // documents whose wait ended without room
    uint64_t made = 0;         // of those, the ones refused to make room for the oldest
    uint64_t waiting = 0;      // documents waiting now
    uint64_t downloading = 0;  // documents begun and not yet whole
  };
  Counters Snapshot() const;
  uint64_t Capacity() const { return capacity_; }

 private:
  friend class DocumentHold;
  // One document's account, owned by its DocumentHold; listed while it holds room or is under
  // way.
  struct Account {
    uint64_t need = 0;     // the room it will take once whole (as announced, or the cap)
    uint64_t charged = 0;  // the room counted for it now
    bool downloading = false;
    bool waiting = false;
    bool waitedOnce = false;
    bool evicted = false;  // refused to make room for the oldest
  };

  void Begin(Account& a, uint64_t need);
  // Raises a's room to bytes (final: the document is whole and bytes is all its room),
  // waiting as the header says; false when refused.
  bool Charge(Account& a, uint64_t bytes, bool final,
              std::chrono::steady_clock::time_point deadline, std::stop_token stop);
  void Drop(Account& a);

  // Under mu_.
  const Account* Oldest() const;
  bool Fits(const Account& a, uint64_t more) const;
  bool MakeRoomFor(const Account& a, uint64_t more);
  void Unlist(Account& a);

  const uint64_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::list<Account*> accounts_;  // in the order their documents began
  uint64_t changes_ = 0;          // counts the changes that may let a waiting download on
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

  // A new document's head is in: the room held for the one before is given back, and the
  // document takes its place in the order of downloads; documentBytes is its announced length
  // (or the cap), from which the room it will need whole is reckoned. Never waits.
  void Begin(uint64_t documentBytes);
  // Counts the bytes of the document that have arrived (ArrivedRoom), waiting for room as the
  // budget says. An error with kNoRoomText when the wait ends without it (Refused then holds).
  Result<void> Arrived(uint64_t bytes, std::chrono::steady_clock::time_point deadline,
                       std::stop_token stop);
  // The document is whole at bytes: its room becomes DocumentHoldBytes(bytes), waiting for the
  // signed copy's part as Arrived does.
  Result<void> Complete(uint64_t bytes, std::chrono::steady_clock::time_point deadline,
                        std::stop_token stop);
  // Gives back all that is held (a download that failed).
  void Release();
  bool Refused() const { return refused_; }

 private:
  Result<void> Charge(uint64_t bytes, bool final, std::chrono::steady_clock::time_point deadline,
                      std::stop_token stop);

  std::shared_ptr<DocumentBudget> budget_;
  DocumentBudget::Account account_;
  uint64_t counted_ = 0;  // the room the last Arrived was given
  bool refused_ = false;
  DocumentHold* previous_ = nullptr;
};

}  // namespace orvane::restapi
