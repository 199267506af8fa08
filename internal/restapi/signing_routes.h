#pragma once
// The signing routes' work once the route table has checked the method and the required keys
// (routes.h SigningRoute): the request line, the flow, the document's name, the marker
// deletion, the upload and the completion line. Replies follow reply.h: 200 "true", 400 for a
// refused document, 500 with the failing step's text.
//
// Thread-safety: as the flows (flows.h); env is shared by all requests and only read.
#include "internal/base/httputil.h"
#include "internal/httpserver/http.h"
#include "internal/restapi/flows.h"

namespace orvane::restapi {

using RouteQuery = base::QueryValues;

// The route handlers, named as the route table names them. Each takes the PIN out of query
// (TakePin) before anything else.
// CAdES routes (cades_routes.cpp).
httpserver::Response handleSignDocument(const FlowEnv& env, const httpserver::Request& request,
                                        RouteQuery& query);
httpserver::Response handleSignDocumentP4(const FlowEnv& env, const httpserver::Request& request,
                                          RouteQuery& query);
httpserver::Response handleSignDocumentESA(const FlowEnv& env, const httpserver::Request& request,
                                           RouteQuery& query);
httpserver::Response handleSignDocumentByTC(const FlowEnv& env, const httpserver::Request& request,
                                            RouteQuery& query);
httpserver::Response handleSignDocumentP4ByTC(const FlowEnv& env,
                                              const httpserver::Request& request,
                                              RouteQuery& query);
httpserver::Response handleBESSigner(const FlowEnv& env, const httpserver::Request& request,
                                     RouteQuery& query);
httpserver::Response handleMultiDocumentSignP4(const FlowEnv& env,
                                               const httpserver::Request& request,
                                               RouteQuery& query);
httpserver::Response handleMultiDocumentSign(const FlowEnv& env, const httpserver::Request& request,
                                             RouteQuery& query);

// PAdES and XAdES routes (document_routes.cpp).
httpserver::Response handleSignDocumentPADES(const FlowEnv& env, const httpserver::Request& request,
                                             RouteQuery& query);
httpserver::Response handleSignDocumentPADESESA(const FlowEnv& env,
                                                const httpserver::Request& request,
                                                RouteQuery& query);
httpserver::Response handleSignDocumentXAdES(const FlowEnv& env, const httpserver::Request& request,
                                             RouteQuery& query);

}  // namespace orvane::restapi
