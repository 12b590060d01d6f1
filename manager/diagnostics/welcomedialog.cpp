/*
 * Runs a paged wizard on one tab container whose tab bar is hidden, so the pages change from code.
 * Asking for the cards starts a worker thread that fills the dialog's lists; its completion signal
 * leads to the activation page, to the card carousel, or back to the info page with a notice. The
 * carousel index picks a pair, and the pair's indexes lead into the card and certificate lists, so
 * those lists are cleared and refilled together. A flag worked out from each listing chooses the
 * closing page. Closing the window or pressing Escape hides the dialog and keeps its state.
 */
#include "welcomedialog.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMovie>
#include <QScreen>
#include <QTabBar>
#include <QTimeZone>
#include <QUrl>

#include <easylogging++.h>

#include "certificateexpiry.h"
#include "diagnostics-resources.h"
#include "velk-akis-personalisation.h"
#include "velk-local-service.h"
#include "welcomedialog-form.h"
#include "window-handling.h"

namespace {

#define WELCOME_LOG LOG(INFO) << "WelcomeDialog: "

const char *const OnlineTestSite = velk::localservice::ONLINE_TEST_SITE;
const char *const LintrevaSite = "https://www.lintreva.com/";
const char *const DunvaleSite = "https://www.dunvale.com.tr/";

// These values go straight to setCurrentIndex, so they must follow the order of the tabs in the
// form.
enum Page { WelcomePage = 0, InfoPage = 1, CardsPage = 2, ActivationPage = 3, LintrevaEndPage = 4, DunvaleEndPage = 5 };

// Result of the card check for a card that holds no certificate.
constexpr unsigned long NoCertificateOnCard = 7;

} // namespace

WelcomeDialog::WelcomeDialog(QWidget *parent) : QDialog(parent), ui(new Ui::WelcomeDialog)
{
    WELCOME_LOG << "WelcomeDialog is now being shown";
    tolvane::diagnostics::initResources();
    // CustomizeWindowHint without any title hints leaves the window without a title bar, so the
    // mouse handlers below do the moving.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint);
    setFixedSize(972, 660);
    ui->setupUi(this);
    ui->tabContainer->tabBar()->hide();
    // primaryScreen is null when no screen is present, and the position is then left alone. On a
    // 1920x1080 screen at the origin the centre is (959, 539), which puts the top left corner at
    // (474, 210).
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect frame = geometry();
        frame.moveCenter(screen->geometry().center());
        move(frame.topLeft());
    }
    playAnimation(ui->lblBackgroundAnimation, "://resources/moving-waves-972x660.gif", QSize(972, 660));
    viewWelcomePage();
}

// Members are destroyed after this body has run, so the wait has to happen here, while the lists
// still exist.
WelcomeDialog::~WelcomeDialog()
{
    // The worker writes this dialog's lists until it ends.
    if (worker)
        worker->wait();
    delete ui;
}

// A QLabel does not own its movie, so a replaced one has to be freed here. The parent check limits
// that to movies made by this dialog, and deleteLater delays the deletion until the label already
// holds the new movie.
QMovie *WelcomeDialog::playAnimation(QLabel *label, const char *path, const QSize &size, bool start)
{
    if (QMovie *earlier = label->movie(); earlier && earlier->parent() == this)
        earlier->deleteLater();
    auto *movie = new QMovie(QString::fromLatin1(path), QByteArray(), this);
    movie->setScaledSize(size);
    label->setMovie(movie);
    if (start)
        movie->start();
    return movie;
}

void WelcomeDialog::viewWelcomePage()
{
    ui->tabContainer->setCurrentIndex(WelcomePage);
    playAnimation(ui->lbl_welcome_animation, "://resources/tolvane-products-v3-608x450.gif", QSize(608, 450));
}

void WelcomeDialog::viewInfoPage()
{
    ui->tabContainer->setCurrentIndex(InfoPage);
    ui->lblNoSmartcardReader->hide();
    playAnimation(ui->lbl_info_video, "://resources/scr-takma-240x240.gif", QSize(240, 240));
    // Loaded but not started; the next button starts it once a listing is asked for.
    playAnimation(ui->img_info_ListSCC, "://resources/rolling-white-v2-44x44.gif", QSize(32, 32), false);
    ui->img_info_ListSCC->hide();
    ui->btn_info_nextPage->setEnabled(true);
}

