#pragma once
// The certificate routes of the local signing service: which national identity numbers the
// inserted cards carry (/ravix/signer/GetCertificates) and the choice of the user's default
// certificate by such a number (/ravix/signer/SetCertificateByTC).
//
// Each request runs a fresh card scan (cards::ScanAllCards, the token
// layer's): no PIN is read and no session logged in; nothing is cached between
// requests. Replies are JSON objects with their keys in sorted order, "<", ">" and "&"
// escaped, and a line feed after them, Content-Type "application/json"; another method than
// GET gets 405 "Method not allowed" (reply.h).
//
// A card counts when its certificates were read and are not none; a certificate counts when
// it carries a national identity number (TCKimlikNo).
//
// Thread-safety: any number of requests may run at once; the only thing they share is
// config.json, which SetCertificateByTC changes through config::UpdateConfig (its one key, on
// the file's record as it is then, under the settings lock the window's writers take too).
#include "internal/httpserver/http.h"
#include "internal/pkcs11/options.h"

namespace orvane::restapi {

// 200 {"count","has_default","success":true,"tckns"}: the number of the selected certificate
// (config.json's selected_certificate, when one on the cards has that serial) first, then the
// number of every other counting certificate in scan and token order, repeats kept.
// 500 {"error","success":false,"tckns":[]} when the scan fails (its text, translated).
httpserver::Response handleGetCertificates(const httpserver::Request& request,
                                           const pkcs11::Options& tokens);
// Query key tc. The first counting certificate with that number, on the first counting card
// that has one, becomes selected_certificate (its serial) and config.json is saved:
// 200 {"message","serial","subject","success":true,"tc"}. 400 without tc (nothing scanned or
// logged), 400 when that certificate is outside its validity (settings unchanged), 404 when
// none has the number, 500 when the scan or the save fails; each {"error","success":false}.
httpserver::Response handleSetCertificateByTC(const httpserver::Request& request,
                                              const pkcs11::Options& tokens);

}  // namespace orvane::restapi
