#include "internal/restapi/signing.h"

#include "internal/restapi/reply.h"

namespace orvane::restapi {

SigningFlows MakeSigningFlows(const ServiceEnv&) {
  FlowHandler notInThisBuild = [](const httpserver::Request&, const base::QueryValues&) {
    return Text(501, "not in this build");
  };
  SigningFlows f;
  for (FlowHandler* h :
       {&f.SignDocument, &f.SignDocumentP4, &f.BESSigner, &f.MultiDocumentSignP4,
        &f.MultiDocumentSign, &f.SignDocumentPADES, &f.SignDocumentPADESESA, &f.SignDocumentXAdES,
        &f.SignDocumentByTC, &f.SignDocumentP4ByTC, &f.SignDocumentESA}) {
    *h = notInThisBuild;
  }
  return f;
}

}  // namespace orvane::restapi