void WelcomeDialog::viewActivateCertificate()
{
    ui->tabContainer->setCurrentIndex(ActivationPage);
    playAnimation(ui->lbl_notactive_video, "://resources/quellor-mini-esim-400x400.gif", QSize(240, 240));
}

void WelcomeDialog::listSmartcardsAndCertificates()
{
    // One listing at a time, until its result has been read: a pending one fills the lists and
    // reports to this dialog anyway.
    if (listingPending)
        return;
    // Non-null here means an earlier listing whose result has been read, so the wait is short.
    // Deleting a QThread that is still running would abort the program.
    if (worker) {
        worker->wait(); // its run ends right after it has reported
        delete worker;
    }
    listingPending = true;
    // The worker gets pointers to these lists, so they are emptied before it starts; old pairs
    // would otherwise index into new cards and certificates.
    drivers.clear();
    cards.clear();
    certificates.clear();
    pairs.clear();
    makerCertificateFound = false;
    worker = new Action_ListDrivers(&drivers, &cards, &certificates, &pairs, this);
    // A signal emitted on the worker thread is queued to the dialog's thread, so the slot may
    // touch widgets. The connection is made before start so that a quick listing cannot finish
    // unheard.
    connect(worker, SIGNAL(actionCompleted()), this, SLOT(on_list_smartcards_completed()));
    worker->start(QThread::InheritPriority);
}

// Ends the pending state first, which lets the next listing start, then reads the lists the worker
// has filled. A single card without a certificate is enough for the activation page: certificate
// indexes 0 and -1 lead there even though the first card has one.
void WelcomeDialog::on_list_smartcards_completed()
{
    listingPending = false;
    const bool someCardWithout = std::any_of(pairs.begin(), pairs.end(), [](const SmartCardAndCertificate &pair) {
        return pair.certificateIndex == -1;
    });
    for (const SmartCardAndCertificate &pair : pairs) {
        // Guards the lookup below: -1 marks a card without a certificate, and an index past the
        // end would read outside the list.
        if (pair.certificateIndex < 0 || size_t(pair.certificateIndex) >= certificates.size())
            continue;
        if (certificate_expiry::isOwnIssuer(certificates[size_t(pair.certificateIndex)])) {
            makerCertificateFound = true;
            break;
        }
    }
    if (makerCertificateFound)
        WELCOME_LOG << "++++++ Tolvane certificate is found";
    else
        WELCOME_LOG << "------ Tolvane certificate is not found";
    if (someCardWithout)
        viewActivateCertificate();
    else
        viewSmartCardAndCertificateInfo();
}

// Opens the carousel at its first pair. With no pairs it falls back to the info page, and it does
// not use viewInfoPage for that because that function hides the missing reader notice shown here.
void WelcomeDialog::viewSmartCardAndCertificateInfo()
{
    ui->tabContainer->setCurrentIndex(CardsPage);
    ui->lbl_conn_smartcardName->hide();
    ui->formCertInformation->hide();
    if (!pairs.isEmpty()) {
        ui->lbl_conn_smartcardName->show();
        carouselIndex = 0;
        visualSmartcardAndCertificate();
        return;
    }
    ui->tabContainer->setCurrentIndex(InfoPage);
    ui->lblNoSmartcardReader->show();
    ui->img_info_ListSCC->hide();
    // The button was disabled when the listing began; enabling it again lets the user try once
    // more.
    ui->btn_info_nextPage->setEnabled(true);
}

// The pointer refers into the list itself, so it holds only until the next listing clears the
// pairs. It is null when the index is out of range, as with an empty list.
const SmartCardAndCertificate *WelcomeDialog::currentPair() const
{
    return carouselIndex >= 0 && carouselIndex < pairs.size() ? &pairs[carouselIndex] : nullptr;
}

