#pragma once

// The certificate wizard: one frameless modal dialog whose pages (the tabs of its form) lead the
// user card by card through the certificate tasks. Every flow acts on the selected carousel
// entry and on the members below. Workers report by queued signals; portal replies arrive on
// the GUI thread.

#include <QByteArray>
#include <QDateTime>
#include <QDialog>
#include <QJsonObject>
#include <QList>
#include <QPoint>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "listdriversaction.h"
#include "portalclient.h"
#include "qrcodegenerator.h"
#include "tokenactions.h"
#include "velk-certificate.h"
#include "velk-pkcs11.h"
#include "velk-smartcard.h"
#include "wizard-portal.h"

class QLabel;
class QLineEdit;
class QJsonValue;
class QMovie;
class QProgressBar;
class QNetworkReply;
class QUrl;
class QWidget;

namespace Ui {
class CertificateInfoModal;
}

// The portal's answer to whether a sales channel renews a certificate.
struct SalesChannelInfo {
    bool canRenewFromChannel = false;
    int salesChannelType = 0;
    QString salesChannelName;
    QString salesChannelContact;
};

// The six prices of one price reply, each fixed with two decimals or empty.
struct CertificatePriceList {
    QString standard1YPrice;
    QString standard2YPrice;
    QString standard3YPrice;
    QString discounted1YPrice;
    QString discounted2YPrice;
    QString discounted3YPrice;
};

// A certificate's validity end text ("yyyy-MM-dd HH:mm:ss GMT") as a UTC date-time; invalid
// when it does not read.
QDateTime wizardValidityEnd(const std::string &validity);

class CertificateInfoModal : public QDialog {
    Q_OBJECT
public:
    enum Page {
        PageWelcome = 0,
        PageInfo,
        PageListing,
        PageNotPersonalized,
        PageCertificateExpired,
        PageCertificateAlmostExpired,
        PageRenewViaChannel,
        PageCertificatePrices,
        PageCustomerInfo,
        PageConnectedDevices,
        PageChangePin,
        PageChangePinSuccessful,
        PageResetOtp,
        PageResetPin,
        PageCheckTckn,
        PageIdVerificationMethods,
        PageMobileKycInfo,
        PageActivationMobileApp,
        PageShowQrCode,
        PageOtp,
        PageSetPin,
        PageDeleteCertificate,
        PageVerifyPin,
        PageStoreKeyPairCert,
        PageStoreKeyPairCertSucc,
        PageStoreCert,
        PageStoreCertSucc,
    };

    // isConnectedToProd is the manager's portal environment switch; without one the wizard talks
    // to production.
    CertificateInfoModal(bool startWizard, QWidget *parent, std::function<bool()> isConnectedToProd = {});
    ~CertificateInfoModal() override;

    bool connectToProd() const;
    // Hides the wizard for good (a card removal, or a new wizard in its place): a box it runs is
    // answered No/cancel, and the wizard deletes itself once no box of its own runs a loop.
    void retire();
    // Whether one of the wizard's boxes runs its own event loop on the stack.
    bool runsBox() const { return runningBoxes > 0; }
    // Whether the wizard was opened to list the cards at once.
    bool startsCardListing() const { return startWizard; }
    static QSize designBaseSize() { return QSize(1100, 660); }
    double currentScaleFactor() const;
    // The factor and size for a screen of this available geometry.
    static double scaleFactorFor(const QRect &available);
    static QSize dialogSizeFor(const QRect &available, const QSize &minimum);
    void adjustDialogSizeForScreen();
    void centerToTarget();
    // The portal hosts, CA file and time-out of later requests.
    void setPortalConfiguration(const PortalConfiguration &configuration) { portalConfiguration = configuration; }
    int currentPage() const;

    void viewWelcomePage();
    void viewInfoPage();

