/*
 * Lists the slots and certificates of PKCS#11 modules, either for one module file or for every
 * driver file in the drivers directory. Each listing starts the module with StartModule, gets slot
 * IDs through SlotListWithFallback, keeps the slots FilterListedSlots passes and turns them into
 * SlotInfo. Certificate listings open a read-only session per slot, which SessionCloser closes,
 * find certificate objects in batches and parse each CKA_VALUE. The directory scans gather results
 * under each file name, and ScanOutcome decides whether an empty gathering is an error.
 */
#include "internal/pkcs11/listing.h"

#include <algorithm>
#include <filesystem>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/pkcs11/module_start.h"
#include "internal/pkcs11/names.h"
#include "internal/x509/x509.h"

namespace orvane::pkcs11 {
namespace fs = std::filesystem;
namespace {

// Only the last path component, e.g. "/x/drivers/a.so" gives "a.so".
std::string BaseName(const std::string& path) { return fs::path(path).filename().string(); }

// Space-separated names in brackets: {"a.so", "b.so"} gives "[a.so b.so]" and an empty vector
// gives "[]".
std::string NamesText(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ' ';
    out += names[i];
  }
  return out + "]";
}

// Slots with a token present; when the module refuses that list, all slots are asked for: a
// module with slots that cannot list the present ones has failed, one without any slot (a
// reader-less machine) just has nothing to show.
Result<std::vector<CK_SLOT_ID>> SlotListWithFallback(ModuleContext& ctx, bool records) {
  auto present = ctx.GetSlotList(true);
  if (present) return present;
  auto all = ctx.GetSlotList(false);
  // When the second call fails as well, its error is dropped, and the first error reaches only the
  // debug record; both failing still ends in an empty list and success.
  if (all && !all->empty()) return Wrap("failed to get slot list", present.error());
  if (records) {
    base::LogDebug("GetSlotList failed, no reader likely connected", {{"err", present.error()}});
  }
  return std::vector<CK_SLOT_ID>();
}

// Label and serial stay empty when the token flag is off or GetTokenInfo fails; that failure is
// neither returned nor logged.
SlotInfo ToSlotInfo(ModuleContext& ctx, const detail::ListedSlot& slot) {
  SlotInfo info;
  info.SlotID = slot.id;
  info.SlotDescription = FixedText(slot.info.slotDescription);
  info.ManufacturerID = FixedText(slot.info.manufacturerID);
  info.TokenPresent = (slot.info.flags & CKF_TOKEN_PRESENT) != 0;
  if (info.TokenPresent) {
    if (auto token = ctx.GetTokenInfo(slot.id)) {
      info.TokenLabel = FixedText(token->label);
      info.TokenSerial = FixedText(token->serialNumber);
    }
  }
  return info;
}

// Closes a listing's read-only session on every way out.
class SessionCloser {
 public:
  SessionCloser(ModuleContext& ctx, CK_SESSION_HANDLE session) : ctx_(ctx), session_(session) {}
  // The close result is discarded. ctx_ is a reference, so a closer must go out of scope before
  // the ModuleContext it names.
  ~SessionCloser() { (void)ctx_.CloseSession(session_); }
  SessionCloser(const SessionCloser&) = delete;
  SessionCloser& operator=(const SessionCloser&) = delete;

 private:
  ModuleContext& ctx_;
  CK_SESSION_HANDLE session_;
};

struct ScanNames {
  const char* scanning;
  const char* failed;
};

}  // namespace

namespace detail {

// Keeps, in input order, each slot whose GetSlotInfo succeeds, paired with that info. A slot
// reporting a token whose description isWindowsHelloDescription accepts is dropped before any
// token query, while slots without a token are kept.
std::vector<ListedSlot> FilterListedSlots(ModuleContext& ctx, std::span<const CK_SLOT_ID> ids,
                                          bool records) {
  std::vector<ListedSlot> out;
  for (CK_SLOT_ID id : ids) {
    auto info = ctx.GetSlotInfo(id);
    if (!info) {
      if (records)
        base::LogDebug("failed to get slot info", {{"slotID", id}, {"error", info.error()}});
      continue;
    }
    if ((info->flags & CKF_TOKEN_PRESENT) != 0) {
      std::string description = FixedText(info->slotDescription);
      if (isWindowsHelloDescription(description)) {
        if (records) {
          base::LogDebug("skipping Windows Hello slot by description (pre-GetTokenInfo)",
                         {{"description", description}});
        }
        continue;
      }
    }
    out.push_back({id, *info});
  }
  return out;
}

}  // namespace detail

