// Card and certificate listing, the carousel of page 9 with its details, and the helpers every
// flow uses to read the selected entry.

#include "certificateinfomodal.h"

#include <QFile>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QMovie>
#include <QStandardPaths>
#include <QTimeZone>

#include <cmath>
#include <limits>

#include <easylogging++.h>

#include "velk-certificate-schema.h"
#include "velk-commons.h"
#include "velk-computer.h"
#include "wizard-form.h"
#include "wizard-helpers.h"

using certificate_expiry::isOwnIssuer;
using wizardhelpers::setShadow;

namespace {

// Fixed key of the holder digest in the certificate record sent to the portal.
const QByteArray kHolderDigestKey = QByteArrayLiteral("qorimflatvenpsy");

} // namespace

// The one conversion of a validity text used by the listing and the expiry pages, so both show the
// same end for a certificate.
QDateTime wizardValidityEnd(const std::string &validity)
{
    return certificate_expiry::endFromText(QString::fromStdString(validity));
}

// Drops what belongs to the current card, so that no PIN, code or key identifier is used with the
// next one. The raised cardGeneration no longer matches a number remembered before the change,
// which tells work begun for the earlier card from new work.
void CertificateInfoModal::clearCardState()
{
    ++cardGeneration;
    ckaId.clear();
    cardSerialNumber.clear();
    tokenSerialNumber.clear();
    finalisedCertificate.clear();
    // The PIN and the two one-time codes go through wipe, unlike the plain values above, which are
    // just cleared.
    for (QString *secret : {&pin, &activationOtpCode, &pinResetOtpCode})
        wizardhelpers::wipe(*secret);
}

// Ends the listing thread and may be called when none exists. It blocks until the thread is done,
// so it must be called from the dialog's thread, not from the worker.
void CertificateInfoModal::finishListingWorker()
{
    if (!listDriversAction)
        return;
    // Disconnected before the wait, so a completion emitted while waiting does not start
    // on_List_Smartcards_Completed for a listing that is being dropped.
    QObject::disconnect(listDriversAction, nullptr, this, nullptr);
    // Deleting a QThread that still runs aborts the program, and this worker also writes to the
    // dialog's lists until it ends.
    listDriversAction->wait();
    delete listDriversAction;
    listDriversAction = nullptr;
    listingRunning = false;
}

// Starts over from an empty state and reads the cards on a worker. The former worker has to finish
// before the lists are cleared, because it holds pointers to them.
void CertificateInfoModal::listSmartcardsAndCertificates()
{
    finishListingWorker();
    renewalMode = false;
    clearCardState();
    // No entry has this index, so the first one shown counts as a change in
    // visualSmartcardAndCertificate.
    shownPairIndex = -1;
    smartcardDrivers.clear();
    pkcs11Cards.clear();
    certificates.clear();
    cardCertificatePairs.clear();
    showPage(PageListing);

    listingRunning = true;
    // The worker fills these members in place; leave them alone until actionCompleted has arrived
    // and finishListingWorker has run.
    listDriversAction = new Action_ListDrivers(&smartcardDrivers, &pkcs11Cards, &certificates,
                                               &cardCertificatePairs, this);
    connect(listDriversAction, &Action_ListDrivers::actionCompleted, this,
            &CertificateInfoModal::on_List_Smartcards_Completed);
    listDriversAction->start(QThread::InheritPriority);
}

// Decides by the cards, not the certificates: no card at all leads back to the info page with its
// notice, while a card without a certificate still goes on to the device page.
void CertificateInfoModal::on_List_Smartcards_Completed()
{
    // The worker has emitted its one signal; let it end before the lists are read.
    finishListingWorker();
    if (pkcs11Cards.empty()) {
        viewInfoPage();
        ui->lblNoSmartcardReader->show();
        // movie() is null while the label has no animation set.
        if (QMovie *token = ui->lbl_info_video->movie())
            token->start();
        ui->img_info_ListSCC->hide();
        ui->btn_info_nextPage->setEnabled(true);
        return;
    }
    ui->lblNoSmartcardReader->hide();
    viewSmartCardAndCertificateInfo();
}