    // Listing, carousel and details.
    void listSmartcardsAndCertificates();
    bool isListing() const { return listingRunning; }
    void viewSmartCardAndCertificateInfo();
    void viewSmartCardAndCertificateInfo(const velk::kxsigner::pkcs11::PKCS11Card &card,
                                         const velk::x509::Certificate &certificate);
    void visualSmartcardAndCertificate();
    void visualShowSmartcardAndCertificateCaroussel();
    void visualShowCertificateInfo();
    velk::kxsigner::pkcs11::PKCS11Card getSelectedSmartCard();
    // False when the selected entry holds no certificate (the record is then left empty).
    bool hasSelectedCertificate() const;
    velk::x509::Certificate getSelectedCertificate() const;
    QString getComputerFingerPrint() const;
    QString getCertificateFingerprint();
    QString getCertificateFingerprint(velk::kxsigner::pkcs11::PKCS11Card &card,
                                      const velk::x509::Certificate &certificate);
    static QString buildDaysRemainingString(const QDateTime &end);
    static QString buildDaysRemainingString(const QDateTime &now, const QDateTime &end);
    static QString buildDateTimeStringForTurkiye(const std::string &validity);
    static QString formatTL(const QString &amount);

    // Expiry warnings and renewal entry.
    void viewCertificateExpired(const velk::kxsigner::pkcs11::PKCS11Card &card, const velk::x509::Certificate &certificate);
    void viewCertificateAlmostExpired(const velk::kxsigner::pkcs11::PKCS11Card &card, const velk::x509::Certificate &certificate);
    void visualRenewCertificateViaTolvane();
    void visualRenewCertificateViaChannel(SalesChannelInfo info);
    void server_CheckSalesChannelOfCertificate(const QString &deviceIdentifier, const QString &subjectIdentifier,
                                               const QString &certificateSerialNumber,
                                               std::function<void(QNetworkReply *)> callback);
    static SalesChannelInfo parseSalesChannelInfo(const QByteArray &body);
    static bool isExpiryWarningDue(const QString &serial);
    static void suppressExpiryWarning(const QString &serial, int days);
    static QString expiryWarningKey(const QString &serial);
    bool isRenewalMode() const { return renewalMode; }

    // Renewal prices.
    void viewCertificatePrices();
    void server_CheckRenewalPrice4Dunvale(const QString &deviceIdentifier, const QString &subjectIdentifier,
                                          const QString &certificateSerialNumber);
    void server_CheckRenewalPrice4Others(const QString &subjectIdentifier);
    void visualRetrievedRenewalPrices(const CertificatePriceList &prices);
    static CertificatePriceList readPriceList(const QJsonObject &reply);

    // PIN change and reset.
    void viewChangePIN();
    void viewChangePINSuccessful();
    // The text for a new PIN entry that is empty, shorter than 4 or longer than 9 characters;
    // empty when it passes.
    static QString newPinProblem(const QString &entry);
    static void showBanner(QLabel *banner, const QString &text);
    void viewResetPINSendOTP();
    void viewResetPINSetPIN();
    // The security-officer PIN of a GetTokenPin reply: a non-negative whole number or a string
    // of digits; empty for anything else.
    static QString soPinFromReply(const QJsonValue &data);
    // "Hata oluştu. Hata kodu: " and the code.
    static QString errorCodeText(long code);
    // Exactly six digits; a leading 0 is a digit like any other.
    static bool isSixDigitCode(const QString &code);
    // One-time code cells: a digit moves on to the next cell, anything else empties the cell.
    void checkOTPText(const QString &text, QLineEdit *previous, QLineEdit *current, QLineEdit *next);

    // Activation: identity check, identity verification, one-time code.
    void viewActivateCertificate();
    void viewCheckTckn();
    void viewChooseIdVerification();
    void viewMobileKYCInfo();
    void viewActivationMobileApp();
    void viewShowQRCode();
    void viewVerifyCellphoneOTP();
    // The portal's page where the identity of the card's holder is verified in the browser.
    QString identityVerificationAddress() const;