Result<std::vector<SlotInfo>> ListSlots(const std::string& path, const Options& options) {
  (void)options;
  base::LogDebug("listing slots", {{"driver", path}});
  auto use = StartModule(path, StartRecords::kListing);
  if (!use) return std::unexpected(use.error());
  // ctx refers into use, so it is valid only while use stays in scope.
  ModuleContext& ctx = use->Context();

  auto ids = SlotListWithFallback(ctx, true);
  if (!ids) return std::unexpected(ids.error());
  base::LogDebug("raw slot list", {{"driver", BaseName(path)}, {"count", ids->size()}});

  std::vector<SlotInfo> slots;
  for (const auto& listed : detail::FilterListedSlots(ctx, *ids, true)) {
    SlotInfo info = ToSlotInfo(ctx, listed);
    base::LogDebug("slot info", {{"slotID", info.SlotID},
                                 {"description", info.SlotDescription},
                                 {"manufacturer", info.ManufacturerID},
                                 {"tokenPresent", info.TokenPresent},
                                 {"tokenLabel", info.TokenLabel},
                                 {"tokenSerial", info.TokenSerial}});
    slots.push_back(std::move(info));
  }
  return slots;
}

// Opens its own module start and session for one slot, with no login, so only objects readable
// without a PIN are returned.
Result<std::vector<CertificateInfo>> ListCertificates(const std::string& path, CK_SLOT_ID slot,
                                                      const Options& options) {
  base::LogDebug("listing certificates without PIN",
                 {{"driver", BaseName(path)}, {"slotID", slot}});
  auto use = StartModule(path, StartRecords::kListing);
  if (!use) return std::unexpected(use.error());
  ModuleContext& ctx = use->Context();

  base::LogDebug("opening read-only session", {{"slotID", slot}});
  // CKF_SERIAL_SESSION without CKF_RW_SESSION asks for a read-only session.
  auto session = ctx.OpenSession(slot, CKF_SERIAL_SESSION);
  if (!session) return Wrap("failed to open session", session.error());
  base::LogDebug("read-only session opened", {{"session", *session}});
  // Declared only once the open has succeeded, so just a real session is closed, and it is closed
  // on the error return below as well.
  SessionCloser closer(ctx, *session);

  auto certs = readCertificatesFromSession(ctx, *session, options);
  if (!certs) return std::unexpected(certs.error());
  base::LogDebug("certificates listed", {{"count", certs->size()}});
  return certs;
}

Result<std::vector<CK_OBJECT_HANDLE>> detail::FindCertificateHandles(ModuleContext& ctx,
                                                                     CK_SESSION_HANDLE session,
                                                                     const Options& options) {
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_ATTRIBUTE templ[] = {{CKA_CLASS, &certClass, sizeof certClass}};
  if (auto r = ctx.FindObjectsInit(session, templ); !r) {
    return Wrap("failed to init certificate search", r.error());
  }

  // A findBatch of 0 is raised to 1, so FindObjects is always asked for at least one handle.
  const size_t batch = std::max<size_t>(1, options.limits.findBatch);
  const size_t cap = options.limits.maxCertificateObjects;
  std::vector<CK_OBJECT_HANDLE> handles;
  for (;;) {
    auto found = ctx.FindObjects(session, batch);
    // The search is ended before the error return so the session is not left with an active find.
    if (!found) {
      (void)ctx.FindObjectsFinal(session);
      return Wrap("failed to find certificates", found.error());
    }
    // An empty batch is the only end of results the loop accepts.
    bool hasMore = !found->empty();
    base::LogDebug("FindObjects batch", {{"found", found->size()}, {"hasMore", hasMore}});
    if (!hasMore) break;
    handles.insert(handles.end(), found->begin(), found->end());
    // Example: cap 100 and batch 32 give 128 handles after four batches, trimmed to 100. With cap
    // 0 the first non-empty batch is trimmed to nothing.
    if (handles.size() >= cap) {
      // A module that keeps answering (or a token stuffed with objects) ends here.
      handles.resize(cap);
      base::LogDebug("certificate search stopped at limit", {{"limit", cap}});
      break;
    }
  }
  // On success the search is still active; readCertificatesFromSession ends it after reading the
  // values.
  return handles;
}

