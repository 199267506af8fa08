#include "internal/restapi/signing.h"

#include <memory>

#include "internal/restapi/signing_routes.h"
#include "orvane/restapi_settings.h"

namespace orvane::restapi {
namespace {

using RouteFn = httpserver::Response (*)(const FlowEnv&, const httpserver::Request&,
                                         const RouteQuery&);

FlowHandler Bind(std::shared_ptr<const FlowEnv> env, RouteFn route) {
  return [env = std::move(env), route](const httpserver::Request& request,
                                       const base::QueryValues& query) {
    return route(*env, request, query);
  };
}

}  // namespace

SigningFlows MakeSigningFlows(const ServiceEnv& service) {
  auto env = std::make_shared<FlowEnv>();
  env->tokens = service.tokens;
  env->tokens.guardLastPinTry = true;
  env->transfer = std::make_shared<const Transfer>(service.transfer);
  env->kepStatement = settings::kKEPLoginStatement;
  std::shared_ptr<const FlowEnv> shared = env;
  SigningFlows f;
  f.SignDocument = Bind(shared, SignDocumentRoute);
  f.SignDocumentP4 = Bind(shared, SignDocumentP4Route);
  f.BESSigner = Bind(shared, BESSignerRoute);
  f.MultiDocumentSignP4 = Bind(shared, MultiDocumentSignP4Route);
  f.MultiDocumentSign = Bind(shared, MultiDocumentSignRoute);
  f.SignDocumentPADES = Bind(shared, SignDocumentPADESRoute);
  f.SignDocumentPADESESA = Bind(shared, SignDocumentPADESESARoute);
  f.SignDocumentXAdES = Bind(shared, SignDocumentXAdESRoute);
  f.SignDocumentByTC = Bind(shared, SignDocumentByTCRoute);
  f.SignDocumentP4ByTC = Bind(shared, SignDocumentP4ByTCRoute);
  f.SignDocumentESA = Bind(shared, SignDocumentESARoute);
  return f;
}

}  // namespace orvane::restapi