    // First PIN, certificate download and storing.
    void viewSetPIN();
    void viewStoreCertificate();
    void viewStoreCertificateSuccessful();
    void visualFirstCertificateDownloaded(const QByteArray &der);
    void visualNewCertificateDownloaded(const QByteArray &der);
    // The serial GetTokenPin names the card by: the token's, else the card's as hexadecimal text.
    QString soPinRequestSerial() const;
    bool isStoring() const { return storeWorker != nullptr; }

    // Certificate deletion.
    void viewDeleteCertificate();
    bool isDeleting() const { return deletionWorker != nullptr; }

    // Renewal key pair: the PIN check, the key-pair page that picks the route, the success page.
    void viewVerifyPIN();
    void viewCreateKeyPairAndCertificate();
    void viewCertificateRenewalSuccessful(const QByteArray &certificateDer);
    bool isVerifyingPin() const { return verifyWorker != nullptr; }
    bool isChangingPin() const { return pinChangeWorker != nullptr; }
    bool isGeneratingKeys() const { return keyGenerationWorker != nullptr; }
    // The key pair's label stem: "Dunvale-" and a new UUID's 32 hexadecimal digits.
    static QString newKeyLabel();
    void visualDownloadedCkaId(const QByteArray &downloadedCkaId);
    // Imports the portal's key pair into the token on the GUI thread and asks for its certificate.
    void visualDownloadedCkaIdAndRsaKeyPair(const QByteArray &downloadedCkaId, velk::x509::RsaKeyPair *keyPair);

    // Renewal identity check and customer application.
    // The prices page's renew button: the renewal route starts with the identity check.
    void startRenewalIdentityCheck(const velk::kxsigner::pkcs11::PKCS11Card &card,
                                   const velk::x509::Certificate &certificate);
    void viewCustomerApplication();
    // "Manufacturer: … | Model: … | SerialNumber: … | Label: …" of the token's information.
    static QString deviceDescription(const velk::kxsigner::pkcs11::TokenInfo &info);
    // The token's information; empty texts when it does not read (its code in `result` when
    // given, -1 when the module threw).
    static velk::kxsigner::pkcs11::TokenInfo tokenInfoOf(const velk::kxsigner::pkcs11::PKCS11Card &card,
                                                         int *result = nullptr);
    // The portal's renewal application form with the nonce as an encoded query item.
    QUrl renewalApplicationAddress(const QString &nonce) const;

    // Portal builders of the flows completed elsewhere: they send their request.
    void server_CheckTckn();
    void server_SendOTPForActivation();
    void server_VerifyOTPActivation(const QString &code);
    void server_GetSoPinAndSetFirstPin();
    void server_DownloadCertificate();
    void server_DownloadCertificateCompleted(const QString &identityNumber, const QString &serial);
    void server_CheckTcknV2(const QString &deviceSerialNumber, const QString &deviceDescription);
    void server_GenerateCkaId(const QString &smartCardSerialNumber, const QString &smartCardDetails);
    void server_CreateRsaKeyPairForDunvale(const QString &deviceSerialNumber, const QString &deviceDetail);
    void server_CreateRsaKeyPairForOthers(const QString &deviceSerialNumber, const QString &deviceDetail);
    void server_GenerateCertificateWithPublicKey(const QString &deviceSerialNumber,
                                                 const QString &publicKeyDerBase64);
    void server_CertificateRenewalGetNonce(const QString &certificateSerialNumber);
    void server_SendOTPForPinReset();
    void server_VerifyOTPForPinReset(const QString &code);
    void server_GetSoPinAndResetPin();