Result<std::vector<CertificateInfo>> readCertificatesFromSession(ModuleContext& ctx,
                                                                 CK_SESSION_HANDLE session,
                                                                 const Options& options) {
  base::LogDebug("searching for certificate objects in session");
  auto handles = detail::FindCertificateHandles(ctx, session, options);
  if (!handles) return std::unexpected(handles.error());
  // Taken once before the loop, so every certificate's validity is judged against the same
  // instant.
  const base::TimePoint now = options.Clock().Now();
  std::vector<CertificateInfo> certs;
  for (CK_OBJECT_HANDLE handle : *handles) {
    auto value = ctx.GetAttributeValue(session, handle, CKA_VALUE);
    // A missing or empty value skips that object rather than failing the listing, as a parse
    // failure below does too.
    if (!value || value->empty()) {
      base::LogDebug(
          "skipping certificate object (no value)",
          {{"handle", handle}, {"error", value ? "empty value" : value.error().Message()}});
      continue;
    }
    auto cert = x509::Parse(*value);
    if (!cert) {
      base::LogDebug("skipping certificate (parse failed)",
                     {{"handle", handle}, {"error", cert.error()}});
      continue;
    }
    // The DER bytes are moved into the result together with the parsed certificate.
    CertificateInfo info = MakeCertificateInfo(std::move(*cert), std::move(*value), now);
    const X509* x = info.Certificate.get();
    base::LogDebug("certificate found", {{"subject", info.Subject},
                                         {"issuer", info.Issuer},
                                         {"serial", info.Serial},
                                         {"tcKimlikNo", info.TCKimlikNo},
                                         {"validFrom", FormatDateUTC(info.ValidFrom)},
                                         {"validTo", FormatDateUTC(info.ValidTo)},
                                         {"isValid", info.IsValid},
                                         {"keyAlgorithm", x509::KeyAlgorithmName(x)},
                                         {"signatureAlgorithm", x509::SignatureAlgorithmName(x)},
                                         {"rawBytes", info.Der.size()}});
    certs.push_back(std::move(info));
  }
  // The search is ended after the values are read. Reading attributes is no operation of the
  // session in PKCS#11's sense (as signing or searching are), so it may go on while a search
  // is active.
  (void)ctx.FindObjectsFinal(session);
  base::LogDebug("certificate search complete",
                 {{"objectsFound", handles->size()}, {"certificatesParsed", certs.size()}});
  return certs;
}

Result<std::vector<SlotWithCerts>> listSlotsWithCerts(const std::string& path,
                                                      const Options& options) {
  auto use = StartModule(path, StartRecords::kQuiet);
  if (!use) return std::unexpected(use.error());
  ModuleContext& ctx = use->Context();

  // false keeps slot-list troubles out of the log; this variant serves the combined driver scan.
  auto ids = SlotListWithFallback(ctx, false);
  if (!ids) return std::unexpected(ids.error());

  std::vector<SlotWithCerts> slots;
  for (const auto& listed : detail::FilterListedSlots(ctx, *ids, false)) {
    SlotWithCerts rec;
    // Only the SlotInfo part is assigned; Certificates and CertError keep their defaults until the
    // session step below.
    static_cast<SlotInfo&>(rec) = ToSlotInfo(ctx, listed);
    // A slot whose flag reads as off (a token pulled while the list was read) keeps its place,
    // so that positions stay those of InitPKCS11WithSlot; it has nothing to read.
    if (rec.TokenPresent) {
      auto session = ctx.OpenSession(rec.SlotID, CKF_SERIAL_SESSION);
      if (!session) {
        // Session and read errors are kept per slot as text, so one failing slot neither fails the
        // driver nor drops the slot.
        rec.CertError = session.error().Message();
      } else {
        SessionCloser closer(ctx, *session);
        auto certs = readCertificatesFromSession(ctx, *session, options);
        if (certs) {
          rec.Certificates = std::move(*certs);
        } else {
          rec.CertError = certs.error().Message();
        }
      }
    }
    slots.push_back(std::move(rec));
  }
  return slots;
}

