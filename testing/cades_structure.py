#!/usr/bin/python3
"""Independent structure check of a long-term CAdES signature (DER file).

Checks, with asn1crypto and a raw DER walk of our own (not the engine's code):
  * every certificate reference hash against the hash of the matching certificate value;
  * every revocation reference hash (CRL, OCSP) against the matching revocation value;
  * with --archive: the archive-time-stamp-v2 imprint, recomputed over the SignedData and
    SignerInfo elements as stored, with the unsigned attributes as they stood before the
    archive attribute was added (ETSI TS 101 733 6.4.1);
  * with --ref-hash NAME: every OtherHash of the references uses that algorithm.

Usage: cades_structure.py SIG [--archive] [--ref-hash sha256|sha384] [--chain N]
  --chain N: the first N certificate values are the issuer chain (the rest come from the OCSP
  responses); chain certificates of a timestamp authority are not referenced.
Prints one line per problem and exits 1 when there is any; prints "OK ..." otherwise.
"""

import hashlib
import sys

from asn1crypto import cms, core, crl, ocsp, tsp, x509

OID_CERT_REFS = "1.2.840.113549.1.9.16.2.21"
OID_REV_REFS = "1.2.840.113549.1.9.16.2.22"
OID_CERT_VALUES = "1.2.840.113549.1.9.16.2.23"
OID_REV_VALUES = "1.2.840.113549.1.9.16.2.24"
OID_ARCHIVE_V2 = "1.2.840.113549.1.9.16.2.48"

HASH_OIDS = {
    "1.3.14.3.2.26": "sha1",
    "2.16.840.1.101.3.4.2.1": "sha256",
    "2.16.840.1.101.3.4.2.2": "sha384",
    "2.16.840.1.101.3.4.2.3": "sha512",
}

problems = []


def problem(text):
    problems.append(text)
    print("FAIL: " + text)


# --- A raw DER walk: (tag byte, header length, total length) of each element. ---


def element(data, offset):
    tag = data[offset]
    if tag & 0x1F == 0x1F:
        raise ValueError("high tag numbers are not expected here")
    first = data[offset + 1]
    if first < 0x80:
        return tag, 2, 2 + first
    n = first & 0x7F
    if n == 0:
        raise ValueError("indefinite length in DER")
    length = int.from_bytes(data[offset + 2:offset + 2 + n], "big")
    return tag, 2 + n, 2 + n + length


def children(data):
    """The raw child elements of the constructed element data (its header included)."""
    _, header, total = element(data, 0)
    if total != len(data):
        raise ValueError("element length %d != data length %d" % (total, len(data)))
    out = []
    offset = header
    while offset < total:
        _, _, size = element(data, offset)
        out.append(data[offset:offset + size])
        offset += size
    if offset != total:
        raise ValueError("children overrun their parent")
    return out


