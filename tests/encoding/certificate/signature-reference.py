"""Self-signed certificates and signatures made by python3-cryptography, for the signature check.

Writes into the folder given: rsa.der, ec256.der, ec384.der (certificates), digest.bin (SHA-256
of a fixed text), and the signatures pkcs1.sig (over the DigestInfo), pss32.sig (salt 32),
ec256.sig and ec384.sig (raw r||s), ec256-der.sig (the same signature as DER), other.sig (PKCS#1
by another RSA key)."""

import datetime
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa, utils
from cryptography.x509.oid import NameOID

folder = sys.argv[1]


def write(name, data):
    with open(os.path.join(folder, name), "wb") as handle:
        handle.write(data)


def certificate(key, name):
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime(2024, 1, 1)
    built = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
             .public_key(key.public_key()).serial_number(7)
             .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=3650))
             .sign(key, hashes.SHA256()))
    return built.public_bytes(serialization.Encoding.DER)


digest = hashes.Hash(hashes.SHA256())
digest.update(b"Denetlenen imza verisi\n")
digest = digest.finalize()
write("digest.bin", digest)
prehashed = utils.Prehashed(hashes.SHA256())

rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
write("rsa.der", certificate(rsa_key, "RSA"))
write("pkcs1.sig", rsa_key.sign(digest, padding.PKCS1v15(), prehashed))
write("pss32.sig", rsa_key.sign(digest, padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32), prehashed))
other = rsa.generate_private_key(public_exponent=65537, key_size=2048)
write("other.sig", other.sign(digest, padding.PKCS1v15(), prehashed))

for curve, name in ((ec.SECP256R1(), "ec256"), (ec.SECP384R1(), "ec384")):
    key = ec.generate_private_key(curve)
    write(name + ".der", certificate(key, name))
    der = key.sign(digest, ec.ECDSA(prehashed))
    r, s = utils.decode_dss_signature(der)
    size = (curve.key_size + 7) // 8
    write(name + ".sig", r.to_bytes(size, "big") + s.to_bytes(size, "big"))
    if name == "ec256":
        write("ec256-der.sig", der)