    // Per-card values the flows fill; tests read them.
    QByteArray ckaId;
    QString keyLabel;
    QByteArray cardSerialNumber;
    QString tokenSerialNumber;
    QString pin;
    QString activationOtpCode;
    QString pinResetOtpCode;
    QString identityNumber;

public slots:
    void on_List_Smartcards_Completed();
    void serverResponse_DownloadCertificate(QNetworkReply *reply);
    // pageLeft: the storing page was left while the portal confirmed.
    void serverResponse_DownloadCertificateCompleted(QNetworkReply *reply, bool pageLeft = false);
    void serverResponse_SendOTPForActivation(QNetworkReply *reply);
    void serverResponse_SendOTPForPinReset(QNetworkReply *reply);
    void serverResponse_VerifyOTPForActivation(QNetworkReply *reply);
    void serverResponse_VerifyOTPForPinReset(QNetworkReply *reply);
    void serverResponse_GetSoPinAndSetFirstPin(QNetworkReply *reply);
    void serverResponse_GetSoPinAndResetPin(QNetworkReply *reply);
    void serverResponse_CheckTckn(QNetworkReply *reply);
    void serverResponse_CheckTcknV2(QNetworkReply *reply);
    void serverResponse_GenerateCkaId(QNetworkReply *reply);
    void serverResponse_CreateRsaKeyPairForDunvale(QNetworkReply *reply);
    void serverResponse_CreateRsaKeyPairForOthers(QNetworkReply *reply);
    void serverResponse_GenerateCertificateWithPublicKey(QNetworkReply *reply);
    void serverResponse_CheckRenewalPrice4Dunvale(QNetworkReply *reply);
    void serverResponse_CheckRenewalPrice4Others(QNetworkReply *reply);
    void serverResponse_CertificateRenewalGetNonce(QNetworkReply *reply);

    void on_btn_welcome_nextPage_clicked();
    void on_btn_info_back_clicked();
    void on_btn_welcome_close_clicked();
    void on_btn_conn_Refresh_clicked();
    void on_btn_conn_ChangePIN_clicked();
    void on_btn_conn_SaveCertificate_clicked();
    void on_btn_info_nextPage_clicked();
    void on_btn_conn_ResetPIN_clicked();
    void on_btn_conn_back_clicked();
    void on_btn_conn_forward_clicked();
    void on_btn_exit_clicked();
    void on_btn_conn_RenewCertificate_clicked();
    void on_btn_certexpired_back_clicked();
    void on_btn_almostexpired_cancel_clicked();
    void on_btn_certprice_cancel_clicked();
    void on_btn_channel_cancel_clicked();
    void on_btnChangePin_clicked();
    void on_btn_conn_RemoveCertificate_clicked();
    void on_btn_notactive_nextPage_clicked();
    void on_btn_setpin_SetPIN_clicked();
    void on_btn_setpin_back_clicked();
    void on_btn_storeCert_Retry_clicked();
    void on_btn_storecert_back_clicked();
    void on_btn_storecertsucc_retry_clicked();
    void on_btn_checkTckn_Check_clicked();
    void on_btn_checkTckn_back_clicked();
    void on_btn_methods_mobileKYC_clicked();
    void on_btn_methods_edkKYC_clicked();
    void on_btn_methods_back_clicked();
    void on_btn_mobilekyc_open_video_clicked();
    void on_btn_mobilekyc_nextPage_clicked();
    void on_btn_mobilekyc_back_clicked();
    void on_btn_smobile_nextPage_clicked();
    void on_btn_mobile_back_clicked();
    void on_btn_showqrcode_nextPage_clicked();
    void on_btn_showqrcode_back_clicked();
    void on_btn_otp_verify_clicked();
    void on_btn_otp_back_clicked();
    void on_itxt_otp_cell_1_textChanged(const QString &text);
    void on_itxt_otp_cell_2_textChanged(const QString &text);
    void on_itxt_otp_cell_3_textChanged(const QString &text);
    void on_itxt_otp_cell_4_textChanged(const QString &text);
    void on_itxt_otp_cell_5_textChanged(const QString &text);
    void on_itxt_otp_cell_6_textChanged(const QString &text);
    void on_btn_deleteCertificate_VerifyPIN_clicked();
    void on_btn_keypairsucc_deleteCertificate_clicked();
    void on_btn_deletecert_back_clicked();
    void on_btn_chpin_back_clicked();
    void on_btn_chpinsucc_back_clicked();
    void on_btn_verifypin_VerifyPIN_clicked();
    void on_btn_keypairsucc_listSmartcards_clicked();
    void on_btn_custinfo_renewCert_clicked();
    void on_btn_custinfo_cancel_clicked();
    void on_btn_resetotp_send_clicked();
    void on_btn_resetotp_verify_clicked();
    void on_btn_resetotp_back_clicked();
    void on_btn_reset_ResetPin_clicked();
    void on_btn_reset_back_clicked();
    void on_itxt_resetotp_cell_1_textChanged(const QString &text);
    void on_itxt_resetotp_cell_2_textChanged(const QString &text);
    void on_itxt_resetotp_cell_3_textChanged(const QString &text);
    void on_itxt_resetotp_cell_4_textChanged(const QString &text);
    void on_itxt_resetotp_cell_5_textChanged(const QString &text);
    void on_itxt_resetotp_cell_6_textChanged(const QString &text);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // Held around each box that runs its own event loop: the wizard is never deleted under it.
    // After the box, a slot goes on only while mayGoOn().
    class BoxGuard {
    public:
        explicit BoxGuard(CertificateInfoModal *wizard);
        ~BoxGuard();
        BoxGuard(const BoxGuard &) = delete;
        BoxGuard &operator=(const BoxGuard &) = delete;
        bool mayGoOn() const { return !wizard->retired; }