def encode_length(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def der_set_order(encodings):
    # X.690 11.6: SET OF components in ascending order of their encodings, the shorter padded
    # with zero octets at the end.
    width = max((len(e) for e in encodings), default=0)
    return sorted(encodings, key=lambda e: e + b"\x00" * (width - len(e)))


# --- The reference and value structures (RFC 5126 section 6.2 and 6.3). ---


class OtherHashAlgAndValue(core.Sequence):
    _fields = [("hash_algorithm", cms.DigestAlgorithm), ("hash_value", core.OctetString)]


class OtherHash(core.Choice):
    _alternatives = [("sha1_hash", core.OctetString), ("other_hash", OtherHashAlgAndValue)]


class OtherCertID(core.Sequence):
    _fields = [("other_cert_hash", OtherHash), ("issuer_serial", cms.IssuerSerial, {"optional": True})]


class CompleteCertificateRefs(core.SequenceOf):
    _child_spec = OtherCertID


class CrlIdentifier(core.Sequence):
    _fields = [
        ("crlissuer", x509.Name),
        ("crl_issued_time", core.UTCTime),
        ("crl_number", core.Integer, {"optional": True}),
    ]


class CrlValidatedID(core.Sequence):
    _fields = [("crl_hash", OtherHash), ("crl_identifier", CrlIdentifier, {"optional": True})]


class CrlValidatedIDs(core.SequenceOf):
    _child_spec = CrlValidatedID


class CrlListID(core.Sequence):
    _fields = [("crls", CrlValidatedIDs)]


class OcspIdentifier(core.Sequence):
    _fields = [("ocsp_responder_id", ocsp.ResponderId), ("produced_at", core.GeneralizedTime)]


class OcspResponsesID(core.Sequence):
    _fields = [("ocsp_identifier", OcspIdentifier), ("ocsp_rep_hash", OtherHash, {"optional": True})]


class OcspResponsesIDs(core.SequenceOf):
    _child_spec = OcspResponsesID


class OcspListID(core.Sequence):
    _fields = [("ocsp_responses", OcspResponsesIDs)]


class CrlOcspRef(core.Sequence):
    _fields = [
        ("crlids", CrlListID, {"explicit": 0, "optional": True}),
        ("ocspids", OcspListID, {"explicit": 1, "optional": True}),
        ("otherrev", core.Any, {"explicit": 2, "optional": True}),
    ]


class CompleteRevocationRefs(core.SequenceOf):
    _child_spec = CrlOcspRef


class CertificateValues(core.SequenceOf):
    _child_spec = core.Any


class AnyList(core.SequenceOf):
    _child_spec = core.Any


class RevocationValues(core.Sequence):
    _fields = [
        ("crl_vals", AnyList, {"explicit": 0, "optional": True}),
        ("ocsp_vals", AnyList, {"explicit": 1, "optional": True}),
        ("other", core.Any, {"explicit": 2, "optional": True}),
    ]


def present(value):
    return not isinstance(value, core.Void)


def hash_of(other_hash, what, expected_alg):
    """(algorithm name, hash bytes) of an OtherHash, checking the algorithm when asked."""
    if other_hash.name == "sha1_hash":
        alg, value = "sha1", other_hash.chosen.native
    else:
        oid = other_hash.chosen["hash_algorithm"]["algorithm"].dotted
        alg, value = HASH_OIDS.get(oid, oid), other_hash.chosen["hash_value"].native
    if expected_alg is not None:
        if alg != expected_alg:
            problem("%s: hash algorithm %s, want %s" % (what, alg, expected_alg))
        want = hashlib.new(expected_alg).digest_size
        if len(value) != want:
            problem("%s: hash of %d bytes, want %d" % (what, len(value), want))
    return alg, value


def digest(alg, data):
    if alg not in hashlib.algorithms_available:
        problem("unknown hash algorithm " + alg)
        return b""
    return hashlib.new(alg, data).digest()


def common_name(cert_der):
    try:
        return x509.Certificate.load(cert_der).subject.native.get("common_name", "")
    except ValueError:
        return ""


def is_tsa(cert_der):
    name = common_name(cert_der)
    return "Time Stamp" in name or "Zaman Damgasi" in name


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    path = argv[1]
    archive = "--archive" in argv
    ref_hash = argv[argv.index("--ref-hash") + 1] if "--ref-hash" in argv else None
    chain_len = int(argv[argv.index("--chain") + 1]) if "--chain" in argv else None
    data = open(path, "rb").read()

    # ContentInfo { contentType, [0] EXPLICIT SignedData }
    ci = children(data)
    signed_data_raw = children(ci[1])[0]
    sd_parts = children(signed_data_raw)
    # SignedData: version, digestAlgorithms, encapContentInfo, [0] certs?, [1] crls?, signerInfos
    encap = sd_parts[2]
    certs_raw = next((p for p in sd_parts[3:] if p[0] == 0xA0), None)
    crls_raw = next((p for p in sd_parts[3:] if p[0] == 0xA1), None)
    signer_infos = children(sd_parts[-1])
    if not signer_infos:
        problem("no SignerInfo")
        return 1
    si_parts = children(signer_infos[0])
    # SignerInfo: version, sid, digestAlgorithm, [0] signedAttrs, signatureAlgorithm,
    # signature, [1] unsignedAttrs
    if len(si_parts) != 7 or si_parts[3][0] != 0xA0 or si_parts[6][0] != 0xA1:
        problem("SignerInfo has %d elements, not the 7 of a signed and unsigned one" % len(si_parts))
        return 1
    unsigned_raw = children(si_parts[6])
    attrs = {}
    for raw in unsigned_raw:
        attr = cms.CMSAttribute.load(raw)
        attrs.setdefault(attr["type"].dotted, []).append((raw, attr))
    for oid in (OID_CERT_REFS, OID_REV_REFS, OID_CERT_VALUES, OID_REV_VALUES):
        if oid not in attrs:
            problem("unsigned attribute %s missing" % oid)
    if problems:
        return 1

    def value_of(oid):
        return children(children(attrs[oid][0][0])[1])[0]

    cert_refs = CompleteCertificateRefs.load(value_of(OID_CERT_REFS))
    rev_refs = CompleteRevocationRefs.load(value_of(OID_REV_REFS))
    cert_values = [c.dump() for c in CertificateValues.load(value_of(OID_CERT_VALUES))]
    rev_values = RevocationValues.load(value_of(OID_REV_VALUES))

    # Certificate references: the values in order, less the chain's TSA certificates.
    chain_len = len(cert_values) if chain_len is None else chain_len
    expected = [v for i, v in enumerate(cert_values) if not (i < chain_len and is_tsa(v))]
    if len(cert_refs) != len(expected):
        problem("%d certificate references for %d referenced certificate values"
                % (len(cert_refs), len(expected)))
    for i, ref in enumerate(cert_refs):
        alg, value = hash_of(ref["other_cert_hash"], "certificate reference %d" % i, ref_hash)
        if i < len(expected) and digest(alg, expected[i]) != value:
            problem("certificate reference %d: hash %s is not the %s of certificate value "
                    "'%s' (%s)" % (i, value.hex(), alg, common_name(expected[i]),
                                   digest(alg, expected[i]).hex()))
        if i < len(expected) and present(ref["issuer_serial"]):
            cert = x509.Certificate.load(expected[i])
            if ref["issuer_serial"]["serial"].native != cert.serial_number:
                problem("certificate reference %d: serial number differs" % i)

    # Revocation references, in order, against the CRL and OCSP values in order.
    crl_vals = present(rev_values["crl_vals"]) and [v.dump() for v in rev_values["crl_vals"]] or []
    ocsp_vals = present(rev_values["ocsp_vals"]) and [v.dump() for v in rev_values["ocsp_vals"]] or []
    crl_at = ocsp_at = 0
    for i, ref in enumerate(rev_refs):
        if present(ref["crlids"]):
            for k, crl_id in enumerate(ref["crlids"]["crls"]):
                what = "revocation reference %d CRL %d" % (i, k)
                alg, value = hash_of(crl_id["crl_hash"], what, ref_hash)
                if crl_at >= len(crl_vals):
                    problem(what + ": no matching CRL value")
                elif digest(alg, crl_vals[crl_at]) != value:
                    problem("%s: hash %s is not the %s of CRL value %d (%s)"
                            % (what, value.hex(), alg, crl_at, digest(alg, crl_vals[crl_at]).hex()))
                crl_at += 1
        if present(ref["ocspids"]):
            for k, ocsp_id in enumerate(ref["ocspids"]["ocsp_responses"]):
                what = "revocation reference %d OCSP %d" % (i, k)
                if not present(ocsp_id["ocsp_rep_hash"]):
                    problem(what + ": no ocspRepHash")
                    ocsp_at += 1
                    continue
                alg, value = hash_of(ocsp_id["ocsp_rep_hash"], what, ref_hash)
                if ocsp_at >= len(ocsp_vals):
                    problem(what + ": no matching OCSP value")
                else:
                    basic = ocsp_vals[ocsp_at]  # BasicOCSPResponse, as embedded
                    if digest(alg, basic) != value:
                        problem("%s: hash %s is not the %s of the embedded BasicOCSPResponse %d "
                                "(%s)" % (what, value.hex(), alg, ocsp_at,
                                          digest(alg, basic).hex()))
                    ocsp.BasicOCSPResponse.load(basic).native  # decodes as one
                ocsp_at += 1
    if crl_at != len(crl_vals):
        problem("%d CRL references for %d CRL values" % (crl_at, len(crl_vals)))
    if ocsp_at != len(ocsp_vals):
        problem("%d OCSP references for %d OCSP values" % (ocsp_at, len(ocsp_vals)))
    for value in crl_vals:
        crl.CertificateList.load(value).native  # each CRL value decodes

    if archive:
        if OID_ARCHIVE_V2 not in attrs:
            problem("archive timestamp attribute missing")
            return 1
        before = [raw for raw in unsigned_raw if cms.CMSAttribute.load(raw)["type"].dotted != OID_ARCHIVE_V2]
        body = b"".join(der_set_order(before))
        unsigned_before = b"\xa1" + encode_length(len(body)) + body
        parts = [encap]
        if certs_raw is not None:
            parts.append(certs_raw)
        if crls_raw is not None:
            parts.append(crls_raw)
        parts += si_parts[0:6]
        parts.append(unsigned_before)
        token = cms.ContentInfo.load(value_of(OID_ARCHIVE_V2))
        tst = token["content"]["encap_content_info"]["content"].parsed
        imprint = tst["message_imprint"]
        alg = HASH_OIDS.get(imprint["hash_algorithm"]["algorithm"].dotted, "?")
        want = digest(alg, b"".join(parts))
        got = imprint["hashed_message"].native
        if want != got:
            problem("archive timestamp imprint %s is not the %s %s recomputed over %d elements "
                    "(%s bytes)" % (got.hex(), alg, want.hex(), len(parts),
                                    "+".join(str(len(p)) for p in parts)))
        else:
            print("archive imprint %s %s over %d elements" % (alg, got.hex(), len(parts)))

    if problems:
        return 1
    print("OK: %d certificate refs, %d certificate values, %d revocation refs, %d CRL values, "
          "%d OCSP values" % (len(cert_refs), len(cert_values), len(rev_refs), len(crl_vals),
                              len(ocsp_vals)))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except (ValueError, KeyError, IndexError, TypeError) as e:
        print("FAIL: cannot decode the signature: %r" % (e,))
        sys.exit(1)
