"""Card personalities: the file trees, PINs and keys of the AKIS card, the identity card and a
blank ISO card, built from the `card` object of the control protocol."""

import os

from cryptography import x509
from cryptography.hazmat.primitives import serialization

import der
import signing
from card_os import CardOS, DF, EF, Key, Pin
from signing import ALG_ECDSA, ALG_RSA_PKCS1, ALG_RSA_PSS, SIGNATURE_FAULTS

DEFAULT_ATR = {
    "akis": "3B9F968131FE45806755454B41451221318073B3A180D9",
    "tckk": "3B9F978131FE4580655443D2210831C073F6218081055B",
    "blank": "3B8180018080",
}

PKCS15_AID = b"PKCS-15"
FIRST_CERTIFICATE_FID = 0x2F10
FIRST_PUBLIC_KEY_FID = 0x4B10
DIRECTORY_CAPACITY = 8192
CERTIFICATE_CAPACITY = 8192


class CardSpecError(ValueError):
    pass


class Credential:
    def __init__(self, entry, index):
        try:
            with open(entry["certificate"], "rb") as handle:
                data = handle.read()
            self.private_key = signing.load_private_key(entry["privateKey"])
        except (KeyError, TypeError) as error:
            raise CardSpecError("credential %d needs certificate and privateKey" % index) from error
        except (OSError, ValueError) as error:
            raise CardSpecError("credential %d: %s" % (index, error)) from error
        if b"-----BEGIN" in data:
            self.certificate = x509.load_pem_x509_certificate(data)
        else:
            self.certificate = x509.load_der_x509_certificate(data)
        self.der = self.certificate.public_bytes(serialization.Encoding.DER)
        self.key_id = signing.subject_key_id(self.private_key.public_key())
        self.is_ec = signing.is_ec(self.private_key)
        names = self.certificate.subject.get_attributes_for_oid(x509.NameOID.COMMON_NAME)
        self.label = names[0].value if names else "Certificate %d" % (index + 1)


def _pin_bytes(card, key, default):
    value = card.get(key, default)
    if not isinstance(value, str):
        raise CardSpecError("%s must be a string" % key)
    return value.encode("utf-8")


def _tries(card, key):
    value = card.get(key, 3)
    if not isinstance(value, int) or not 1 <= value <= 15:
        raise CardSpecError("%s must be 1..15" % key)
    return value


def _hex(card, key, default):
    value = card.get(key, default)
    try:
        return bytes.fromhex(value)
    except (TypeError, ValueError) as error:
        raise CardSpecError("%s must be hexadecimal" % key) from error


def _credentials(card):
    entries = card.get("credentials", [])
    if not isinstance(entries, list) or len(entries) > 32:
        raise CardSpecError("credentials must be a list of at most 32 entries")
    return [Credential(entry, i) for i, entry in enumerate(entries)]


# --- PKCS#15 directory entries -------------------------------------------------------------

def certificate_entry(credential, fid):
    serial, issuer, subject = der.tbs_parts(credential.der)
    common = der.seq(der.utf8_string(credential.label), der.bit_string(6, b"\x00"))
    attributes = der.seq(der.octet_string(credential.key_id), der.boolean(False), der.tlv(0x83, b"\x00"))
    path = der.seq(der.octet_string(fid.to_bytes(2, "big")))
    x509_attributes = der.seq(path, subject, der.tlv(0xA0, issuer), serial)
    return der.seq(common, attributes, der.tlv(0xA0, der.tlv(0x05, b"")), der.tlv(0xA1, x509_attributes))


def _key_size_element(credential):
    key = credential.private_key
    if credential.is_ec:
        return b""
    return der.integer(key.key_size)