    private:
        CertificateInfoModal *wizard;
    };

    // Makes the page current; a reply bound to the page it was sent from is dropped after this.
    void showPage(Page page);
    // The page's PIN and one-time-code fields; emptied when the page is left, or when their
    // operation ended in a way that asks for no correction.
    QList<QLineEdit *> secretFields(Page page) const;
    void clearSecretFields(Page page);
    // Empties the per-card values: a flow must never act on another card's.
    void clearCardState();
    // Makes the card and certificate the one carousel entry.
    void takeOverCard(const velk::kxsigner::pkcs11::PKCS11Card &card, const velk::x509::Certificate &certificate);
    // Lets a running listing finish and forgets its worker.
    void finishListingWorker();
    // Puts a new animation on the label (the label owns it, so revisits do not pile them up).
    QMovie *playAnimation(QLabel *label, const QString &resource, const QSize &scaled, bool start = true);
    QString selectedHolderName() const;
    // Checks the two new-PIN entries, the first failure shown under its field; the PIN becomes
    // `pin` when both pass.
    bool acceptNewPinPair(QLineEdit *first, QLineEdit *second, QLabel *firstError, QLabel *secondError);
    // Sets `pin` as the card's user PIN with the security-officer PIN of a GetTokenPin reply,
    // which never outlives the call: the card's result, or kSoPinUnusable (shown) when the
    // reply holds no usable one.
    static constexpr unsigned long kSoPinUnusable = ~0UL;
    unsigned long setPinWithSecurityOfficerPin(const wizardportal::Answer &answer, QLabel *errorLabel);
    void endFirstPinSetting();
    // Asks the user; false when a deletion still runs or the answer is not Yes.
    bool confirmDeletion();
    // With the CKA_ID of a renewal's new key pair: the certificate that renewal replaced.
    void startDeletion(const QString &tokenPin, const std::optional<QByteArray> &newKeyPairCkaId,
                       QProgressBar *progress, QLabel *errorLabel);
    void deletionFinished(int result, QProgressBar *progress, QLabel *errorLabel);
    void importServerKeyPair(const wizardportal::Answer &answer);
    // A reply carrying the issued certificate: a certificate that decodes is confirmed with the
    // portal, anything else is shown as an error.
    void finaliseDownloadedCertificate(const wizardportal::Answer &answer);
    // A failed download, confirmation or store: on the key-pair page when it is shown, else on
    // the storing page, which then ends its busy state.
    void showStoreFailure(const QString &text, bool offerRetry);
    // A failure on the key-pair page; its retry stores the kept certificate again.
    void showKeyPairFailure(const QString &text, bool offerRetry);
    void retryRenewalStore();
    // True when the reply was a failure (and was shown) or empty.
    bool reportedDownloadFailure(const wizardportal::Answer &answer);
    // Reads the selected card's serial number and CKA_ID afresh; false (both left empty) when
    // the read fails or gives an empty value.
    bool readCardIdentity(unsigned long *result);
    QList<QLineEdit *> resetOtpCells() const;
    QList<QLineEdit *> activationOtpCells() const;
    QString portalHost() const;
    void restoreQrPage(const QString &text);
    static QString oneMinuteText();
    // The text of a refused identity check or code request: the known codes' own, else code and message.
    static QString identityRefusalText(const wizardportal::Answer &answer);
    static QString joinedCode(const QList<QLineEdit *> &cells);
    void checkRenewalIdentity(const velk::kxsigner::pkcs11::PKCS11Card &card, const velk::x509::Certificate &certificate);
    void startRenewal();
    void bindRenewalStart(QWidget *button);
    void fillDurationChoice(QWidget *combo, const QDateTime &end);
    void suppressFromChoice(QWidget *checkBox, QWidget *combo);
    void handlePriceReply(QNetworkReply *reply);

