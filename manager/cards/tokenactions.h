#pragma once

// The certificate wizard's token operations, each on a thread of its own: the wizard fills a
// PKCS#11 context (library, module path, slot, PIN), creates one worker, connects its single
// result signal and starts it. The context stays the caller's and must live until the result
// has arrived. Result 0 is success; any other value is the PKCS#11 return value or the library's
// response code, also when the library threw it.

#include <QByteArray>
#include <QString>
#include <QThread>

#include <atomic>
#include <string>

#include "velk-pkcs11.h"

// A token operation on its own thread, working on the caller's context.
class TokenAction : public QThread {
    Q_OBJECT
protected:
    TokenAction(velk::kxsigner::pkcs11::SignerContext *context, QObject *parent)
        : QThread(parent), context(context)
    {
    }

    velk::kxsigner::pkcs11::SignerContext *context;
};

class Action_VerifyPIN : public TokenAction {
    Q_OBJECT
public:
    explicit Action_VerifyPIN(velk::kxsigner::pkcs11::SignerContext *context, QObject *parent = nullptr);

signals:
    void finished(int result);

protected:
    void run() override;
};

class Action_GenerateRsaKeys : public TokenAction {
    Q_OBJECT
public:
    Action_GenerateRsaKeys(velk::kxsigner::pkcs11::SignerContext *context, const QByteArray &ckaId,
                           const QString &label, QObject *parent = nullptr);

signals:
    void finished(int result, QByteArray modulus, QByteArray exponent);

protected:
    void run() override;

private:
    QByteArray ckaId;
    QString label;
};

// Reports the store's own result; the object listing that follows is for the log only.
class Action_StoreCertificate : public TokenAction {
    Q_OBJECT
public:
    Action_StoreCertificate(velk::kxsigner::pkcs11::SignerContext *context, const QByteArray &ckaId,
                            const QString &label, const QByteArray &certificate, QObject *parent = nullptr);

signals:
    void finished(int result);

protected:
    void run() override;

private:
    QByteArray ckaId;
    QString label;
    QByteArray certificate;
};

// Reports the deletion's own result; the object listing that follows is for the log only.
class Action_DeleteCertificateObjects : public TokenAction {
    Q_OBJECT
public:
    // Every object sharing the certificate's CKA_ID.
    Action_DeleteCertificateObjects(velk::kxsigner::pkcs11::SignerContext *context, const QString &serialNumber,
                                    QObject *parent = nullptr);
    // The certificate a renewal replaced: with its keys when they have a CKA_ID of their own,
    // the certificate alone when the new key pair shares that CKA_ID (an empty one counts as
    // shared: the new pair is never touched).
    Action_DeleteCertificateObjects(velk::kxsigner::pkcs11::SignerContext *context, const QString &serialNumber,
                                    const QByteArray &newKeyPairCkaId, QObject *parent = nullptr);

    // Once finished: whether the certificate went alone, its CKA_ID's keys being the new pair's.
    bool keptKeyPair() const { return keyPairKept; }

signals:
    void finished(int result);

protected:
    void run() override;

private:
    // Whether the certificate's CKA_ID on the token is the new pair's; its CKA_ID is read
    // without a login.
    bool sharesTheNewKeyPair(const std::string &serial);

    QString serialNumber;
    bool replacedByRenewal = false;
    QByteArray newKeyPairCkaId;
    std::atomic<bool> keyPairKept{false};
};

// The card's user PIN changed over PC/SC; both PINs are wiped when the worker goes. Reports the
// card's result (27: the current PIN refused).
class Action_ChangePin : public QThread {
    Q_OBJECT
public:
    Action_ChangePin(int slot, const QString &currentPin, const QString &newPin, QObject *parent = nullptr);
    ~Action_ChangePin() override;

signals:
    void finished(unsigned long result);

protected:
    void run() override;

private:
    int slot;
    std::string currentPin;
    std::string newPin;
};
