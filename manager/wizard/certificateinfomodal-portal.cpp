// The wizard's requests to the maker's portal: one access manager per request, owned by the
// wizard; indented JSON bodies; replies read on the GUI thread by the endpoint's slot.

#include "certificateinfomodal.h"

#include <QMessageBox>

#include <easylogging++.h>

#include "velk-log-values.h"
using wizardportal::Answer;
using wizardportal::Envelope;

namespace {

// CKA_IDs are raw bytes, which a JSON string cannot hold as they are.
QString base64(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

} // namespace

// The one way out to the portal for all builders below. It posts the body, remembers which page
// was current and hands the reply to onReply later on the wizard's thread. With pageBound set, a
// reply for a page since left is dropped. Without it the callback runs regardless, and has to do
// its own check if it needs one.
void CertificateInfoModal::sendPortalRequest(const QString &path, const QString &operation, const QJsonObject &body,
                                             std::function<void(QNetworkReply *)> onReply, bool pageBound)
{
    const PortalEnvironment environment = connectToProd() ? PortalEnvironment::Production : PortalEnvironment::Test;
    // The client (and its access manager) is the wizard's child: deleting the wizard ends it.
    auto *client = new PortalClient(portalConfiguration, environment, this);
    QNetworkReply *reply = client->post(path, body, PortalClient::BodyStyle::Indented);
    // Copied at sending time for comparison with the live counter. A request sent at generation 5
    // whose reply arrives at 6 is stale.
    const quint64 generation = pageGeneration;
    connect(reply, &QNetworkReply::finished, this, [this, client, reply, generation, pageBound, onReply, operation] {
        // While a listing runs, the card data may be changing, so a page-bound reply is dropped
        // even if the generation still matches.
        const bool stale = pageBound && (listingRunning || generation != pageGeneration);
        if (stale)
            LOG(INFO) << "Dropped the reply of " << operation.toStdString() << ": the page it was sent from is gone";
        else
            try {
                // An exception must not escape into Qt's event loop. Catching it here also lets
                // the cleanup below run.
                onReply(reply);
            } catch (...) {
                LOG(DEBUG) << "Experienced an unknown problem";
            }
        // This code runs inside a signal of the reply, so neither object may be deleted directly.
        // Dropped replies are released here too.
        reply->deleteLater();
        client->deleteLater();
    });
    // In production only the operation's name is logged. The address and the redacted body are
    // written for the test environment alone.
    if (connectToProd())
        LOG(INFO) << operation.toStdString();
    else
        LOG(INFO) << operation.toStdString() << " at URL " << client->url(path).toString().toStdString()
                  << " with request:\n"
                  << wizardportal::redactedForLog(PortalClient::body(body, PortalClient::BodyStyle::Indented), false)
                         .toStdString();
}

// Wraps a callback so that it outlives a change of page but not a change of card. The card
// generation is captured when the wrapper is made, so call this while building the request, not
// when the reply comes.
std::function<void(QNetworkReply *)> CertificateInfoModal::boundToCard(std::function<void(QNetworkReply *)> onReply)
{
    return [this, onReply, generation = cardGeneration](QNetworkReply *reply) {
        if (listingRunning || generation != cardGeneration) {
            LOG(INFO) << "Dropped a reply for a card or certificate no longer shown";
            return;
        }
        onReply(reply);
    };
}

// Collects the reply into a PortalReply and logs its outcome. The body goes to the log only
// outside production, and then after redaction that takes secretPayload into account.
PortalReply CertificateInfoModal::collectLogged(QNetworkReply *reply, bool secretPayload) const
{
    LOG(INFO) << "Received reply with code: " << PortalClient::errorName(reply->error()).toStdString();
    // A local client used only to collect the reply: nothing is posted through it.
    PortalClient reader(portalConfiguration, PortalEnvironment::Production);
    PortalReply whole = reader.collect(reply);
    if (!connectToProd())
        LOG(DEBUG) << "Received reply\n: "
                   << velk::logging::loggableText(wizardportal::redactedForLog(whole.body, secretPayload));
    return whole;
}

// Common entry for the response slots: collects the reply, parses it by the given envelope and
// logs the verdict. The envelope must fit the endpoint, as the PIN reset code replies use
// lowerCaseErrors and others the standard one. The operation text serves only the log.
Answer CertificateInfoModal::readAnswer(QNetworkReply *reply, const Envelope &envelope, const QString &operation,
                                        bool secretPayload)
{
    PortalReply whole = collectLogged(reply, secretPayload);
    // Parsing has to come before the wipe below, which leaves nothing to read in the raw body.
    Answer answer = wizardportal::read(whole, envelope);
    if (secretPayload)
        whole.body.fill('\0'); // the raw text of an SO PIN or key parts; the caller wipes what it takes out
    // Without an answer there is no verdict to log, and the transport error name was already
    // logged by collectLogged.
    if (!answer.transportFailed && !answer.emptyBody) {
        LOG(DEBUG) << operation.toStdString() << ": " << (answer.success ? "true" : "false");
        if (!answer.success)
            LOG(DEBUG) << "Whoops: " << velk::logging::loggableText(answer.code) << " - "
                       << velk::logging::loggableText(answer.message);
    }
    return answer;
}

void CertificateInfoModal::showPortalFailure(const QString &text)
{
    // The pages of these flows have no error label of their own: a box that does not block.
    auto *box = new QMessageBox(QMessageBox::Warning, tr("Hata"), text, QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("portalFailureBox"));
    // The text can come from the portal. Plain format keeps Qt from detecting and rendering markup
    // in it.
    box->setTextFormat(Qt::PlainText);
    // open() returns at once and no pointer is kept, so the box has to delete itself when closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

// --- Builders -------------------------------------------------------------------------------

void CertificateInfoModal::server_CheckTckn()
{
    // The body is built from the members at the time of the call, so ckaId and identityNumber must
    // be set beforehand. The final true binds the reply to the current page, as in the other
    // builders except server_DownloadCertificateCompleted.
    sendPortalRequest(QStringLiteral("/api/publicservices/CheckIdentityProof"), QStringLiteral("Calling check TCKN method"),
                      {{"ckaId", base64(ckaId)}, {"identityNumber", identityNumber}},
                      [this](QNetworkReply *r) { serverResponse_CheckTckn(r); }, true);
}

void CertificateInfoModal::server_SendOTPForActivation()
{
    sendPortalRequest(QStringLiteral("/api/publicservices/SendOTP"), QStringLiteral("Calling send OTP method"),
                      {{"identityNumber", identityNumber}, {"ckaId", base64(ckaId)}},
                      [this](QNetworkReply *r) { serverResponse_SendOTPForActivation(r); }, true);
}

// The code is passed in by the caller, while the identity number and CKA_ID come from the members,
// the same two values that requested the code.
void CertificateInfoModal::server_VerifyOTPActivation(const QString &code)
{
    sendPortalRequest(QStringLiteral("/api/publicservices/VerifyOTP"), QStringLiteral("Calling verify OTP method"),
                      {{"ckaId", base64(ckaId)},
                       {"verificationCode", code},
                       {"identityNumber", identityNumber},
                       {"mobileNumber", QString()}},
                      [this](QNetworkReply *r) { serverResponse_VerifyOTPForActivation(r); }, true);
}

// Asks the same endpoint as server_GetSoPinAndResetPin, but takes the serial from
// soPinRequestSerial and answers to the slot for a first PIN. A change to the endpoint or its
// field touches both flows.
void CertificateInfoModal::server_GetSoPinAndSetFirstPin()
{
    sendPortalRequest(QStringLiteral("/api/PublicServices/GetTokenPin"),
                      QStringLiteral("Calling set user PIN method"), {{"SerialNumber", soPinRequestSerial()}},
                      [this](QNetworkReply *r) { serverResponse_GetSoPinAndSetFirstPin(r); }, true);
}

// Requests the certificate with the activation code entered earlier, so activationOtpCode must
// still be held at this point.
void CertificateInfoModal::server_DownloadCertificate()
{
    // The token's own serial text wins if there is one. Otherwise the card's raw bytes are written
    // as lowercase hex, so 01 AB becomes "01ab".
    const QString serial = !tokenSerialNumber.isEmpty() ? tokenSerialNumber : QString::fromLatin1(cardSerialNumber.toHex());
    sendPortalRequest(QStringLiteral("/api/publicservices/GetAndStoreCertificate"),
                      QStringLiteral("Calling get and store certificate method"),
                      {{"ckaid", base64(ckaId)},
                       {"identityNumber", identityNumber},
                       {"verificationCode", activationOtpCode},
                       {"cardSerialNumber", serial}},
                      [this](QNetworkReply *r) { serverResponse_DownloadCertificate(r); }, true);
}

// Tells the portal that the certificate has been dealt with. The holder and serial are parameters
// rather than members, so the request describes that certificate whatever the wizard shows by
// then.
void CertificateInfoModal::server_DownloadCertificateCompleted(const QString &holderIdentityNumber,
                                                               const QString &serial)
{
    sendPortalRequest(QStringLiteral("/api/publicservices/GetAndStoreCertificateFinalize"),
                      QStringLiteral("Calling get and store certificate finalize method"),
                      {{"identityNumber", holderIdentityNumber}, {"certSerialNumber", serial}},
                      boundToCard([this, generation = pageGeneration](QNetworkReply *r) {
                          // Leaving the page does not drop this reply: the slot still runs and
                          // learns through its second argument that the page has changed. For
                          // example, sent at page generation 5 and answered at 6, it gets true.
                          // Only a changed card or a running listing stops it, through
                          // boundToCard.
                          serverResponse_DownloadCertificateCompleted(r, generation != pageGeneration);
                      }),
                      false);
}

// The renewal form of the identity check names the device by serial number and description. It
// sends no CKA_ID, unlike server_CheckTckn.
void CertificateInfoModal::server_CheckTcknV2(const QString &deviceSerialNumber, const QString &deviceDescription)
{
    sendPortalRequest(QStringLiteral("/api/publicservices/CheckIdentityProofV2"),
                      QStringLiteral("Calling check tckn for renewal method"),
                      {{"identityNumber", identityNumber},
                       {"deviceSerialNumber", deviceSerialNumber},
                       {"deviceDescription", deviceDescription}},
                      [this](QNetworkReply *r) { serverResponse_CheckTcknV2(r); }, true);
}

// Opens the on-token renewal: the reply brings the CKA_ID under which visualDownloadedCkaId then
// has the token make its keys.
void CertificateInfoModal::server_GenerateCkaId(const QString &smartCardSerialNumber, const QString &smartCardDetails)
{
    sendPortalRequest(QStringLiteral("/api/publicservices/GenerateCkaId"),
                      QStringLiteral("Calling generate CKA_ID method"),
                      {{"smartCardSerialNumber", smartCardSerialNumber}, {"smartCardDetails", smartCardDetails}},
                      [this](QNetworkReply *r) { serverResponse_GenerateCkaId(r); }, true);
}

// Sends the same two fields as server_CreateRsaKeyPairForOthers. The endpoint and the response
// slot differ, so the caller has to choose by the kind of token.
void CertificateInfoModal::server_CreateRsaKeyPairForDunvale(const QString &deviceSerialNumber,
                                                             const QString &deviceDetail)
{
    sendPortalRequest(QStringLiteral("/api/publicservices/createkeypairfordunvale"),
                      QStringLiteral("Calling create rsa keypair for Dunvale method"),
                      {{"deviceSerialNumber", deviceSerialNumber}, {"deviceDetail", deviceDetail}},
                      [this](QNetworkReply *r) { serverResponse_CreateRsaKeyPairForDunvale(r); }, true);
}

void CertificateInfoModal::server_CreateRsaKeyPairForOthers(const QString &deviceSerialNumber,
                                                            const QString &deviceDetail)
{
    sendPortalRequest(QStringLiteral("/api/publicservices/createkeypairforothers"),
                      QStringLiteral("Calling create RSA keypair for other tokens method"),
                      {{"deviceSerialNumber", deviceSerialNumber}, {"deviceDetail", deviceDetail}},
                      [this](QNetworkReply *r) { serverResponse_CreateRsaKeyPairForOthers(r); }, true);
}

// Last request of the on-token renewal. The ckaId member must still be the one the keys were made
// under, since the portal gets it together with the new public key. The key is expected as Base64
// of its DER form, as prepared in visualDownloadedCkaId.
void CertificateInfoModal::server_GenerateCertificateWithPublicKey(const QString &deviceSerialNumber,
                                                                   const QString &publicKeyDerBase64)
{
    sendPortalRequest(QStringLiteral("/api/publicservices/GetAndStoreCertificateWithPublicKey"),
                      QStringLiteral("Calling generate certificate with public key method"),
                      {{"ckaid", base64(ckaId)},
                       {"identityNumber", identityNumber},
                       {"deviceSerialNumber", deviceSerialNumber},
                       {"publicKeyDerBase64", publicKeyDerBase64}},
                      [this](QNetworkReply *r) { serverResponse_GenerateCertificateWithPublicKey(r); }, true);
}

// The nonce is requested for an existing certificate, named by its serial number alone, so neither
// ckaId nor identityNumber has to be set.
void CertificateInfoModal::server_CertificateRenewalGetNonce(const QString &certificateSerialNumber)
{
    sendPortalRequest(QStringLiteral("/api/publicservices/GetNonce"), QStringLiteral("Calling Get Certificate Renewal Nonce method"),
                      {{"CertificateSerialNumber", certificateSerialNumber}},
                      [this](QNetworkReply *r) { serverResponse_CertificateRenewalGetNonce(r); }, true);
}

// Identifies the card by its CKA_ID only. on_btn_resetotp_send_clicked makes sure that it has been
// read, as an empty one would name no card.
void CertificateInfoModal::server_SendOTPForPinReset()
{
    sendPortalRequest(QStringLiteral("/api/PublicServices/SendOTPForPinReset"),
                      QStringLiteral("Calling send OTP for PIN reset method"), {{"ckaid", base64(ckaId)}},
                      [this](QNetworkReply *r) { serverResponse_SendOTPForPinReset(r); }, true);
}

void CertificateInfoModal::server_VerifyOTPForPinReset(const QString &code)
{
    // Field names differ in case between endpoints, such as VerificationCode here and
    // verificationCode for activation. JSON names are case-sensitive, so they should not be
    // unified without checking the portal.
    sendPortalRequest(QStringLiteral("/api/PublicServices/VerifyOTPForPinReset"),
                      QStringLiteral("Calling verify OTP for PIN reset method"),
                      {{"ckaId", base64(ckaId)}, {"VerificationCode", code}},
                      [this](QNetworkReply *r) { serverResponse_VerifyOTPForPinReset(r); }, true);
}

// Needs cardSerialNumber, which on_btn_reset_ResetPin_clicked reads beforehand if it is missing.
// The reply carries the security-officer PIN, so its slot has to read it as a secret payload.
void CertificateInfoModal::server_GetSoPinAndResetPin()
{
    sendPortalRequest(QStringLiteral("/api/PublicServices/GetTokenPin"),
                      QStringLiteral("Calling get token PIN for reset method"),
                      {{"SerialNumber", QString::fromLatin1(cardSerialNumber.toHex())}},
                      [this](QNetworkReply *r) { serverResponse_GetSoPinAndResetPin(r); }, true);
}