// Hides the entry's widgets first and shows them again if there is something to list, so an empty
// list leaves a bare page instead of the previous card's data. Otherwise it starts at the first
// entry.
void CertificateInfoModal::viewSmartCardAndCertificateInfo()
{
    showPage(PageConnectedDevices);
    ui->lbl_conn_smartcardName->hide();
    ui->formCertInformation->hide();
    ui->btn_conn_ResetPIN->hide();
    ui->btn_conn_ChangePIN->hide();
    const int n = cardCertificatePairs.size();
    LOG(DEBUG) << "--> Number of certificate information: " << n;
    if (n < 1)
        return;
    ui->lbl_conn_smartcardName->show();
    selectedPairIndex = 0;
    visualSmartcardAndCertificate();
}

// For a card known from elsewhere: the lists shrink to this one pair and no listing worker is
// started.
void CertificateInfoModal::viewSmartCardAndCertificateInfo(const velk::kxsigner::pkcs11::PKCS11Card &card,
                                                           const velk::x509::Certificate &certificate)
{
    takeOverCard(card, certificate);
    viewSmartCardAndCertificateInfo();
}

// Makes the given card and certificate the whole listing, so that code reading the selection works
// as after a normal listing. A running listing is ended first, or it would write into the lists
// replaced here.
void CertificateInfoModal::takeOverCard(const velk::kxsigner::pkcs11::PKCS11Card &card,
                                        const velk::x509::Certificate &certificate)
{
    finishListingWorker();
    clearCardState();
    smartcardDrivers.clear();
    pkcs11Cards.assign(1, card);
    certificates.assign(1, certificate);
    cardCertificatePairs.clear();
    // Both numbers are positions, the card's in pkcs11Cards and the certificate's in certificates,
    // each of which now holds a single element.
    cardCertificatePairs.append(SmartCardAndCertificate{0, 0});
    selectedPairIndex = 0;
    // Equal to selectedPairIndex, so displaying this entry does not count as a change and does not
    // clear the card state a second time.
    shownPairIndex = 0;
}

// Shows the selected entry after forcing its index into range. With 3 entries, index 5 becomes 2
// and -1 becomes 0; with an empty list it becomes 0 and both arrows are disabled.
void CertificateInfoModal::visualSmartcardAndCertificate()
{
    const int n = cardCertificatePairs.size();
    const int i = selectedPairIndex;
    const int k = i < n ? i : n - 1;
    if (i >= n || i < 0)
        selectedPairIndex = std::max(k, 0);
    ui->btn_conn_back->setEnabled(k > 0);
    ui->btn_conn_forward->setEnabled(selectedPairIndex < n - 1);
    // The PIN and codes belong to the card shown before, so moving to another entry wipes them.
    // Redrawing the same entry keeps them.
    if (selectedPairIndex != shownPairIndex) {
        clearCardState();
        shownPairIndex = selectedPairIndex;
    }
    // Cards are present but none holds a certificate, so there is nothing to browse and another
    // page takes over.
    if (certificates.empty()) {
        viewCheckTckn();
        return;
    }
    visualShowSmartcardAndCertificateCaroussel();
    visualShowCertificateInfo();
}

void CertificateInfoModal::visualShowSmartcardAndCertificateCaroussel()
{
    const int n = cardCertificatePairs.size();
    if (selectedPairIndex < 0 || selectedPairIndex >= n)
        return;
    const SmartCardAndCertificate &pair = cardCertificatePairs.at(selectedPairIndex);
    // An entry may carry an index outside the list; the label then keeps its text. The test also
    // makes the cast to size_t valid.
    if (pair.cardIndex >= 0 && pair.cardIndex < qint64(pkcs11Cards.size()))
        ui->lbl_conn_smartcardName->setText(QString::fromStdString(pkcs11Cards[size_t(pair.cardIndex)].tokenLabel));
    ui->lbl_conn_certficateHolder->setText(
        hasSelectedCertificate() ? QString::fromStdString(getSelectedCertificate().subjectNameSurname) : QString());
    // Counts from one for the reader: index 0 of 3 entries shows "1 / 3".
    ui->lbl_cert_index_of_scc->setText(QString::number(selectedPairIndex + 1) + QStringLiteral(" / ") +
                                       QString::number(n));
    setShadow(ui->lblOuterCard, 40, 8, QColor(138, 66, 213, 80));
    setShadow(ui->lbl_certinfo_container, 52, 6, QColor(20, 10, 40, 20));
    setShadow(ui->frame_conn_quicktasks, 40, 8, QColor(138, 66, 213, 80));
    setShadow(ui->frame_conn_dunvale, 40, 8, QColor(138, 66, 213, 80));
}

