// Expiry warnings of an inserted card's certificate, their suppression, the sales-channel
// question and the ways into the renewal.

#include "certificateinfomodal.h"

#include <QCheckBox>
#include <QComboBox>
#include <QJsonDocument>
#include <QMovie>
#include <QPushButton>
#include <QSettings>
#include <QTimeZone>

#include <easylogging++.h>

#include "bconfirmdialog.h"
#include "velk-json-text.h"
#include "velk-log-values.h"
#include "velk-platform-settings.h"
#include "wizard-form.h"
#include "wizard-helpers.h"

using certificate_expiry::isOwnIssuer;
using wizardhelpers::setShadow;

namespace {

// Opens the settings store that isExpiryWarningDue reads and suppressExpiryWarning writes. Both
// must go through here, or a stored suppression would not be found again. The caller owns the
// returned store and drops it after one use.
std::unique_ptr<velk::platform::SettingsStore> expirySettings()
{
    return velk::platform::openManagerApplicationSettings();
}

const QString kQuellorAnimation = QStringLiteral("://resources/quellor-mini-esim-400x400.gif");

} // namespace

// Trimming and upper-casing make " 0a1f" and "0A1F" share one entry, so the spelling of a serial
// cannot bring a silenced warning back. Changing this form would orphan the suppressions already
// stored.
QString CertificateInfoModal::expiryWarningKey(const QString &serial)
{
    return QStringLiteral("warnings/cert-expiry/") + serial.trimmed().toUpper();
}

// A warning is due when no end date is stored, since a missing value reads as an invalid
// QDateTime, or when the stored date has passed. An expired entry is left in place and simply
// stops counting.
bool CertificateInfoModal::isExpiryWarningDue(const QString &serial)
{
    const QDateTime until = expirySettings()->value(expiryWarningKey(serial)).toDateTime();
    LOG(INFO) << "Expiration warnings for the certificate with serial number is suppressed: "
              << (until.isValid() ? "true" : "false");
    return !until.isValid() || until < QDateTime::currentDateTime();
}

// Stores the moment the silence ends, not the number of days: 3 days chosen on 1 March at 10:00
// keep the warning away until 4 March at 10:00. A later choice for the same serial overwrites the
// earlier one.
void CertificateInfoModal::suppressExpiryWarning(const QString &serial, int days)
{
    // Zero is what suppressFromChoice passes when the combo box holds no number; nothing is stored
    // then and the warning stays due.
    if (days <= 0)
        return;
    const std::unique_ptr<velk::platform::SettingsStore> settings = expirySettings();
    settings->setValue(expiryWarningKey(serial), QDateTime::currentDateTime().addDays(days));
    settings->sync();
    LOG(INFO) << "Expiration warnings of certificate with serial number \"" << serial.toStdString()
              << "\" will be suppressed for " << days << " days";
}

// Shows the expired page unless the user has silenced this serial, in which case the modal hides
// itself and the card state stays untouched.
void CertificateInfoModal::viewCertificateExpired(const velk::kxsigner::pkcs11::PKCS11Card &card,
                                                  const velk::x509::Certificate &certificate)
{
    if (!isExpiryWarningDue(QString::fromStdString(certificate.serialNumber))) {
        hide();
        return;
    }
    // Comes before the page is filled because the renewal started from its button reads the card
    // and certificate through the selection, not through these parameters.
    takeOverCard(card, certificate);
    showPage(PageCertificateExpired);
    playAnimation(ui->lbl_certexpired_video, kQuellorAnimation, QSize(240, 240));
    ui->lbl_certexpired_certficateHolder->setText(QString::fromStdString(certificate.subjectNameSurname));
    ui->lbl_certexpired_issuerDN->setText(QString::fromStdString(certificate.issuerCommonName));
    ui->lbl_certexpired_certExpirationDate->setText(buildDateTimeStringForTurkiye(certificate.notAfter));
    ui->lbl_certexpired_RemainingDuration->setText(tr("Dolmuş"));
    setShadow(ui->frame_certexpired_container, 52, 6, QColor(20, 10, 40, 20));
    setShadow(ui->frame_certexpired_subcontainer, 40, 8, QColor(138, 66, 213, 80));
    bindRenewalStart(ui->btn_certexpired_renewCert);
}

