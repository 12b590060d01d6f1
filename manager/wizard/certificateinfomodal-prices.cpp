// The renewal prices page: the certificate to renew and the portal's prices for one, two and
// three years, standard and discounted.

#include "certificateinfomodal.h"

#include <QJsonArray>
#include <QPushButton>

#include <easylogging++.h>

#include "wizard-form.h"
#include "wizard-helpers.h"

// Fills the page from the certificate already read from the card and only then asks the portal, so
// holder, issuer and expiry show before a reply arrives. The six price labels are not touched
// here; visualRetrievedRenewalPrices() sets them.
void CertificateInfoModal::viewCertificatePrices()
{
    LOG(INFO) << "Started viewing certificate prices";
    if (!hasSelectedCertificate())
        return; // every caller has a certificate; without one there is nothing to price
    velk::kxsigner::pkcs11::PKCS11Card card = getSelectedSmartCard();
    const velk::x509::Certificate certificate = getSelectedCertificate();
    showPage(PageCertificatePrices);
    ui->lbl_certprice_certficateHolder->setText(QString::fromStdString(certificate.subjectNameSurname));
    ui->lbl_certprice_issuerDN->setText(QString::fromStdString(certificate.issuerCommonName));
    const QDateTime end = wizardValidityEnd(certificate.notAfter);
    ui->lbl_certprice_certExpirationDate->setText(end.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")));
    // isValid() is tested first, so an end date that could not be parsed is shown as expired, the
    // same as one that lies in the past or is exactly now.
    if (end.isValid() && QDateTime::currentDateTimeUtc() < end)
        ui->lbl_certprice_RemainingDuration->setText(buildDaysRemainingString(end));
    else
        ui->lbl_certprice_RemainingDuration->setText(tr("Dolmuş"));

    // The page can be shown many times on the same dialog. Without dropping the earlier
    // connection, the third visit would leave three of them, and one click would start three
    // identity checks, two with certificates from earlier visits.
    disconnect(priceRenewConnection);
    // The lambda holds its own copies of card and certificate, so the renewal concerns the
    // certificate priced here even if the selection changes before the click.
    priceRenewConnection = connect(ui->btn_certprice_renewCert, &QPushButton::clicked, this,
                                   [this, card, certificate] { startRenewalIdentityCheck(card, certificate); });
    LOG(INFO) << "Started viewing certificate prices (5)";

    // The two requests identify the certificate differently: for an own issuer the computer's
    // fingerprint and the serial number go along, for other issuers a fingerprint alone.
    if (certificate_expiry::isOwnIssuer(certificate))
        server_CheckRenewalPrice4Dunvale(getComputerFingerPrint(), getCertificateFingerprint(card, certificate),
                                         QString::fromStdString(certificate.serialNumber));
    else
        server_CheckRenewalPrice4Others(getCertificateFingerprint());
}

void CertificateInfoModal::server_CheckRenewalPrice4Dunvale(const QString &deviceIdentifier,
                                                            const QString &subjectIdentifier,
                                                            const QString &certificateSerialNumber)
{
    sendPortalRequest(QStringLiteral("/api/publicservices/GetRenewalPriceForDunvale"),
                      QStringLiteral("Calling Get Renewal Price for Dunvale method"),
                      {{"deviceIdentifier", deviceIdentifier},
                       {"subjectIdentifier", subjectIdentifier},
                       {"certificateSerialNumber", certificateSerialNumber}},
                      boundToCard([this](QNetworkReply *reply) { serverResponse_CheckRenewalPrice4Dunvale(reply); }), false);
}

void CertificateInfoModal::server_CheckRenewalPrice4Others(const QString &subjectIdentifier)
{
    // The environment changes just the wording of this text; the path and the body are the same
    // for both.
    sendPortalRequest(QStringLiteral("/api/publicservices/GetRenewalPriceForOthers"),
                      connectToProd() ? QStringLiteral("Calling Get Renewal Price for other brands method")
                                      : QStringLiteral("Calling Get renewal price for other brands method"),
                      {{"subjectIdentifier", subjectIdentifier}},
                      boundToCard([this](QNetworkReply *reply) { serverResponse_CheckRenewalPrice4Others(reply); }), false);
}

// Both price replies have the same layout, so this handler and the next share handlePriceReply().
void CertificateInfoModal::serverResponse_CheckRenewalPrice4Dunvale(QNetworkReply *reply)
{
    handlePriceReply(reply);
}

void CertificateInfoModal::serverResponse_CheckRenewalPrice4Others(QNetworkReply *reply)
{
    handlePriceReply(reply);
}

// Each element of "Data" is one list: "listType" selects standard or discounted, and "prices" is
// keyed by the number of years. For example {"listType":1,"prices":{"1":1250,"2":"2000"}} gives a
// discounted one-year price of "1250.00" and empty two- and three-year prices, since "2000" is a
// string and "3" is absent.
CertificatePriceList CertificateInfoModal::readPriceList(const QJsonObject &reply)
{
    CertificatePriceList prices;
    const auto price = [](const QJsonObject &list, const char *key) {
        // A price that is not a JSON number is a missing price, never "0 TL".
        const QJsonValue value = list.value(QLatin1String(key));
        // Two decimals with a point whatever the locale: 1250.5 becomes "1250.50".
        return value.isDouble() ? QString::number(value.toDouble(), 'f', 2) : QString();
    };
    // A "Data" that is missing or not an array becomes an empty array, so the loop is skipped and
    // no price is set.
    for (const QJsonValue &element : reply.value(QStringLiteral("Data")).toArray()) {
        if (!element.isObject())
            continue;
        const QJsonObject list = element.toObject();
        const QJsonObject values = list.value(QStringLiteral("prices")).toObject();
        // A missing or non-numeric "listType" falls back to 0 and is read as the standard list.
        // Other values, such as 2, match neither branch and are ignored.
        const int listType = list.value(QStringLiteral("listType")).toInt(0);
        if (listType == 0) {
            // All three fields are assigned together, so a second list of the same type replaces
            // the first completely, including with empty prices.
            prices.standard1YPrice = price(values, "1");
            prices.standard2YPrice = price(values, "2");
            prices.standard3YPrice = price(values, "3");
        } else if (listType == 1) {
            prices.discounted1YPrice = price(values, "1");
            prices.discounted2YPrice = price(values, "2");
            prices.discounted3YPrice = price(values, "3");
        }
    }
    return prices;
}

void CertificateInfoModal::handlePriceReply(QNetworkReply *reply)
{
    const wizardportal::Answer answer =
        readAnswer(reply, wizardportal::Envelope::standard(), QStringLiteral("Renewal Prices Received"));
    if (answer.transportFailed) {
        showPortalFailure(answer.failureText);
        return;
    }
    // An empty body leaves the page and its labels as they are, with no message.
    if (answer.emptyBody)
        return;
    if (!answer.success) {
        // One refusal code gets the wizard's fixed text about verifying on the mobile first; for
        // the others the answer's own refusal text is shown.
        showPortalFailure(answer.code == QLatin1String("CRM_Err403")
                              ? QString::fromUtf8(wizardportal::kVerifyOnMobileFirstText)
                              : answer.refusalText());
        return;
    }
    visualRetrievedRenewalPrices(readPriceList(answer.object));
}

// A price missing from the reply arrives here as an empty string and still goes through
// formatTL(), so a label left from an earlier certificate is overwritten.
void CertificateInfoModal::visualRetrievedRenewalPrices(const CertificatePriceList &prices)
{
    LOG(INFO) << "Setting the prices on the view";
    ui->lbl_certprice_discounted1YPrice->setText(formatTL(prices.discounted1YPrice));
    ui->lbl_certprice_discounted2YPrice->setText(formatTL(prices.discounted2YPrice));
    ui->lbl_certprice_discounted3YPrice->setText(formatTL(prices.discounted3YPrice));
    ui->lbl_certprice_standard1YPrice->setText(formatTL(prices.standard1YPrice));
    ui->lbl_certprice_standard2YPrice->setText(formatTL(prices.standard2YPrice));
    ui->lbl_certprice_standard3YPrice->setText(formatTL(prices.standard3YPrice));
    LOG(DEBUG) << "Successfully set the prices on the view";
}

// Hides the whole wizard, not just this page; the dialog object lives on.
void CertificateInfoModal::on_btn_certprice_cancel_clicked() { hide(); }