// Fills the details and sets which tasks are offered. Each button hidden in one branch must be
// shown or set in the other, because the widgets are reused from entry to entry.
void CertificateInfoModal::visualShowCertificateInfo()
{
    ui->formCertInformation->show();
    ui->btn_conn_Refresh->setEnabled(true);
    ui->btn_conn_RemoveCertificate->setEnabled(false);
    if (!hasSelectedCertificate()) {
        // A card without a certificate beside cards with one: the card, no certificate tasks.
        for (QLabel *label : {ui->lbl_conn_certificateType, ui->lbl_conn_subjectCN, ui->lbl_conn_issuerCN,
                              ui->lbl_conn_validity, ui->lbl_cert_is_valid_or_not, ui->lbl_cert_days_remaining})
            label->clear();
        ui->btn_conn_ResetPIN->hide();
        ui->btn_conn_ChangePIN->hide();
        ui->btn_conn_RenewCertificate->hide();
        ui->btn_conn_SaveCertificate->hide();
        return;
    }
    ui->btn_conn_SaveCertificate->show();
    const velk::x509::Certificate certificate = getSelectedCertificate();
    ui->lbl_conn_certificateType->setText(tr("(NES) Nitelikli Elektronik Sertifika"));
    ui->lbl_conn_subjectCN->setText(QString::fromStdString(certificate.subject));
    ui->lbl_conn_issuerCN->setText(QString::fromStdString(certificate.issuerCommonName));
    const QDateTime end = wizardValidityEnd(certificate.notAfter);
    ui->lbl_conn_validity->setText(
        end.toTimeZone(QTimeZone("Europe/Istanbul")).toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")));
    // daysTo compares calendar dates: an end yesterday gives -1 and the expired text, an end later
    // today gives 0 and the remaining time.
    const qint64 days = QDateTime::currentDateTime().daysTo(end);
    if (days < 0) {
        ui->lbl_cert_is_valid_or_not->setText(tr("Sertifikanızın Süresi Dolmuş"));
        ui->lbl_cert_days_remaining->setText(tr("Yeni Sertifika Edin"));
    } else {
        ui->lbl_cert_is_valid_or_not->setText(tr("Geçerlilik Süresinin Dolmasına"));
        ui->lbl_cert_days_remaining->setText(buildDaysRemainingString(end));
    }
    const bool own = isOwnIssuer(certificate);
    // The PIN tasks are offered for certificates of the own issuer and hidden for all others.
    ui->btn_conn_ResetPIN->setVisible(own);
    ui->btn_conn_ChangePIN->setVisible(own);
    // Shown again for the next certificate of another issuer: an entry without a certificate
    // or a public-sector one hides it.
    ui->btn_conn_RenewCertificate->setVisible(!certificate_expiry::isPublicSectorIssuer(certificate));
}

// Returns a copy of the selected card, or a default one when the selection or its card index is
// out of range. Callers that need a card must therefore expect empty fields.
velk::kxsigner::pkcs11::PKCS11Card CertificateInfoModal::getSelectedSmartCard()
{
    LOG(INFO) << "List of cards & certificates: " << cardCertificatePairs.size();
    LOG(INFO) << "List of smartcards: " << pkcs11Cards.size();
    if (selectedPairIndex < 0 || selectedPairIndex >= cardCertificatePairs.size())
        return {};
    const qint64 index = cardCertificatePairs.at(selectedPairIndex).cardIndex;
    if (index < 0 || index >= qint64(pkcs11Cards.size()))
        return {};
    velk::kxsigner::pkcs11::PKCS11Card card = pkcs11Cards[size_t(index)];
    // The path is filled in on the copy, so the list keeps its empty value and the next call looks
    // it up again.
    if (card.driverPath.isEmpty())
        velk::smartcard::findDriverPathOfLibrary(getOperatingSystem(), card.library, &card.driverPath);
    return card;
}

// False for an entry whose certificate index is negative or past the list, which is how a card
// without a certificate appears. The sign is tested before the cast to an unsigned type.
bool CertificateInfoModal::hasSelectedCertificate() const
{
    if (selectedPairIndex < 0 || selectedPairIndex >= cardCertificatePairs.size())
        return false;
    const qint32 index = cardCertificatePairs.at(selectedPairIndex).certificateIndex;
    return index >= 0 && size_t(index) < certificates.size();
}

// Returned by value, so the caller's certificate stays valid when the lists are cleared. Without a
// selected certificate the fields are empty and the labels filled from them stay blank.
velk::x509::Certificate CertificateInfoModal::getSelectedCertificate() const
{
    if (!hasSelectedCertificate())
        return {};
    return certificates[size_t(cardCertificatePairs.at(selectedPairIndex).certificateIndex)];
}

QString CertificateInfoModal::getComputerFingerPrint() const
{
    QString fingerprint;
    velk::device::generateUniqueComputerFingerprint(fingerprint);
    return fingerprint;
}

QString CertificateInfoModal::getCertificateFingerprint()
{
    // A named copy, since the overload writes the driver path into the card it is given.
    velk::kxsigner::pkcs11::PKCS11Card card = getSelectedSmartCard();
    return getCertificateFingerprint(card, getSelectedCertificate());
}

// Builds the record array from the certificate's DER bytes, the token's serial number, the
// computer's fingerprint and the holder's identity number, and returns it as JSON text. The driver
// path is looked up before the token is read.
QString CertificateInfoModal::getCertificateFingerprint(velk::kxsigner::pkcs11::PKCS11Card &card,
                                                        const velk::x509::Certificate &certificate)
{
    velk::smartcard::findDriverPathOfLibrary(getOperatingSystem(), card.library, &card.driverPath);
    const velk::kxsigner::pkcs11::TokenInfo info = tokenInfoOf(card);
    QJsonArray records;
    QString error;
    velk::x509::buildCertificateSchemaJson({certificate.der}, QString::fromStdString(info.serialNumber),
                                           getComputerFingerPrint(),
                                           QString::fromStdString(certificate.subjectIdentityNumber),
                                           kHolderDigestKey, records, error);
    return QString::fromUtf8(QJsonDocument(records).toJson(QJsonDocument::Indented));
}

QString CertificateInfoModal::buildDaysRemainingString(const QDateTime &end)
{
    return buildDaysRemainingString(QDateTime::currentDateTime(), end);
}

// Takes the current time as a parameter, so the result depends on nothing but its arguments.
// Invalid times give empty text, and the time of day is dropped by passing on the dates alone.
QString CertificateInfoModal::buildDaysRemainingString(const QDateTime &now, const QDateTime &end)
{
    if (!now.isValid() || !end.isValid())
        return {};
    return certificate_expiry::remainingTimeText(end.date(), now.date(), true);
}

QString CertificateInfoModal::buildDateTimeStringForTurkiye(const std::string &validity)
{
    return wizardValidityEnd(validity).toString(QStringLiteral("dd/MM/yyyy HH:mm:ss"));
}

// Reads an amount written with a decimal point and writes it the Turkish way: "1250.50" becomes
// "1.250,50 TL" and "1250" becomes "1.250 TL". Text that is no finite number is returned
// unchanged, without the currency.
QString CertificateInfoModal::formatTL(const QString &amount)
{
    bool isNumber = false;
    const double value = QLocale::c().toDouble(amount, &isNumber);
    if (!isNumber || !std::isfinite(value))
        return amount;
    // Whole within the 32-bit range, tested without casting a value that does not fit.
    const bool inRange = value >= double(std::numeric_limits<qint32>::min()) &&
                         value <= double(std::numeric_limits<qint32>::max());
    const bool whole = inRange && value == std::trunc(value);
    return QLocale(QLocale::Turkish, QLocale::Turkey).toString(value, 'f', whole ? 0 : 2) + QStringLiteral(" TL");
}

void CertificateInfoModal::on_btn_conn_SaveCertificate_clicked()
{
    if (!hasSelectedCertificate())
        return;
    BoxGuard box(this);
    const QString name = QFileDialog::getSaveFileName(
        this, tr("Sertifikayı Kaydet"), QStandardPaths::writableLocation(QStandardPaths::DesktopLocation),
        tr("Sertifika (*.crt)"));
    // The file dialog runs its own event loop, so the state can change while it is open. That is
    // why mayGoOn is asked now and the certificate is read afterwards.
    if (name.isEmpty() || !box.mayGoOn())
        return;
    QFile file(name);
    if (!file.open(QIODevice::WriteOnly))
        return;
    const velk::x509::Certificate certificate = getSelectedCertificate();
    // Written as the raw DER bytes, with no text encoding around them.
    file.write(certificate.der);
    file.close();
    LOG(DEBUG) << "Saved certificate to " << name.toStdString();
}
