#pragma once
// The signing flows behind the route table's signing routes (SignDocument, the P4, ESA, BES,
// list, by-TC, PAdES and XAdES routes).
//
// The route table (routes.h) registers every signing route with its path, its required keys
// in their order and the reply conventions (405 for another method, 400 naming the first
// missing key); only then does it call the route's FlowHandler from SigningFlows. This build
// has no signing engine behind the service yet: every flow answers 501 "not in this build".
// The flows that sign replace MakeSigningFlows's body in signing.cpp (and may add their own
// files); nothing else of the service changes for them.
#include "internal/restapi/service.h"

namespace orvane::restapi {

// The flows of this build, for the service described by env. Called once per Start.
SigningFlows MakeSigningFlows(const ServiceEnv& env);

}  // namespace orvane::restapi