    // One portal request: sends the body to the path and hands the reply to onReply on the GUI
    // thread. With pageBound the reply is dropped when a listing runs or the page has been left.
    void sendPortalRequest(const QString &path, const QString &operation, const QJsonObject &body,
                           std::function<void(QNetworkReply *)> onReply, bool pageBound);
    // A finished reply read whole, its code logged and, off production, its body (redacted).
    PortalReply collectLogged(QNetworkReply *reply, bool secretPayload) const;
    // The reply handler, run only while the card and certificate it was sent for are still the
    // wizard's (no listing, card take-over or carousel move since).
    std::function<void(QNetworkReply *)> boundToCard(std::function<void(QNetworkReply *)> onReply);
    // Reads a finished reply as the portal conventions say, logging as it goes.
    wizardportal::Answer readAnswer(QNetworkReply *reply, const wizardportal::Envelope &envelope,
                                    const QString &operation, bool secretPayload = false);
    void showPortalFailure(const QString &text);

    std::function<bool()> isConnectedToProd;
    Ui::CertificateInfoModal *ui;
    QrCodeGenerator qrCodeGenerator;
    std::vector<velk::smartcard::SmartCard> smartcardDrivers;
    std::vector<velk::kxsigner::pkcs11::PKCS11Card> pkcs11Cards;
    std::vector<velk::x509::Certificate> certificates;
    QList<SmartCardAndCertificate> cardCertificatePairs;
    int selectedPairIndex = 0;
    QPoint dragPosition;
    QByteArray downloadedCertificate;
    bool renewalMode = false;
    Action_ListDrivers *listDriversAction = nullptr;

    bool startWizard;
    PortalConfiguration portalConfiguration;
    bool listingRunning = false;
    quint64 pageGeneration = 0;
    quint64 cardGeneration = 0;
    int shownPairIndex = -1;
    QMetaObject::Connection priceRenewConnection;
    // The running deletion: the worker holds the context until its result has been handled.
    std::unique_ptr<velk::kxsigner::pkcs11::SignerContext> deletionContext;
    std::unique_ptr<Action_DeleteCertificateObjects> deletionWorker;
    std::unique_ptr<velk::kxsigner::pkcs11::SignerContext> verifyContext;
    std::unique_ptr<Action_VerifyPIN> verifyWorker;
    std::unique_ptr<velk::kxsigner::pkcs11::SignerContext> keyGenerationContext;
    std::unique_ptr<Action_GenerateRsaKeys> keyGenerationWorker;
    std::unique_ptr<velk::kxsigner::pkcs11::SignerContext> storeContext;
    std::unique_ptr<Action_StoreCertificate> storeWorker;
    std::unique_ptr<Action_ChangePin> pinChangeWorker;
    // From a "Tanımla" click until its GetTokenPin reply and the card call after it are done.
    bool settingFirstPin = false;
    // Confirmed by the portal but not yet stored: a retry stores it without downloading again.
    QByteArray finalisedCertificate;
    int runningBoxes = 0;
    bool retired = false;
};