def private_key_entry(credential, key_reference):
    common = der.seq(der.utf8_string(credential.label), der.bit_string(7, b"\x80"),  # private
                     der.octet_string(b"\x01"))                                   # authId: user PIN
    # usage: sign and nonRepudiation
    attributes = der.seq(der.octet_string(credential.key_id), der.bit_string(6, b"\x20\x40"),
                         der.integer(key_reference))
    path = der.seq(der.octet_string(bytes.fromhex("3F003D00")))
    type_attributes = der.seq(path, _key_size_element(credential))
    tag = 0xA0 if credential.is_ec else 0x30   # privateECKey [0] / privateRSAKey
    return der.tlv(tag, common + attributes + der.tlv(0xA1, type_attributes))


def public_key_value(credential):
    public_key = credential.private_key.public_key()
    if credential.is_ec:
        return public_key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return public_key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.PKCS1)


def public_key_entry(credential, key_reference, fid):
    # the key itself lies in an EF of its own, which keeps the directory short
    common = der.seq(der.utf8_string(credential.label), der.bit_string(6, b"\x00"))
    attributes = der.seq(der.octet_string(credential.key_id), der.bit_string(1, b"\x02"),  # verify
                         der.integer(key_reference))
    path = der.seq(der.octet_string(fid.to_bytes(2, "big")))
    type_attributes = der.seq(path, _key_size_element(credential))
    tag = 0xA0 if credential.is_ec else 0x30   # publicECKey [0] / publicRSAKey
    return der.tlv(tag, common + attributes + der.tlv(0xA1, type_attributes))


def object_directory():
    def path_entry(tag, fid):
        return der.tlv(tag, der.seq(der.octet_string(bytes.fromhex("3F003D00") + fid.to_bytes(2, "big"))))
    return path_entry(0xA0, 0x2F01) + path_entry(0xA1, 0x2F02) + path_entry(0xA4, 0x2F04)


def token_info(serial, label):
    return der.seq(der.integer(0), der.octet_string(serial), der.utf8_string("Tolvane Card Simulator"),
                   der.tlv(0x80, label.encode("utf-8")), der.bit_string(0, b"\x00"))


# --- personalities -------------------------------------------------------------------------

def build_akis(card):
    state = card.get("personalisation", "certificate-present")
    if state not in ("certificate-present", "key-pair-no-certificate"):
        raise CardSpecError("unknown personalisation %r" % state)
    credentials = _credentials(card)
    serial = _hex(card, "cardSerial", "4B53A0010203040506070809")

    mf = DF(0x3F00)
    app = mf.add(DF(0x3D00, PKCS15_AID))
    mf.add(EF(0x2F00, der.tlv(0x61, der.tlv(0x4F, PKCS15_AID) + der.tlv(0x50, b"AKIS")
                              + der.tlv(0x51, bytes.fromhex("3F003D00")))))
    user = app.add_pin(0x81, Pin("pin", _pin_bytes(card, "pin", "1234"), _tries(card, "pinTries")))
    officer = app.add_pin(0x82, Pin("soPin", _pin_bytes(card, "soPin", "12345678"), _tries(card, "soPinTries")))

    private_entries = b""
    public_entries = b""
    certificate_entries = b""
    used = set()
    for i, credential in enumerate(credentials):
        reference = 0x80 | (i + 1)
        algorithms = {ALG_ECDSA} if credential.is_ec else {ALG_RSA_PKCS1}
        app.keys[reference] = Key(credential.private_key, algorithms, user)
        private_entries += private_key_entry(credential, i + 1)
        public_entries += public_key_entry(credential, i + 1, FIRST_PUBLIC_KEY_FID + i)
        app.add(EF(FIRST_PUBLIC_KEY_FID + i, public_key_value(credential)))
        if state == "certificate-present":
            fid = FIRST_CERTIFICATE_FID + i
            used.add(fid)
            certificate_entries += certificate_entry(credential, fid)
            app.add(EF(fid, credential.der, write_pin=user, writable=True, growable=True,
                       capacity=CERTIFICATE_CAPACITY))

    app.add(EF(0x5031, object_directory()))
    app.add(EF(0x5032, token_info(serial, "AKIS")))
    app.add(EF(0x2F01, private_entries))
    app.add(EF(0x2F02, public_entries))
    app.add(EF(0x2F04, certificate_entries, write_pin=user, writable=True, growable=True,
               capacity=DIRECTORY_CAPACITY))
    if 0x2F11 not in used:
        # where a newly issued certificate goes
        app.add(EF(0x2F11, b"", write_pin=user, writable=True, growable=True, capacity=CERTIFICATE_CAPACITY))
    return mf, {"user_pin": user, "so_pin": officer, "card_serial": serial, "mse_restore": bool(card.get("mseRestore"))}


