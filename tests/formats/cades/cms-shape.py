#!/usr/bin/python3
"""Describes a DER CMS ContentInfo as JSON, read with asn1crypto (not with the library)."""
import hashlib
import json
import sys

from asn1crypto import algos, cms, core
from asn1crypto import tsp  # noqa: F401  (registers the signing-certificate-v2 attribute)


class SigPolicyQualifierInfo(core.Sequence):
    _fields = [("sig_policy_qualifier_id", core.ObjectIdentifier), ("sig_qualifier", core.Any)]


class SigPolicyQualifiers(core.SequenceOf):
    _child_spec = SigPolicyQualifierInfo


class OtherHashAlgAndValue(core.Sequence):
    _fields = [("hash_algorithm", algos.DigestAlgorithm), ("hash_value", core.OctetString)]


class SignaturePolicyId(core.Sequence):
    _fields = [("sig_policy_id", core.ObjectIdentifier), ("sig_policy_hash", OtherHashAlgAndValue),
               ("sig_policy_qualifiers", SigPolicyQualifiers, {"optional": True})]


def tlvs(data):
    """Splits concatenated DER elements into their complete encodings."""
    out, i = [], 0
    while i < len(data):
        start = i
        i += 1
        length = data[i]
        i += 1
        if length & 0x80:
            count = length & 0x7F
            length = int.from_bytes(data[i:i + count], "big")
            i += count
        i += length
        out.append(data[start:i])
    return out


def algorithm(identifier):
    return {"oid": identifier["algorithm"].dotted,
            "parameters": identifier["parameters"].dump().hex() if identifier["parameters"].native is not None
            or isinstance(identifier["parameters"], core.Null) else None,
            "der": identifier.dump().hex()}


def main():
    der = open(sys.argv[1], "rb").read()
    info = cms.ContentInfo.load(der, strict=True)
    signed = info["content"]
    encap = signed["encap_content_info"]
    signer = signed["signer_infos"][0]
    certificates = signed["certificates"]
    cert = certificates[0].chosen
    attributes = signer["signed_attrs"]
    encodings = tlvs(attributes.contents)

    result = {
        "contentType": info["content_type"].dotted,
        "version": int(signed["version"]),
        "digestAlgorithms": [algorithm(a) for a in signed["digest_algorithms"]],
        "digestAlgorithmsDer": signed["digest_algorithms"].dump().hex(),
        "encapContentType": encap["content_type"].dotted,
        "encapDer": encap.dump().hex(),
        "eContent": encap["content"].native.hex() if encap["content"].native is not None else None,
        "certificateCount": len(certificates),
        "certificateSha256": hashlib.sha256(cert.dump()).hexdigest(),
        "crls": signed["crls"].native is not None,
        "signerCount": len(signed["signer_infos"]),
        "signerVersion": int(signer["version"]),
        "sidIssuer": signer["sid"].chosen["issuer"].dump().hex(),
        "sidSerial": str(signer["sid"].chosen["serial_number"].native),
        "certificateIssuer": cert["tbs_certificate"]["issuer"].dump().hex(),
        "certificateSerial": str(cert["tbs_certificate"]["serial_number"].native),
        "digestAlgorithm": algorithm(signer["digest_algorithm"]),
        "signatureAlgorithm": algorithm(signer["signature_algorithm"]),
        "signature": signer["signature"].native.hex(),
        "unsignedAttributes": signer["unsigned_attrs"].native is not None,
        "signedAttributesDer": attributes.dump().hex(),
        "attributeTypes": [a["type"].dotted for a in attributes],
        "attributesInDerOrder": all(encodings[k] <= encodings[k + 1] for k in range(len(encodings) - 1)),
        "attributes": {},
    }
    for a in attributes:
        name = a["type"].dotted
        value = a["values"][0]
        entry = {"valueCount": len(a["values"]), "der": value.dump().hex()}
        if name == "1.2.840.113549.1.9.3":
            entry["value"] = value.dotted
        elif name == "1.2.840.113549.1.9.4":
            entry["value"] = value.native.hex()
        elif name == "1.2.840.113549.1.9.5":
            entry["tag"] = value.chosen.tag
            entry["value"] = value.chosen.contents.decode("ascii")
        elif name == "1.2.840.113549.1.9.16.2.47":
            cert_ids = value["certs"]
            entry["certCount"] = len(cert_ids)
            entry["certHash"] = cert_ids[0]["cert_hash"].native.hex()
            entry["hashAlgorithm"] = cert_ids[0]["hash_algorithm"]["algorithm"].dotted
            serial = cert_ids[0]["issuer_serial"]
            entry["issuerNames"] = [n.dump().hex() for n in serial["issuer"]]
            entry["serial"] = str(serial["serial_number"].native)
            entry["policies"] = value["policies"].native is not None
        elif name == "1.2.840.113549.1.9.16.2.15":
            policy = SignaturePolicyId.load(value.dump(), strict=True)
            entry["policyOid"] = policy["sig_policy_id"].dotted
            entry["hashAlgorithm"] = policy["sig_policy_hash"]["hash_algorithm"]["algorithm"].dotted
            entry["hashParameters"] = policy["sig_policy_hash"]["hash_algorithm"]["parameters"].native
            entry["hash"] = policy["sig_policy_hash"]["hash_value"].native.hex()
            entry["qualifiers"] = [[q["sig_policy_qualifier_id"].dotted, q["sig_qualifier"].dump().hex()]
                                   for q in policy["sig_policy_qualifiers"]]
        result["attributes"][name] = entry
    json.dump(result, sys.stdout, indent=1)


if __name__ == "__main__":
    main()
