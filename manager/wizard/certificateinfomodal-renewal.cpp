// Renewal: the identity check of the certificate's holder on this token and, when the portal
// has no renewal application yet, the customer-application page with the portal's form.

#include "certificateinfomodal.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QTimer>
#include <QUrl>

#include <easylogging++.h>

#include "velk-pkcs11-admin.h"
#include "wizard-form.h"
#include "wizard-helpers.h"

using wizardportal::Answer;
using wizardportal::Envelope;

// Joins the fields into one line, such as "Manufacturer: A | Model: B | SerialNumber: 12 | Label:
// C". When the token could not be read the captions remain and the values are empty.
QString CertificateInfoModal::deviceDescription(const velk::kxsigner::pkcs11::TokenInfo &info)
{
    return QStringLiteral("Manufacturer: ") + QString::fromStdString(info.manufacturerID) +
           QStringLiteral(" | Model: ") + QString::fromStdString(info.model) + QStringLiteral(" | SerialNumber: ") +
           QString::fromStdString(info.serialNumber) + QStringLiteral(" | Label: ") +
           QString::fromStdString(info.label);
}

// Callers who need the reason for a failure pass result; the others can tell from an empty
// serialNumber.
velk::kxsigner::pkcs11::TokenInfo CertificateInfoModal::tokenInfoOf(const velk::kxsigner::pkcs11::PKCS11Card &card,
                                                                     int *result)
{
    const auto context = wizardhelpers::tokenContext(card);
    velk::kxsigner::pkcs11::TokenInfo info;
    // Stays -1 when the call throws, so an exception reaches the caller as a nonzero code like
    // other failures.
    int code = -1;
    try {
        code = velk::kxsigner::pkcs11::getTokenInfo(context.get(), &info);
    } catch (...) {
    }
    if (result)
        *result = code;
    // A failed call may have filled part of info, so a fresh, empty structure is returned in its
    // place.
    return code == 0 ? info : velk::kxsigner::pkcs11::TokenInfo();
}

// Builds the https address of the application form on the current portal host. A nonce "a+b&c"
// becomes nonceValue=a%2Bb%26c, so the plus is not read as a space nor the ampersand as the start
// of another item.
QUrl CertificateInfoModal::renewalApplicationAddress(const QString &nonce) const
{
    QUrl address = QUrl::fromUserInput(QStringLiteral("https://") + portalHost() +
                                       QStringLiteral("/dunvale/applyrenewforclient"));
    // An encoded query item: a nonce with '&', '#' or '+' still reaches the portal whole.
    address.setQuery(QStringLiteral("nonceValue=") + QString::fromLatin1(QUrl::toPercentEncoding(nonce)),
                     QUrl::StrictMode);
    return address;
}

// Entry from the prices page. renewalMode has to be set before the later pages run: it makes the
// PIN page skip the security-officer PIN and selects which store routine receives the certificate.
void CertificateInfoModal::startRenewalIdentityCheck(const velk::kxsigner::pkcs11::PKCS11Card &card,
                                                     const velk::x509::Certificate &certificate)
{
    renewalMode = true;
    checkRenewalIdentity(card, certificate);
}

// Records the holder's identity number and the token's serial number in members, then sends the
// check; serverResponse_CheckTcknV2() picks the next page. An unreadable token does not stop it:
// the serial and the description's values are then empty.
void CertificateInfoModal::checkRenewalIdentity(const velk::kxsigner::pkcs11::PKCS11Card &card,
                                                const velk::x509::Certificate &certificate)
{
    LOG(INFO) << ">>>> Slot ID: " << card.slotId;
    LOG(INFO) << ">>>> Driver: " << card.library;
    LOG(INFO) << ">>>> Driver Path: " << card.driverPath.toStdString();
    identityNumber = QString::fromStdString(certificate.subjectIdentityNumber);

    const velk::kxsigner::pkcs11::TokenInfo info = tokenInfoOf(card);
    const QString description = deviceDescription(info);
    LOG(INFO) << "Device Description: " << description.toStdString();
    tokenSerialNumber = QString::fromStdString(info.serialNumber);
    server_CheckTcknV2(tokenSerialNumber, description);
}