void WelcomeDialog::visualSmartcardAndCertificate()
{
    const int count = pairs.size();
    if (count == 0)
        return;
    // The back and forward buttons change the index without checking it, and this brings it into
    // range. With three pairs, a step from 2 to 3 ends at 2 again.
    carouselIndex = std::clamp(carouselIndex, 0, count - 1);
    ui->btn_conn_back->setEnabled(carouselIndex > 0);
    ui->btn_conn_forward->setEnabled(carouselIndex < count - 1);
    const SmartCardAndCertificate &pair = pairs[carouselIndex];
    const velk::kxsigner::pkcs11::PKCS11Card &card = cards.at(size_t(pair.cardIndex));
    QByteArray serial, ckaId;
    // Asks the card in the slot again instead of relying on the listing alone. The serial and id
    // it can return are not used here.
    const unsigned long personalised = velk::kxsigner::pcsc::checkIfSmartCardIsPersonalized(card.slotId, &serial, &ckaId);
    // Either sign is enough: the check finds no certificate on the card now, or the listing had
    // none for it.
    if (personalised == NoCertificateOnCard || pair.certificateIndex < 0) {
        viewActivateCertificate();
        return;
    }
    visualShowSmartcardAndCertificateCaroussel();
    visualShowCertificateInfo();
}

void WelcomeDialog::visualShowSmartcardAndCertificateCaroussel()
{
    const velk::kxsigner::pkcs11::PKCS11Card card = getSelectedSmartCard();
    ui->lbl_conn_smartcardName->setText(QString::fromStdString(card.tokenLabel));
    ui->lbl_conn_certficateHolder->setText(QString::fromStdString(getSelectedCertificate().subjectNameSurname));
    // The index counts from 0 and the label from 1, so index 1 of three pairs reads "2 / 3".
    ui->lbl_cert_index_of_scc->setText(QStringLiteral("%1 / %2").arg(carouselIndex + 1).arg(pairs.size()));
}