def build_tckk(card):
    credentials = _credentials(card)
    mf = DF(0x3F00)
    user = mf.add_pin(0x01, Pin("pin", _pin_bytes(card, "pin", "1234"), _tries(card, "pinTries")))
    officer = mf.add_pin(0x02, Pin("soPin", _pin_bytes(card, "soPin", "12345678"), _tries(card, "soPinTries")))
    identity = mf.add(DF(0x3D00))
    signature_app = mf.add(DF(0x3D01))
    mf.add(DF(0x3D10))
    # the e-signature application answers to its own PIN reference; it is the holder PIN
    signature_app.add_pin(0x81, user, own=False)
    if credentials:
        credential = credentials[0]
        if credential.is_ec:
            raise CardSpecError("the identity card holds an RSA key")
        key = Key(credential.private_key, {ALG_RSA_PKCS1, ALG_RSA_PSS}, user)
        for df in (identity, signature_app):
            df.keys[0x81] = key
            # without an MSE the card signs PKCS#1 v1.5 with its key
            df.default_environment = (key, ALG_RSA_PKCS1)
            df.add(EF(0x2F10, credential.der))
    return mf, {"user_pin": user, "so_pin": officer, "pso_chunk": 128}


def build_blank(card):
    return DF(0x3F00), {}


BUILDERS = {"akis": build_akis, "tckk": build_tckk, "blank": build_blank}


def build_card(card):
    if not isinstance(card, dict):
        raise CardSpecError("card must be an object")
    personality = card.get("personality", "akis")
    builder = BUILDERS.get(personality)
    if builder is None:
        raise CardSpecError("unknown personality %r" % personality)
    atr = _hex(card, "atr", DEFAULT_ATR[personality])
    if not 2 <= len(atr) <= 33:
        raise CardSpecError("an ATR has 2 to 33 bytes")
    mf, options = builder(card)
    if "signatureFailure" in card:
        value = _hex(card, "signatureFailure", "")
        if len(value) != 2:
            raise CardSpecError("signatureFailure is a status word of 4 hexadecimal digits")
        options["signature_failure"] = int.from_bytes(value, "big")
    if "signatureFault" in card:
        if card["signatureFault"] not in SIGNATURE_FAULTS:
            raise CardSpecError("signatureFault is one of " + ", ".join(SIGNATURE_FAULTS))
        options["signature_fault"] = card["signatureFault"]
    if "signatureDelayMs" in card:
        delay = card["signatureDelayMs"]
        if not isinstance(delay, int) or not 0 <= delay <= 60000:
            raise CardSpecError("signatureDelayMs must be 0..60000")
        options["signature_delay"] = delay / 1000.0
    if "signatureHold" in card:
        hold = card["signatureHold"]
        if not isinstance(hold, str) or not os.path.isabs(hold):
            raise CardSpecError("signatureHold must be an absolute path")
        options["signature_hold"] = hold
    if "psoChunk" in card:
        chunk = card["psoChunk"]
        if chunk is not None and (not isinstance(chunk, int) or not 0 <= chunk <= 256):
            raise CardSpecError("psoChunk must be 0..256 or null")
        options["pso_chunk"] = chunk
    user = options.get("user_pin")
    if user is not None:
        options["pin_pad_input"] = _pin_bytes(card, "pinPadInput", user.value.decode("utf-8"))
    return CardOS(personality, atr, mf, options)