// Repeats the check from the application page. renewalMode is left as it is, and because the page
// does not change, a further CRM_404 shows the pending box instead of opening the form again.
void CertificateInfoModal::on_btn_custinfo_renewCert_clicked()
{
    if (!hasSelectedCertificate()) {
        showPortalFailure(tr("Seçili kartta sertifika bulunamadı."));
        return;
    }
    checkRenewalIdentity(getSelectedSmartCard(), getSelectedCertificate());
}

void CertificateInfoModal::on_btn_custinfo_cancel_clicked() { listSmartcardsAndCertificates(); }

// Success leads to the PIN page, CRM_404 means the portal has no renewal application yet, and
// other refusals are shown as text.
void CertificateInfoModal::serverResponse_CheckTcknV2(QNetworkReply *reply)
{
    const Answer answer = readAnswer(reply, Envelope::standard(), QStringLiteral("Identity Verification Checked"));
    if (answer.transportFailed || answer.emptyBody)
        return;
    if (answer.success) {
        viewVerifyPIN();
        return;
    }
    if (answer.code == QLatin1String("CRM_404")) {
        // The current page tells a first check from a repeated one. On the application page the
        // user has already been offered the form, so the answer is that the application is being
        // examined.
        if (currentPage() == PageCustomerInfo) {
            // open() returns at once instead of running a loop on the stack, so this handler
            // finishes and no BoxGuard is needed. The box deletes itself when closed.
            auto *box = new QMessageBox(QMessageBox::Information, tr("Bilgi"),
                                        tr("Başvuru işleminiz inceleniyor.\nLütfen bekleyiniz."), QMessageBox::Ok,
                                        this);
            box->setObjectName(QStringLiteral("applicationPendingBox"));
            box->setTextFormat(Qt::PlainText);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->open();
        } else {
            viewCustomerApplication();
        }
        return;
    }
    showPortalFailure(identityRefusalText(answer));
}

// The page becomes current before the nonce is requested, so the form is announced first and opens
// in the browser once the reply has come.
void CertificateInfoModal::viewCustomerApplication()
{
    showPage(PageCustomerInfo);
    playAnimation(ui->lbl_customerinfo_video, QStringLiteral("://resources/quellor-mini-esim-400x400.gif"),
                  QSize(240, 240));
    server_CertificateRenewalGetNonce(QString::fromStdString(getSelectedCertificate().serialNumber));
}

// Turns the portal's nonce into the address of the form and opens it one second later in the
// default browser.
void CertificateInfoModal::serverResponse_CertificateRenewalGetNonce(QNetworkReply *reply)
{
    const Answer answer = readAnswer(reply, Envelope::nonce(), QStringLiteral("Retrieved nonce from server successfully"));
    if (answer.transportFailed || answer.emptyBody)
        return;
    if (!answer.success) {
        // CRM_Err403 ends here without a message; other refusals show their text.
        if (answer.code != QLatin1String("CRM_Err403"))
            showPortalFailure(answer.refusalText());
        return;
    }
    // A missing level in the reply yields an empty object or value instead of failing, so a reply
    // without a string NonceValue gives an empty nonce.
    const QJsonValue nonce = answer.object.value(QStringLiteral("Data")).toObject().value(QStringLiteral("NonceValue"));
    // The address is copied into the timer's lambda, which uses nothing of the dialog. isValid()
    // judges the form of the address, not whether the nonce is accepted.
    const QUrl address = renewalApplicationAddress(nonce.isString() ? nonce.toString() : QString());
    if (!address.isValid())
        return;
    // No owner: the form opens even when the wizard has been hidden or closed meanwhile.
    QTimer::singleShot(1000, [address] { QDesktopServices::openUrl(address); });
}
