"""Describes a DER CMS ContentInfo/SignedData as JSON, for the tests of internal/asn1.

Parsed strictly with asn1crypto (Debian's python3-asn1crypto), every field decoded, so a
structure error anywhere fails here rather than in the C++ reader under test.
"""
import json
import sys

from asn1crypto import cms


def main(path):
    with open(path, "rb") as f:
        data = f.read()
    info = cms.ContentInfo.load(data, strict=True)
    sd = info["content"]
    encap = sd["encap_content_info"]
    content = encap["content"]
    out = {
        "content_type": info["content_type"].dotted,
        "version": sd["version"].native,
        "digest_algorithms": [a["algorithm"].dotted for a in sd["digest_algorithms"]],
        "encap_content_type": encap["content_type"].dotted,
        "encap_size": len(encap.dump()),
        "detached": content.native is None,
        "content_size": 0 if content.native is None else len(content.native),
        "certificates": [c.chosen["tbs_certificate"]["subject"].native.get("common_name", "")
                         for c in (sd["certificates"] or [])],
        "crls": len(sd["crls"]) if sd["crls"].native is not None else 0,
        "signers": [],
    }
    for si in sd["signer_infos"]:
        sid = si["sid"].chosen
        signed = si["signed_attrs"]
        unsigned = si["unsigned_attrs"]
        out["signers"].append({
            "version": si["version"].native,
            "serial": format(sid["serial_number"].native, "x"),
            "digest_algorithm": si["digest_algorithm"]["algorithm"].dotted,
            "signature_algorithm": si["signature_algorithm"]["algorithm"].dotted,
            "signature_parameters": si["signature_algorithm"]["parameters"].dump().hex(),
            "signed_attrs": [a["type"].dotted for a in signed],
            "unsigned_attrs": [] if unsigned.native is None else [a["type"].dotted for a in unsigned],
            "signature_size": len(si["signature"].native),
        })
        # Decode every attribute value (signing-certificate-v2 included).
        for a in signed:
            a["values"].native
    info.native
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1])
