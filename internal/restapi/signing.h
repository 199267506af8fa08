#pragma once
// The signing flows behind the route table's signing routes (SignDocument, the P4, ESA, BES,
// list, by-TC, PAdES and XAdES routes).
//
// The route table (routes.h) registers every signing route with its path, its required keys
// in their order and the reply conventions (405 for another method, 400 naming the first
// missing key); only then does it call the route's FlowHandler from SigningFlows. The
// handlers (signing_routes.h) share one FlowEnv made here: the token options of the service
// (web logins guarded), one download client, the KEP login statement of the build.
#include "internal/restapi/service.h"

namespace orvane::restapi {

// The flows of this build, for the service described by env. Called once per Start.
SigningFlows MakeSigningFlows(const ServiceEnv& env);

}  // namespace orvane::restapi
