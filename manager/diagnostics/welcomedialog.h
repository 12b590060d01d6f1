#pragma once

#include <QDate>
#include <QDialog>
#include <QList>
#include <QPoint>

#include <vector>

#include "listdriversaction.h"

class QLabel;
class QMovie;

QT_BEGIN_NAMESPACE
namespace Ui {
class WelcomeDialog;
}
QT_END_NAMESPACE

// The first-run welcome wizard: greets, lists the cards and their certificates, shows them one at
// a time, sends a card without a certificate to activation in the certificate wizard, and ends on
// a product page. Activation is asked of whoever listens to certificateActivationRequested (the
// tray manager's certificate wizard).
class WelcomeDialog : public QDialog {
    Q_OBJECT
public:
    explicit WelcomeDialog(QWidget *parent);
    ~WelcomeDialog() override;

    void viewWelcomePage();
    void viewInfoPage();
    void viewActivateCertificate();
    void listSmartcardsAndCertificates();
    void viewSmartCardAndCertificateInfo();
    void visualSmartcardAndCertificate();
    void visualShowSmartcardAndCertificateCaroussel();
    void visualShowCertificateInfo();
    void viewCompleted();
    velk::kxsigner::pkcs11::PKCS11Card getSelectedSmartCard() const;
    velk::x509::Certificate getSelectedCertificate() const;

    // The time left until `end` as seen on `today`, in the wizard's 360-day reckoning
    // ("Son 1 Ay 5 Gün", " 1 Yıl 2 Ay 5 Gün", "Son").
    static QString remainingTimeText(const QDate &end, const QDate &today);

signals:
    void certificateActivationRequested();

public slots:
    void on_list_smartcards_completed();
    void closeEvent(QCloseEvent *event) override;
    void on_btn_exit_clicked();
    void on_btn_welcome_nextPage_clicked();
    void on_btn_info_nextPage_clicked();
    void on_btn_info_back_clicked();
    void on_btn_notactive_back_clicked();
    void on_btn_conn_back_2_clicked();
    void on_btn_conn_Refresh_clicked();
    void on_btn_conn_nextPage_clicked();
    void on_btn_notactive_nextPage_clicked();
    void on_btn_completed_close_clicked();
    void on_btn_completed_test_clicked();
    void on_btn_completed_inspect_lintreva_clicked();
    void on_btn_completed_inspect_dunvale_clicked();
    void on_btn_conn_back_clicked();
    void on_btn_conn_forward_clicked();
    void on_btn_completed_close_2_clicked();
    void on_btn_completed_test_2_clicked();
    void on_btn_welcome_close_clicked();
    void on_btn_cert_inspect_dunvale_clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    // A fresh animation for the label, owned by the dialog; the label's earlier one is freed.
    QMovie *playAnimation(QLabel *label, const char *path, const QSize &size, bool start = true);
    void openSite(const char *logText, const char *site);
    const SmartCardAndCertificate *currentPair() const;

    Ui::WelcomeDialog *ui;
    std::vector<velk::smartcard::SmartCard> drivers;
    std::vector<velk::kxsigner::pkcs11::PKCS11Card> cards;
    std::vector<velk::x509::Certificate> certificates;
    QList<SmartCardAndCertificate> pairs;
    int carouselIndex = 0;
    bool makerCertificateFound = false;
    QPoint dragOffset;
    Action_ListDrivers *worker = nullptr;
    bool listingPending = false;
};
