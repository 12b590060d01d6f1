// The XAdES operations of the signing facade.

#include "velk-xades-facade.h"

#include <memory>

#include <QElapsedTimer>

#include <easylogging++.h>

#include "velk-signer.h"
#include "velk-xades.h"

namespace velk::kxsigner {

namespace {

constexpr const char *LOG_PREFIX = "KXSigner : ";

using Builder = int (*)(xades::SignedDocument *, xades::SigningTask *);

// Owns the task for the whole call: the builder works through a borrowed raw pointer, and the task
// is freed on return and on throw alike. The builder must finish with it before returning.
int sign(Builder builder, std::unique_ptr<xades::SigningTask> task, xades::SignedDocument *output)
{
    QElapsedTimer timer;
    timer.start();
    const int code = builder(output, task.get());
    if (code != 0) {
        LOG(ERROR) << LOG_PREFIX << "Cannot perform signXadesBESEnveloped due to code " << code;
        // A failure leaves as a thrown int, so callers see either 0 or an exception. Since an int
        // does not derive from std::exception, it takes a catch (int) to stop it.
        throw code;
    }
    LOG(INFO) << LOG_PREFIX << "Completed signing in " << timer.elapsed() << " ms.";
    return 0;
}

// Gathers the settings both signing calls share. The input is kept as the pointer given, not as a
// copy of its bytes, so the array must stay alive until sign() returns.
std::unique_ptr<xades::SigningTask> makeTask(const std::string &library, const QString &driverPath,
                                             const std::string &pin, const std::string &certificateSerialNumber,
                                             int slotId, const std::string &signatureNodeXPath,
                                             const std::string &nodeToSignXPath,
                                             const std::string &signerClaimedRole, bool addSigningTime,
                                             const QDateTime &signingTime, bool addSignaturePolicy,
                                             const xades::SignatureProfile &profile, QByteArray *input,
                                             int32_t signatureType)
{
    auto task = std::make_unique<xades::SigningTask>();
    task->libraryName = library;
    task->signer = &velk::kxsigner::signer::deviceSigner();
    task->driverPath = driverPath;
    task->pin = pin;
    task->certificateSerialNumber = certificateSerialNumber;
    // The time is stored even when addSigningTime is false; the flag travels beside it.
    task->addSigningTime = addSigningTime;
    task->signingTime = signingTime;
    task->slotId = slotId;
    task->signatureNodeXPath = signatureNodeXPath;
    task->nodeToSignXPath = nodeToSignXPath;
    task->signerClaimedRole = signerClaimedRole;
    task->document = input;
    task->signatureType = signatureType;
    // The flag records whether signatureProfile was filled in. Without a policy the caller's
    // profile is ignored and the task keeps its default one.
    task->hasSignatureProfile = addSignaturePolicy;
    if (addSignaturePolicy)
        task->signatureProfile = profile;
    return task;
}

} // namespace

int signXadesBESEnveloping(const std::string &library, const QString &driverPath, const std::string &pin,
                           const std::string &certificateSerialNumber, int slotId,
                           const std::string &signatureNodeXPath, const std::string &nodeToSignXPath,
                           const std::string &signerClaimedRole, bool addSigningTime, const QDateTime &signingTime,
                           bool addSignaturePolicy, xades::SignatureProfile profile, QByteArray *input,
                           xades::SignedDocument *output)
{
    // The signature type set here and the builder passed to sign() are chosen separately, so they
    // must be kept matching.
    auto task = makeTask(library, driverPath, pin, certificateSerialNumber, slotId, signatureNodeXPath,
                         nodeToSignXPath, signerClaimedRole, addSigningTime, signingTime, addSignaturePolicy, profile,
                         input, xades::SIGNATURE_TYPE_ENVELOPING);
    // The xades:: qualifier is needed: unqualified, the name would mean this facade function,
    // whose signature does not fit Builder.
    return sign(xades::signXadesBESEnveloping, std::move(task), output);
}

int signXadesBESEnveloped(const std::string &library, const QString &driverPath, const std::string &pin,
                          const std::string &certificateSerialNumber, int slotId, const std::string &signatureNodeXPath,
                          const std::string &nodeToSignXPath, const std::string &signerClaimedRole,
                          bool addSigningTime, const QDateTime &signingTime, bool addSignaturePolicy,
                          bool counterSign, xades::SignatureProfile profile, QByteArray *input,
                          xades::SignedDocument *output)
{
    auto task = makeTask(library, driverPath, pin, certificateSerialNumber, slotId, signatureNodeXPath,
                         nodeToSignXPath, signerClaimedRole, addSigningTime, signingTime, addSignaturePolicy, profile,
                         input, xades::SIGNATURE_TYPE_ENVELOPED);
    // makeTask() has no parameter for this, as the enveloping call does not offer it. It must be
    // set before the task is moved into sign(), which leaves this pointer null.
    task->counterSign = counterSign;
    return sign(xades::signXadesBESEnveloped, std::move(task), output);
}

} // namespace velk::kxsigner
