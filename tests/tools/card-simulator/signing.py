"""The card's private-key operations, on keys held by OpenSSL through python3-cryptography."""

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa, utils

ALG_RSA_PSS = 0x91
ALG_RSA_PKCS1 = 0x92
ALG_ECDSA = 0x9B

_HASH_BY_LENGTH = {20: hashes.SHA1, 28: hashes.SHA224, 32: hashes.SHA256,
                   48: hashes.SHA384, 64: hashes.SHA512}

# DigestInfo prefixes (RFC 8017, 9.2 note 1), used when a PSS request brings one
_DIGEST_INFO = {
    bytes.fromhex("3021300906052b0e03021a05000414"): hashes.SHA1,
    bytes.fromhex("302d300d06096086480165030402040500041c"): hashes.SHA224,
    bytes.fromhex("3031300d060960864801650304020105000420"): hashes.SHA256,
    bytes.fromhex("3041300d060960864801650304020205000430"): hashes.SHA384,
    bytes.fromhex("3051300d060960864801650304020305000440"): hashes.SHA512,
}


class BadInput(Exception):
    """The data cannot be signed with the chosen mechanism."""


def load_private_key(path):
    with open(path, "rb") as handle:
        data = handle.read()
    if b"-----BEGIN" in data:
        return serialization.load_pem_private_key(data, password=None)
    return serialization.load_der_private_key(data, password=None)


def is_ec(key):
    return isinstance(key, ec.EllipticCurvePrivateKey)


def _digest(data, allow_digest_info):
    if allow_digest_info:
        for prefix, algorithm in _DIGEST_INFO.items():
            if data.startswith(prefix) and len(data) == len(prefix) + algorithm.digest_size:
                return algorithm(), data[len(prefix):]
    algorithm = _HASH_BY_LENGTH.get(len(data))
    if algorithm is None:
        raise BadInput("not a digest")
    return algorithm(), data


def _rsa_pkcs1(key, data):
    """EMSA-PKCS1-v1_5 over the bytes as given (the caller brings the DigestInfo), then RSASP1."""
    numbers = key.private_numbers()
    n = numbers.public_numbers.n
    k = (n.bit_length() + 7) // 8
    if len(data) > k - 11:
        raise BadInput("data too long for the modulus")
    encoded = b"\x00\x01" + b"\xff" * (k - 3 - len(data)) + b"\x00" + data
    m = int.from_bytes(encoded, "big")
    # CRT with the key's own parameters
    s1 = pow(m % numbers.p, numbers.dmp1, numbers.p)
    s2 = pow(m % numbers.q, numbers.dmq1, numbers.q)
    h = (numbers.iqmp * (s1 - s2)) % numbers.p
    s = s2 + h * numbers.q
    signature = s.to_bytes(k, "big")
    # keep a faulty CRT result from leaving the card
    if pow(s, numbers.public_numbers.e, n) != m:
        raise RuntimeError("RSA self-check failed")
    return signature


def sign(key, algorithm, data):
    data = bytes(data)
    if algorithm == ALG_RSA_PKCS1:
        if not isinstance(key, rsa.RSAPrivateKey):
            raise BadInput("not an RSA key")
        return _rsa_pkcs1(key, data)
    if algorithm == ALG_RSA_PSS:
        if not isinstance(key, rsa.RSAPrivateKey):
            raise BadInput("not an RSA key")
        hash_algorithm, digest = _digest(data, allow_digest_info=True)
        return key.sign(digest, padding.PSS(mgf=padding.MGF1(hash_algorithm),
                                            salt_length=hash_algorithm.digest_size),
                        utils.Prehashed(hash_algorithm))
    if algorithm == ALG_ECDSA:
        if not is_ec(key):
            raise BadInput("not an EC key")
        hash_algorithm, digest = _digest(data, allow_digest_info=False)
        der = key.sign(digest, ec.ECDSA(utils.Prehashed(hash_algorithm)))
        r, s = utils.decode_dss_signature(der)
        size = (key.curve.key_size + 7) // 8
        return r.to_bytes(size, "big") + s.to_bytes(size, "big")
    raise BadInput("unknown mechanism")


# What a faulty card returns in place of its signature.
SIGNATURE_FAULTS = ("flip", "longer", "shorter")


def faulty(signature, fault):
    """The signature as the fault leaves it: every byte XOR 0x5a, 64 bytes more, or one less."""
    if fault == "flip":
        return bytes(b ^ 0x5A for b in signature)
    if fault == "longer":
        return signature + bytes(64)
    if fault == "shorter":
        return signature[:-1]
    return signature


def subject_key_id(public_key):
    """SHA-1 of the subjectPublicKey bits, the usual PKCS#15 / CKA_ID identifier."""
    if isinstance(public_key, ec.EllipticCurvePublicKey):
        bits = public_key.public_bytes(serialization.Encoding.X962,
                                       serialization.PublicFormat.UncompressedPoint)
    else:
        bits = public_key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.PKCS1)
    digest = hashes.Hash(hashes.SHA1())
    digest.update(bits)
    return digest.finalize()