// Chooses between the general renewal page and the sales-channel page. A certificate of another
// issuer gets the general page at once; for an own one the portal is asked first, so the page
// appears later, from the reply.
void CertificateInfoModal::viewCertificateAlmostExpired(const velk::kxsigner::pkcs11::PKCS11Card &card,
                                                        const velk::x509::Certificate &certificate)
{
    if (!isExpiryWarningDue(QString::fromStdString(certificate.serialNumber))) {
        hide();
        return;
    }
    takeOverCard(card, certificate);
    // Worked out before the request and captured by value, so the reply is judged by the days left
    // when the warning was raised.
    const qint64 days = velk::x509::calculateRemainingDaysToExpiration(certificate);
    if (!isOwnIssuer(certificate)) {
        visualRenewCertificateViaTolvane();
        return;
    }
    // The serial number alone identifies the certificate here; the device and subject identifiers
    // are sent empty.
    server_CheckSalesChannelOfCertificate(
        QString(), QString(), QString::fromStdString(certificate.serialNumber), [this, days](QNetworkReply *reply) {
            const PortalReply whole = collectLogged(reply, false);
            // Without a usable answer no page is chosen: a transport failure is logged and an
            // empty body ends the handler as well.
            if (whole.failed()) {
                LOG(WARNING) << velk::logging::loggableText(wizardportal::transportFailureText(whole));
                return;
            }
            if (whole.body.isEmpty())
                return;
            const SalesChannelInfo info = parseSalesChannelInfo(whole.body);
            LOG(INFO) << "Can Renew From Channel: " << (info.canRenewFromChannel ? "true" : "false");
            LOG(INFO) << "Channel Name: \"" << velk::logging::loggableText(info.salesChannelName) << "\"";
            // With the channel allowed, 10 days left open the general page, 20 days the channel
            // page, and 30 or more neither. Without the channel the general page opens whatever
            // the number of days.
            if (!info.canRenewFromChannel || days < 16)
                visualRenewCertificateViaTolvane();
            else if (days <= 29)
                visualRenewCertificateViaChannel(info);
        });
}

void CertificateInfoModal::server_CheckSalesChannelOfCertificate(const QString &deviceIdentifier,
                                                                 const QString &subjectIdentifier,
                                                                 const QString &certificateSerialNumber,
                                                                 std::function<void(QNetworkReply *)> callback)
{
    sendPortalRequest(QStringLiteral("/api/publicservices/GetSalesChannelForCertificate"),
                      QStringLiteral("Calling check sales channel of certificate method"),
                      {{"deviceIdentifier", deviceIdentifier},
                       {"subjectIdentifier", subjectIdentifier},
                       {"certificateSerialNumber", certificateSerialNumber}},
                      [callback](QNetworkReply *reply) {
                          // Calling an empty std::function throws, so a caller that passes no
                          // callback is tolerated here.
                          if (callback)
                              callback(reply);
                      },
                      true);
}

// Turns the portal's reply into a SalesChannelInfo. Text that is not JSON, or a "Data" member that
// is missing or no object, yields a default-constructed result instead of an error, so the caller
// needs no separate failure path.
SalesChannelInfo CertificateInfoModal::parseSalesChannelInfo(const QByteArray &body)
{
    SalesChannelInfo info;
    QJsonParseError error;
    const QJsonDocument document = velk::json::parseText(body, PortalClient::kMaxReplyKeys, &error);
    if (error.error != QJsonParseError::NoError) {
        LOG(WARNING) << "JSON parse error:" << error.errorString().toStdString();
        return info;
    }
    const QJsonValue data = document.object().value(QStringLiteral("Data"));
    if (!data.isObject()) {
        LOG(WARNING) << "Data alanı yok veya object değil";
        return info;
    }
    const QJsonObject object = data.toObject();
    // The typed readers do not convert: a string "true" counts as false here, and a channel type
    // sent as text becomes 0.
    info.canRenewFromChannel = object.value(QStringLiteral("canRenewFromChannel")).toBool(false);
    info.salesChannelType = object.value(QStringLiteral("salesChannelType")).toInt(0);
    info.salesChannelName = object.value(QStringLiteral("salesChannelName")).toString();
    info.salesChannelContact = object.value(QStringLiteral("salesChannelContact")).toString();
    return info;
}

// Offers 1 up to the days left, at most 15, so a warning cannot be silenced far past the expiry: 5
// days left give 1 to 5, 40 days give 1 to 15, and none left give an empty list. The widget must
// really be a QComboBox, as the cast is unchecked.
void CertificateInfoModal::fillDurationChoice(QWidget *widget, const QDateTime &end)
{
    auto *combo = static_cast<QComboBox *>(widget);
    combo->clear();
    const qint64 d = QDateTime::currentDateTime().daysTo(end);
    for (qint64 day = 1; day <= std::min<qint64>(d, 15); ++day)
        combo->addItem(QString::number(day), int(day));
    combo->setCurrentIndex(0);
    combo->setFixedWidth(60);
}

// Fills the general "almost expired" page from the selected certificate, so takeOverCard must have
// run before, as viewCertificateAlmostExpired ensures.
void CertificateInfoModal::visualRenewCertificateViaTolvane()
{
    const velk::x509::Certificate certificate = getSelectedCertificate();
    showPage(PageCertificateAlmostExpired);
    playAnimation(ui->lbl_almostexpired_video, kQuellorAnimation, QSize(240, 240));
    const QDateTime end = wizardValidityEnd(certificate.notAfter);
    ui->lbl_almostexpired_certficateHolder->setText(QString::fromStdString(certificate.subjectNameSurname));
    ui->lbl_almostexpired_issuerDN->setText(QString::fromStdString(certificate.issuerCommonName));
    ui->lbl_almostexpired_certExpirationDate->setText(buildDateTimeStringForTurkiye(certificate.notAfter));
    ui->lbl_almostexpired_RemainingDuration->setText(buildDaysRemainingString(end));
    fillDurationChoice(ui->cmb_almostexpired_duration, end);
    setShadow(ui->frame_almostexpired_container, 52, 6, QColor(20, 10, 40, 20));
    setShadow(ui->frame_almostexpired_subcontainer, 40, 8, QColor(138, 66, 213, 80));
    bindRenewalStart(ui->btn_almostexpired_renewCert);
}