namespace {

// An empty listing is turned into an error naming the .so extension and the directory.
Result<std::vector<std::string>> ReadDriverFiles(const fs::path& dir) {
  auto files = DriverFiles(dir);
  if (!files) return Wrap("failed to read drivers directory", files.error());
  if (files->empty()) {
    return Fail(base::Sprintf("no %s files found in drivers directory: %s", ".so", dir.string()));
  }
  return files;
}

// Example: three files, two fail to start and one loads with no slots, so loaded is 1 and nothing
// is stored, giving "no card inserted". When none loaded, the last failure's text and any PKCS#11
// code are reported. last is never default when reached this way, since ReadDriverFiles rejects an
// empty list.
Result<void> ScanOutcome(bool anyStored, int loaded, const Error& last) {
  if (anyStored) return {};
  if (loaded > 0) return Fail("no card inserted");
  // %v: the last error's text, not a wrapped cause; its PKCS#11 value is kept as the code.
  std::string text = base::Sprintf("no working driver found: %v", last);
  auto code = last.Code();
  return code ? Fail(std::move(text), *code) : Fail(std::move(text));
}

}  // namespace

Result<DriverScan<SlotWithCerts>> ListAllDriversWithCerts(const Options& options) {
  fs::path dir = options.DriversDir();
  auto files = ReadDriverFiles(dir);
  if (!files) return std::unexpected(files.error());

  DriverScan<SlotWithCerts> scan;
  int loaded = 0;
  Error last;
  // Files are tried in the order DriverFiles gives; a later failure overwrites last, so only the
  // final failing driver's error can be reported.
  for (const std::string& name : *files) {
    base::LogDebug("scanning driver (combined)", {{"driver", name}});
    auto slots = listSlotsWithCerts((dir / name).string(), options);
    if (!slots) {
      base::LogDebug("driver scan failed", {{"driver", name}, {"error", slots.error()}});
      last = std::move(slots.error());
      continue;
    }
    ++loaded;
    // A driver that loads but lists no slots counts toward loaded yet gets no entry.
    if (!slots->empty()) scan[name] = std::move(*slots);
  }
  if (auto r = ScanOutcome(!scan.empty(), loaded, last); !r) return std::unexpected(r.error());
  return scan;
}

Result<DriverScan<SlotInfo>> ListAllDriversAndSlots(const Options& options) {
  fs::path dir = options.DriversDir();
  base::LogDebug("scanning all drivers", {{"driversDir", dir.string()}});
  auto files = ReadDriverFiles(dir);
  if (!files) return std::unexpected(files.error());
  base::LogDebug("driver files found", {{"count", files->size()}, {"files", NamesText(*files)}});

  DriverScan<SlotInfo> scan;
  int loaded = 0;
  Error last;
  for (const std::string& name : *files) {
    base::LogDebug("trying driver for slot scan", {{"driver", name}});
    // Each ListSlots call starts the module anew through StartModule and logs every kept slot.
    auto slots = ListSlots((dir / name).string(), options);
    if (!slots) {
      base::LogDebug("driver slot scan failed", {{"driver", name}, {"error", slots.error()}});
      last = std::move(slots.error());
      continue;
    }
    ++loaded;
    if (slots->empty()) {
      base::LogDebug("driver loaded but no slots", {{"driver", name}});
      continue;
    }
    base::LogDebug("driver slot scan success", {{"driver", name}, {"slots", slots->size()}});
    // Entries are keyed by file name, not by full path.
    scan[name] = std::move(*slots);
  }
  if (auto r = ScanOutcome(!scan.empty(), loaded, last); !r) return std::unexpected(r.error());
  base::LogDebug("driver scan complete",
                 {{"driversWithSlots", scan.size()}, {"totalDriversLoaded", loaded}});
  return scan;
}

}  // namespace orvane::pkcs11
