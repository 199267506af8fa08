#include "internal/restapi/signing.h"

#include <memory>

#include "internal/httpclient/client.h"
#include "internal/i18n/i18n.h"
#include "internal/logger/logger.h"
#include "internal/restapi/budget.h"
#include "internal/restapi/reply.h"
#include "internal/restapi/signing_routes.h"
#include "orvane/restapi_settings.h"

namespace orvane::restapi {
namespace {

using RouteFn = httpserver::Response (*)(const FlowEnv&, const httpserver::Request&, RouteQuery&);

// Each signing request holds the room of its document (and signed copy) in the documents'
// budget until it returns, after its upload; one that found no room in time is answered 503.
// Its signature-log lines are its record (logger::RequestRecord), kept for sure once it has
// posted a signature (Transfer::postFileV2).
//
// Its stop (its client has gone, the service is closing) ends every request the flow makes,
// the signature engines' fetches of timestamps, issuers and revocation data included, and a
// flow that it ended is answered 503 with the cancelled text (read only when the service is
// closing: a client that has gone reads nothing). A signature already posted keeps its "true".
FlowHandler Bind(std::shared_ptr<const FlowEnv> env, RouteFn route) {
  return
      [env = std::move(env), route](const httpserver::Request& request, base::QueryValues& query) {
        logger::RequestRecord record;
        DocumentHold hold(env->transfer->budget());
        httpclient::CancelScope fetches(request.stop);
        httpserver::Response reply = route(*env, request, query);
        if (request.stop.stop_requested() && reply.status != 200) {
          LogLine("Request cancelled: %s", request.path);
          return Text(503, i18n::T("api.request_cancelled"));
        }
        if (hold.Refused()) return Text(503, std::string(kNoRoomText));
        return reply;
      };
}

}  // namespace

SigningFlows MakeSigningFlows(const ServiceEnv& service) {
  auto env = std::make_shared<FlowEnv>();
  env->tokens = service.tokens;
  env->tokens.guardLastPinTry = true;
  env->transfer = std::make_shared<const Transfer>(service.transfer, service.documents);
  env->kepStatement = settings::kKEPLoginStatement;
  std::shared_ptr<const FlowEnv> shared = env;
  SigningFlows f;
  f.SignDocument = Bind(shared, handleSignDocument);
  f.SignDocumentP4 = Bind(shared, handleSignDocumentP4);
  f.BESSigner = Bind(shared, handleBESSigner);
  f.MultiDocumentSignP4 = Bind(shared, handleMultiDocumentSignP4);
  f.MultiDocumentSign = Bind(shared, handleMultiDocumentSign);
  f.SignDocumentPADES = Bind(shared, handleSignDocumentPADES);
  f.SignDocumentPADESESA = Bind(shared, handleSignDocumentPADESESA);
  f.SignDocumentXAdES = Bind(shared, handleSignDocumentXAdES);
  f.SignDocumentByTC = Bind(shared, handleSignDocumentByTC);
  f.SignDocumentP4ByTC = Bind(shared, handleSignDocumentP4ByTC);
  f.SignDocumentESA = Bind(shared, handleSignDocumentESA);
  return f;
}

}  // namespace orvane::restapi