// Counterpart of the general page for a certificate whose sales channel may renew it; it adds the
// channel's name and contact text from the portal's reply.
void CertificateInfoModal::visualRenewCertificateViaChannel(SalesChannelInfo info)
{
    const velk::x509::Certificate certificate = getSelectedCertificate();
    showPage(PageRenewViaChannel);
    ui->lbl_channel_name->setText(info.salesChannelName);
    ui->lbl_channel_contactInfo->setTextFormat(Qt::PlainText); // the portal's text, never markup
    ui->lbl_channel_contactInfo->setText(info.salesChannelContact);
    const QDateTime end = wizardValidityEnd(certificate.notAfter);
    // Converted before formatting, so the date shown does not depend on the time zone of the
    // computer.
    const QDateTime istanbulEnd = end.toTimeZone(QTimeZone("Europe/Istanbul"));
    ui->lbl_channel_certficateHolder->setText(QString::fromStdString(certificate.subjectNameSurname));
    ui->lbl_channel_issuerDN->setText(QString::fromStdString(certificate.issuerCommonName));
    ui->lbl_channel_certExpirationDate->setText(istanbulEnd.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")));
    ui->lbl_channel_RemainingDuration->setText(buildDaysRemainingString(end));
    fillDurationChoice(ui->cmb_channel_duration, istanbulEnd);
    bindRenewalStart(ui->btn_channel_renewCert);
}

// A named slot rather than a lambda because bindRenewalStart relies on Qt::UniqueConnection, which
// works with member functions only. The mode is set before the prices page opens and lasts until
// listSmartcardsAndCertificates resets it.
void CertificateInfoModal::startRenewal()
{
    renewalMode = true;
    viewCertificatePrices();
}

void CertificateInfoModal::bindRenewalStart(QWidget *widget)
{
    auto *button = static_cast<QPushButton *>(widget);
    // The pages bind their button each time they are shown; without the unique connection a second
    // showing would start the renewal twice per click.
    connect(button, &QPushButton::clicked, this, &CertificateInfoModal::startRenewal, Qt::UniqueConnection);
}

// Shared by the cancel buttons of both "almost expired" pages: it silences the warning if the box
// is ticked, then hides the modal in either case.
void CertificateInfoModal::suppressFromChoice(QWidget *checkBox, QWidget *combo)
{
    if (static_cast<QCheckBox *>(checkBox)->isChecked()) {
        bool number = false;
        // An empty list has the current text "", which fails the conversion; the 0 passed on then
        // makes suppressExpiryWarning store nothing.
        const int days = static_cast<QComboBox *>(combo)->currentText().toInt(&number, 10);
        suppressExpiryWarning(QString::fromStdString(getSelectedCertificate().serialNumber), number ? days : 0);
    }
    hide();
}

// Closes without storing a suppression, so this button does not silence the expired warning.
void CertificateInfoModal::on_btn_certexpired_back_clicked() { hide(); }

void CertificateInfoModal::on_btn_almostexpired_cancel_clicked()
{
    suppressFromChoice(ui->cb_almostexpired_dontshow, ui->cmb_almostexpired_duration);
}

void CertificateInfoModal::on_btn_channel_cancel_clicked()
{
    suppressFromChoice(ui->cb_channel_dontshow, ui->cmb_channel_duration);
}

void CertificateInfoModal::on_btn_conn_RenewCertificate_clicked()
{
    LOG(INFO) << "Renew Certificate Clicked";
    BoxGuard box(this);
    BConfirmDialog::Builder(this)
        .title(tr("e-İmza Sertifikası Yenileme"))
        .message(tr("Yeni sertifikayı kartınıza yüklemek istiyor musunuz?"))
        .description(tr("Devam etmeniz halinde sertifika yenileme süreci başlatılacaktır."))
        .icon(QStringLiteral(":/resources/question-circle.png"))
        .addButton(tr("Vazgeç"), BConfirmDialog::Secondary, [] {})
        .addButton(tr("Yenilemeyi Başlat"), BConfirmDialog::Primary,
                   [this] {
                       // Runs after the user has confirmed; the cancel button's handler is empty
                       // and leaves the mode as it was. The prices page is not opened for a
                       // public-sector issuer.
                       renewalMode = true;
                       if (!certificate_expiry::isPublicSectorIssuer(getSelectedCertificate()))
                           viewCertificatePrices();
                   })
        .show();
}
