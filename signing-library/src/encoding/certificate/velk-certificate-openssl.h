#pragma once

// Owners for the OpenSSL objects of the certificate reading.
#include <memory>
#include <string>

#include <QByteArray>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velk::x509::detail {

template <auto Free>
struct OpenSslDeleter {
    template <typename T>
    void operator()(T *object) const
    {
        Free(object);
    }
};

using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslDeleter<BN_free>>;
using EcGroupPtr = std::unique_ptr<EC_GROUP, OpenSslDeleter<EC_GROUP_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSslDeleter<EVP_PKEY_CTX_free>>;
using ParamBuildPtr = std::unique_ptr<OSSL_PARAM_BLD, OpenSslDeleter<OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, OpenSslDeleter<OSSL_PARAM_free>>;
using AuthorityInfoAccessPtr = std::unique_ptr<AUTHORITY_INFO_ACCESS, OpenSslDeleter<AUTHORITY_INFO_ACCESS_free>>;
using CrlDistPointsPtr = std::unique_ptr<CRL_DIST_POINTS, OpenSslDeleter<CRL_DIST_POINTS_free>>;

inline void freeOpenSslBuffer(unsigned char *buffer)
{
    OPENSSL_free(buffer);
}
using OpenSslBuffer = std::unique_ptr<unsigned char, OpenSslDeleter<freeOpenSslBuffer>>;

inline void freeOpenSslText(char *text)
{
    OPENSSL_free(text);
}
using OpenSslText = std::unique_ptr<char, OpenSslDeleter<freeOpenSslText>>;

// Parses one DER certificate; trailing bytes are ignored. Null when it does not parse.
X509Ptr parseDer(const QByteArray &der);

// Lower-case hex text of bytes.
std::string lowerHex(const unsigned char *bytes, size_t length);

// i2d of an OpenSSL object into a byte array; empty when it cannot be encoded.
template <typename T, typename Encoder>
QByteArray encodeDer(const T *object, Encoder encoder)
{
    if (!object)
        return QByteArray();
    unsigned char *buffer = nullptr;
    const int length = encoder(object, &buffer);
    OpenSslBuffer owner(buffer);
    if (length <= 0 || !buffer)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(buffer), length);
}

} // namespace velk::x509::detail
