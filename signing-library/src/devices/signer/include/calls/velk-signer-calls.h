#pragma once

// What a signature format knows of the device that signs: the key named by a request, a session
// that holds that device's signature cycle, the certificate of a serial number and the signature
// of some bytes. Which device it is (an AKIS card, a PKCS#11 module in this process or in its
// own host process) stays behind this seam (velk-signer.h).

#include <cstdint>
#include <memory>
#include <string>

#include <QByteArray>
#include <QString>

#include <openssl/crypto.h>

#include "velk-certificate.h"
#include "velk-signature.h"

namespace velk::kxsigner::signer {

// The key a request names: the library of the smart-card configuration, its module's path, the
// PIN and the slot. The PIN's bytes are cleared when it goes.
struct SigningKey {
    std::string library;
    QString driverPath;
    std::string pin;
    int32_t slotId = 0;

    ~SigningKey()
    {
        if (!pin.empty())
            OPENSSL_cleanse(&pin[0], pin.size());
    }
};

// One signature's cycle on a device, opened by a signer's `open`: it ends (session, login,
// module) when the last holder lets it go. Each signer passes its calls only the sessions it
// opened.
class SignerSession {
public:
    virtual ~SignerSession() = default;
};

// The three steps of one signature. `open` puts the device's code into *result (0 when
// ready); a failure there shows at the certificate lookup, which then throws (516, or 31 for a
// module refused after repeated crashes). Failures of the last two are thrown as an int
// (a response code) or an unsigned long (a PKCS#11 or card code).
struct SignerCalls {
    std::shared_ptr<SignerSession> (*open)(const SigningKey &key, int *result);
    velk::x509::Certificate (*certificateWithSerialNumber)(SignerSession *session, const std::string &serialNumber);
    int (*signDigest)(SignerSession *session, velk::kxsigner::Signature *signature);
};

// The signer of the devices: "akisp11" on an AKIS card, every other library on its PKCS#11
// module.
const SignerCalls &deviceSigner();

// The signer a task chose, or the devices' when it chose none.
inline const SignerCalls &chosenSigner(const SignerCalls *chosen)
{
    return chosen ? *chosen : deviceSigner();
}

// SEQUENCE { SEQUENCE { OID 2.16.840.1.101.3.4.2.1, NULL }, OCTET STRING digest } as bytes:
// what an RSA key signs for a SHA-256 digest.
QByteArray sha256DigestInfo(const QByteArray &digest);

} // namespace velk::kxsigner::signer
