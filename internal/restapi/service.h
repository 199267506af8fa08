#pragma once
// What the local signing service's routes take from their surroundings, and the set of
// signing-flow handlers that the route table plugs into its signing routes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/base/httputil.h"
#include "internal/httpserver/admission.h"
#include "internal/httpserver/http.h"
#include "internal/pkcs11/options.h"
#include "internal/restapi/transfer.h"

namespace orvane::restapi {

// Connection limits of the listener. Any local process or page can open connections to the
// service, so none may hold one for ever: a request's head has to arrive in time, an idle
// kept-alive connection is closed, a response is written in time, and at most maxConnections
// are served at once (further clients wait in the listen queue). A handler itself may run as
// long as it needs: signing waits on tokens, PINs and remote services; but only so many may
// wait at once (BlockingHandlerBound).
//
// Every route is GET-only and reads its query alone, so a body is never needed: one of up to
// maxBodyBytes is read and dropped (a small POST still gets the 405 of the reply
// conventions), a larger one is refused with 413 before it is read. A head may be long: a
// MultiDocumentSign query names hundreds of document URLs.
struct ServiceLimits {
  std::chrono::milliseconds headTimeout{30'000};   // from a request's first byte to its end
  std::chrono::milliseconds idleTimeout{60'000};   // waiting for a request on a connection
  std::chrono::milliseconds writeTimeout{30'000};  // writing one response
  size_t maxConnections = 1000;
  uint64_t maxHeadBytes = 1 << 20;   // request line and header fields
  uint64_t maxBodyBytes = 64 << 10;  // request body
  // Descriptors kept for the rest of the process (libcurl sockets of the signing flows,
  // config.json saves, the logs, driver modules, the GUI) under the open-file limit: see
  // ConnectionBound. The soft limit is not raised: a token maker's module may wait with
  // select(2), which cannot watch a descriptor numbered 1024 or above, so the descriptors stay
  // under the common soft limit of 1024.
  size_t descriptorReserve = 256;
};

// The connections the service serves at once under an open-file limit (the soft
// RLIMIT_NOFILE, base::OpenFileLimit): limits.maxConnections, but never more than the limit
// less limits.descriptorReserve, so that a client holding every place cannot starve the
// process of descriptors. Under a very low limit at least a quarter of it (and 1).
size_t ConnectionBound(const ServiceLimits& limits, uint64_t openFileLimit);

// The requests that may wait in blocking handlers at once (signing, certificate scans, the
// GUI's window) under a connection bound: three quarters of it. Their connections are never
// closed for room, so past this further ones are refused with 503 at once, and a quarter of the
// places stays for the probe and the other quick routes however many wait.
using httpserver::BlockingHandlerBound;

// A signing route's work once the route table has checked the method and found every required
// key present and non-empty: it gets the request and its decoded query, takes the PIN out of
// the query (pin.h TakePin, which wipes the value), and answers under the reply conventions
// of reply.h (Text(...)). The request's raw query no longer holds the PIN by then. Runs on a
// handler-pool thread of its own, for as long as it takes; called from many threads at once.
using FlowHandler =
    std::function<httpserver::Response(const httpserver::Request&, base::QueryValues&)>;

// One handler per signing route, named after the route. The route table (routes.cpp) owns the
// paths, the required keys and their order; these only do the signing and the upload.
struct SigningFlows {
  FlowHandler SignDocument;
  FlowHandler SignDocumentP4;
  FlowHandler BESSigner;
  FlowHandler MultiDocumentSignP4;
  FlowHandler MultiDocumentSign;
  FlowHandler SignDocumentPADES;
  FlowHandler SignDocumentPADESESA;
  FlowHandler SignDocumentXAdES;
  FlowHandler SignDocumentByTC;
  FlowHandler SignDocumentP4ByTC;
  FlowHandler SignDocumentESA;
};

struct ServiceEnv {
  // The drivers folder and the clock of the card scans and token sessions; empty folder: the
  // program's (appdata::DriversDir). Web logins also set guardLastPinTry on their copy.
  pkcs11::Options tokens;
  // The AES key of the pushed timestamp settings; empty: the build's
  // ORVANE_TIMESTAMP_SETTINGS_KEY. Tests give their own (a text that outlives the service).
  // Never logged.
  std::string_view settingsKey;
  // Makes the signing flows when the service starts; empty: MakeSigningFlows (signing.h).
  std::function<SigningFlows(const ServiceEnv&)> signingFlows;
  ServiceLimits limits;
  // The signing routes' downloads and uploads (transfer.h); tests shorten the time limits.
  TransferLimits transfer;
  // The budget of the documents the signing routes hold at once (budget.h); empty: one of
  // transfer.documentBudget. Tests give their own to read its counters.
  std::shared_ptr<DocumentBudget> documents;
};

}  // namespace orvane::restapi
