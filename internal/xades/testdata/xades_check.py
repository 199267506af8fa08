#!/usr/bin/python3
"""Reads a XAdES document with libxml2 (Debian's python3-lxml) and reports what an independent
reader finds in it, as one JSON object on standard output:

  references      each ds:Reference of ds:SignedInfo with its URI, Type, digest method,
                  whether it has transforms, the DigestValue written and the base64 SHA-256 of
                  libxml2's Canonical XML 1.0 (inclusive, without comments) of the element that
                  the URI names
  canonical       whether the document after its XML declaration line is already in the form
                  that libxml2's Canonical XML 1.0 writes for the whole document
  signedInfo      libxml2's Canonical XML 1.0 of ds:SignedInfo (the bytes that are signed),
                  in base64
  ...             the methods, the signature value (base64) and its length, the issuer name
                  and serial as the parser reads them, the signing time, the data object's
                  decoded content, the children of xades:QualifyingProperties

Usage: xades_check.py DOCUMENT SIGNATURE_VALUE_OUT TOKEN_OUT
The canonical ds:SignatureValue element is written to SIGNATURE_VALUE_OUT and the decoded
EncapsulatedTimeStamp, when there is one, to TOKEN_OUT.
"""
import base64
import hashlib
import json
import sys

from lxml import etree

DS = "http://www.w3.org/2000/09/xmldsig#"
XADES = "http://uri.etsi.org/01903/v1.3.2#"


def q(ns, name):
    return "{%s}%s" % (ns, name)


def c14n(element):
    return etree.tostring(element, method="c14n", exclusive=False, with_comments=False)


def b64sha256(data):
    return base64.b64encode(hashlib.sha256(data).digest()).decode()


def main():
    path, sv_out, token_out = sys.argv[1:4]
    raw = open(path, "rb").read()
    # The parser must not resolve anything from outside.
    parser = etree.XMLParser(resolve_entities=False, no_network=True, huge_tree=True)
    doc = etree.fromstring(raw, parser).getroottree()
    root = doc.getroot()

    def by_id(value):
        found = root.xpath("//*[@Id=$v]", v=value)
        return found[0] if len(found) == 1 else None

    out = {"root": root.tag}
    signed_info = root.find(".//" + q(DS, "SignedInfo"))
    out["canonicalizationMethod"] = signed_info.find(q(DS, "CanonicalizationMethod")).get("Algorithm")
    out["signatureMethod"] = signed_info.find(q(DS, "SignatureMethod")).get("Algorithm")
    refs = []
    for ref in signed_info.findall(q(DS, "Reference")):
        uri = ref.get("URI")
        target = by_id(uri[1:]) if uri.startswith("#") else None
        refs.append({
            "id": ref.get("Id"),
            "uri": uri,
            "type": ref.get("Type"),
            "digestMethod": ref.find(q(DS, "DigestMethod")).get("Algorithm"),
            "transforms": ref.find(q(DS, "Transforms")) is not None,
            "digestValue": ref.findtext(q(DS, "DigestValue")),
            "recomputed": b64sha256(c14n(target)) if target is not None else None,
        })
    out["references"] = refs
    out["signedInfo"] = base64.b64encode(c14n(signed_info)).decode()

    declaration = b'<?xml version="1.0" encoding="UTF-8"?>\n'
    out["declaration"] = raw.startswith(declaration)
    out["canonical"] = c14n(root) == raw[len(declaration):]

    value = root.find(".//" + q(DS, "SignatureValue"))
    out["signatureValueId"] = value.get("Id")
    out["signatureValue"] = value.text
    out["signatureValueBytes"] = len(base64.b64decode(value.text))
    open(sv_out, "wb").write(c14n(value))

    out["issuerName"] = root.findtext(".//" + q(DS, "X509IssuerName"))
    out["serialNumber"] = root.findtext(".//" + q(DS, "X509SerialNumber"))
    out["signingTime"] = root.findtext(".//" + q(XADES, "SigningTime"))
    out["certificate"] = root.findtext(".//" + q(DS, "X509Certificate"))

    data_object = by_id("id-data-object")
    content = data_object.text or ""
    out["dataObjectText"] = content[:64]
    out["dataHex"] = base64.b64decode(content).hex() if len(content) <= 4096 else None
    out["dataSha256"] = hashlib.sha256(base64.b64decode(content)).hexdigest()

    qp = root.find(".//" + q(XADES, "QualifyingProperties"))
    out["qualifyingTarget"] = qp.get("Target")
    out["qualifyingChildren"] = [etree.QName(child).localname for child in qp]
    token = root.findtext(".//" + q(XADES, "EncapsulatedTimeStamp"))
    out["timestamp"] = token is not None
    if token is not None:
        open(token_out, "wb").write(base64.b64decode(token))
    print(json.dumps(out))


if __name__ == "__main__":
    main()
