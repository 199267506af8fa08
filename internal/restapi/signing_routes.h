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

// CAdES routes (cades_routes.cpp).
httpserver::Response SignDocumentRoute(const FlowEnv& env, const httpserver::Request& request,
                                       const RouteQuery& query);
httpserver::Response SignDocumentP4Route(const FlowEnv& env, const httpserver::Request& request,
                                         const RouteQuery& query);
httpserver::Response SignDocumentESARoute(const FlowEnv& env, const httpserver::Request& request,
                                          const RouteQuery& query);
httpserver::Response SignDocumentByTCRoute(const FlowEnv& env, const httpserver::Request& request,
                                           const RouteQuery& query);
httpserver::Response SignDocumentP4ByTCRoute(const FlowEnv& env, const httpserver::Request& request,
                                             const RouteQuery& query);
httpserver::Response BESSignerRoute(const FlowEnv& env, const httpserver::Request& request,
                                    const RouteQuery& query);
httpserver::Response MultiDocumentSignP4Route(const FlowEnv& env,
                                              const httpserver::Request& request,
                                              const RouteQuery& query);
httpserver::Response MultiDocumentSignRoute(const FlowEnv& env, const httpserver::Request& request,
                                            const RouteQuery& query);

// PAdES and XAdES routes (document_routes.cpp).
httpserver::Response SignDocumentPADESRoute(const FlowEnv& env, const httpserver::Request& request,
                                            const RouteQuery& query);
httpserver::Response SignDocumentPADESESARoute(const FlowEnv& env,
                                               const httpserver::Request& request,
                                               const RouteQuery& query);
httpserver::Response SignDocumentXAdESRoute(const FlowEnv& env, const httpserver::Request& request,
                                            const RouteQuery& query);

}  // namespace orvane::restapi