void WelcomeDialog::visualShowCertificateInfo()
{
    // Undoes the disabling done when a refresh was asked for.
    ui->btn_conn_Refresh->setEnabled(true);
    ui->formCertInformation->show();
    const velk::x509::Certificate certificate = getSelectedCertificate();
    ui->lbl_conn_certificateType->setText(QStringLiteral("(NES) Nitelikli Elektronik Sertifika"));
    ui->lbl_conn_subjectCN->setText(QString::fromStdString(certificate.subject));
    ui->lbl_conn_issuerCN->setText(QString::fromStdString(certificate.issuerCommonName));

    const QDateTime end = certificate_expiry::endFromText(QString::fromStdString(certificate.notAfter));
    ui->lbl_conn_validity->setText(
        end.toTimeZone(QTimeZone("Europe/Istanbul")).toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")));

    const QDate today = QDate::currentDate();
    // daysTo is negative once the end date lies before today. An end on 10 May seen on 11 May
    // gives -1 and counts as expired; on 10 May itself it gives 0 and the remaining time is shown.
    if (today.daysTo(end.date()) < 0) {
        ui->lbl_cert_is_valid_or_not->setText(QStringLiteral("Sertifikanızın Süresi Dolmuş"));
        ui->lbl_cert_days_remaining->setText(QStringLiteral("Yeni Sertifika Edin"));
        ui->pnl_cert_switchover_dunvale->show();
    } else {
        ui->lbl_cert_is_valid_or_not->setText(QStringLiteral("Geçerlilik Süresinin Dolmasına"));
        ui->lbl_cert_days_remaining->setText(remainingTimeText(end.date(), today));
        ui->pnl_cert_switchover_dunvale->hide();
    }
}

QString WelcomeDialog::remainingTimeText(const QDate &end, const QDate &today)
{
    return certificate_expiry::remainingTimeText(end, today, false);
}

// The flag covers the whole listing, so the closing page does not depend on which card the
// carousel is showing.
void WelcomeDialog::viewCompleted()
{
    ui->tabContainer->setCurrentIndex(makerCertificateFound ? LintrevaEndPage : DunvaleEndPage);
}

// Returns a default card when there is no current pair or its index is out of range, so callers
// need no null check.
velk::kxsigner::pkcs11::PKCS11Card WelcomeDialog::getSelectedSmartCard() const
{
    const SmartCardAndCertificate *pair = currentPair();
    return pair && size_t(pair->cardIndex) < cards.size() ? cards[size_t(pair->cardIndex)]
                                                          : velk::kxsigner::pkcs11::PKCS11Card();
}

velk::x509::Certificate WelcomeDialog::getSelectedCertificate() const
{
    const SmartCardAndCertificate *pair = currentPair();
    return pair && pair->certificateIndex >= 0 && size_t(pair->certificateIndex) < certificates.size()
               ? certificates[size_t(pair->certificateIndex)]
               : velk::x509::Certificate();
}

void WelcomeDialog::openSite(const char *logText, const char *site)
{
    WELCOME_LOG << logText;
    QDesktopServices::openUrl(QUrl(QString::fromLatin1(site)));
}

void WelcomeDialog::on_btn_exit_clicked()
{
    hide();
}

void WelcomeDialog::on_btn_welcome_close_clicked()
{
    hide();
}

void WelcomeDialog::on_btn_completed_close_clicked()
{
    hide();
}

void WelcomeDialog::on_btn_completed_close_2_clicked()
{
    hide();
}

void WelcomeDialog::on_btn_welcome_nextPage_clicked()
{
    viewInfoPage();
}

void WelcomeDialog::on_btn_info_back_clicked()
{
    viewWelcomePage();
}

void WelcomeDialog::on_btn_info_nextPage_clicked()
{
    ui->img_info_ListSCC->show();
    // viewInfoPage makes this movie without starting it; the label has none before that page has
    // been prepared.
    if (QMovie *spinner = ui->img_info_ListSCC->movie())
        spinner->start();
    // Stays disabled until the info page is prepared again or a listing comes back empty.
    ui->btn_info_nextPage->setEnabled(false);
    listSmartcardsAndCertificates();
}

void WelcomeDialog::on_btn_conn_back_2_clicked()
{
    viewInfoPage();
}

void WelcomeDialog::on_btn_notactive_back_clicked()
{
    viewInfoPage();
}

void WelcomeDialog::on_btn_conn_Refresh_clicked()
{
    ui->btn_conn_Refresh->setEnabled(false);
    listSmartcardsAndCertificates();
}

void WelcomeDialog::on_btn_conn_back_clicked()
{
    --carouselIndex;
    visualSmartcardAndCertificate();
}

void WelcomeDialog::on_btn_conn_forward_clicked()
{
    ++carouselIndex;
    visualSmartcardAndCertificate();
}

void WelcomeDialog::on_btn_conn_nextPage_clicked()
{
    viewCompleted();
}

// Only announces the wish for activation; the dialog stays open unless a listener hides it.
void WelcomeDialog::on_btn_notactive_nextPage_clicked()
{
    emit certificateActivationRequested();
}

void WelcomeDialog::on_btn_completed_test_clicked()
{
    openSite("Opening online test", OnlineTestSite);
}

void WelcomeDialog::on_btn_completed_test_2_clicked()
{
    openSite("Opening online test", OnlineTestSite);
}

void WelcomeDialog::on_btn_completed_inspect_lintreva_clicked()
{
    openSite("Opening Lintreva", LintrevaSite);
}

void WelcomeDialog::on_btn_completed_inspect_dunvale_clicked()
{
    openSite("Opening Dunvale", DunvaleSite);
}

void WelcomeDialog::on_btn_cert_inspect_dunvale_clicked()
{
    openSite("Opening Dunvale", DunvaleSite);
}

void WelcomeDialog::mousePressEvent(QMouseEvent *event)
{
    dragOffset = tolvane::windowhandling::pressOffset(event);
}

void WelcomeDialog::mouseMoveEvent(QMouseEvent *event)
{
    tolvane::windowhandling::dragTo(this, event, dragOffset);
}

// Escape is taken first because QDialog would answer it with reject(), which also sends its
// finished signals.
void WelcomeDialog::keyPressEvent(QKeyEvent *event)
{
    if (!tolvane::windowhandling::hideOnEscape(this, event))
        QDialog::keyPressEvent(event);
}

// Ignoring the event keeps the window from being closed, so the dialog can be shown again later.
void WelcomeDialog::closeEvent(QCloseEvent *event)
{
    event->ignore();
    hide();
}
