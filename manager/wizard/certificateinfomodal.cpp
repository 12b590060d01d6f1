/*
 * Sets up the wizard dialog, switches its pages, fits it to the screen and takes it down again.
 * Pages are tabs with a hidden tab bar, and the view methods change them through showPage(), which
 * clears the secret fields of the page being left. Closing or pressing Escape just hides the
 * dialog; retire() ends its life, and waits for message boxes still running their own loop. The
 * destructor first cuts off network replies, then finishes the token workers, and wipes the card
 * state before the form is deleted.
 */
#include "certificateinfomodal.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMetaType>
#include <QMouseEvent>
#include <QMovie>
#include <QNetworkReply>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>

#include <algorithm>
#include <utility>

#include <easylogging++.h>

#include "form-pictures.h"
#include "maker-contact.h"
#include "wizard-form.h"
#include "wizard-helpers.h"


// Resources of a static library are linked in only when something refers to them.
static void initWizardAnimations()
{
    // The macro declares a function at global scope, so it would not link from inside a namespace;
    // hence this function stands outside the unnamed one.
    Q_INIT_RESOURCE(wizard_animations);
}

namespace {

constexpr int kMinimumWidth = 820;
constexpr int kMinimumHeight = 520;

} // namespace

CertificateInfoModal::CertificateInfoModal(bool startWizard, QWidget *parent, std::function<bool()> isConnectedToProd)
    : QDialog(parent), isConnectedToProd(std::move(isConnectedToProd)), ui(new Ui::CertificateInfoModal),
      startWizard(startWizard), portalConfiguration(PortalConfiguration::standard())
{
    // A static initialiser runs once per process, however many wizards are created. It must come
    // before setupUi(), which loads the form's pictures.
    static const bool formResources = [] {
        tolvane::forms::initPictures();
        initWizardAnimations();
        return true;
    }();
    Q_UNUSED(formResources);
    ui->setupUi(this);
    ui->label_91->setText(QString::fromUtf8(tolvane::forms::SupportPhone));

    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setModal(true);
    setSizeGripEnabled(true);
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    resize(designBaseSize());
    ui->tabContainer->tabBar()->hide();

    // Signals carrying this type between threads are queued, and Qt can queue only registered
    // types.
    static const int contextType =
        qRegisterMetaType<velk::kxsigner::pkcs11::SignerContext>("velk::kxsigner::pkcs11::SignerContext");
    Q_UNUSED(contextType);

    if (!connectToProd())
        ui->lblTestProd->setText(tr("Test Ortamına Bağlanır"));

    auto *background = new QMovie(QStringLiteral("://resources/dunvale-arkaplan-v2-972x660.gif"), QByteArray(), this);
    ui->lblBackgroundAnimation->setMovie(background);
    ui->lblBackgroundAnimation->setScaledContents(true);
    background->start();

    adjustDialogSizeForScreen();

    // When started directly, the welcome and info pages are skipped and the card listing begins
    // while the dialog is still being constructed.
    if (startWizard) {
        listSmartcardsAndCertificates();
        ui->btn_mobilekyc_back->hide();
    } else {
        viewWelcomePage();
    }
}

CertificateInfoModal::~CertificateInfoModal()
{
    // Replies still open are dropped: nothing of theirs may reach this half-destroyed dialog.
    for (PortalClient *client : findChildren<PortalClient *>(QString(), Qt::FindDirectChildrenOnly)) {
        for (QNetworkReply *reply : client->findChildren<QNetworkReply *>())
            QObject::disconnect(reply, nullptr, this, nullptr);
        delete client;
    }
    // The jobs end before the PIN is wiped and the widgets go, as a context such as the storing
    // one is built with that PIN.
    finishListingWorker();
    wizardhelpers::finishTokenJob(deletionWorker, deletionContext);
    wizardhelpers::finishTokenJob(storeWorker, storeContext);
    wizardhelpers::finishTokenJob(verifyWorker, verifyContext);
    wizardhelpers::finishTokenJob(keyGenerationWorker, keyGenerationContext);
    clearCardState(); // wipes the PIN and the one-time codes
    delete ui;
}

// Ends the wizard for good; a second call does nothing. With no box running it is deleted from the
// event loop, otherwise the last BoxGuard does it.
void CertificateInfoModal::retire()
{
    if (retired)
        return;
    retired = true;
    if (runningBoxes > 0) {
        // The box's loop runs on the stack: answer it, and the last guard deletes the wizard once
        // the loop has returned. (A native dialog may not close; the wizard then waits for it.)
        for (QDialog *box : findChildren<QDialog *>(QString(), Qt::FindDirectChildrenOnly)) {
            // Boxes run with exec() are application modal and hold a loop on the stack. Those
            // shown with open() are window modal, hold none and are passed over.
            if (box->isVisible() && box->windowModality() == Qt::ApplicationModal)
                box->reject();
        }
    }
    hide();
    if (runningBoxes == 0)
        deleteLater();
}

CertificateInfoModal::BoxGuard::BoxGuard(CertificateInfoModal *wizard) : wizard(wizard)
{
    ++wizard->runningBoxes;
}

// Counts down for nested boxes: with two guards the inner one goes from 2 to 1 and leaves the
// wizard alone, the outer reaches 0 and deletes it if retire() was called meanwhile.
CertificateInfoModal::BoxGuard::~BoxGuard()
{
    // Issued after the box's loop has returned, so it runs in the loop the slot was called from.
    if (--wizard->runningBoxes == 0 && wizard->retired)
        wizard->deleteLater();
}

// Without a callback the wizard counts as connected to production.
bool CertificateInfoModal::connectToProd() const
{
    return !isConnectedToProd || isConnectedToProd();
}

int CertificateInfoModal::currentPage() const
{
    return ui->tabContainer->currentIndex();
}

void CertificateInfoModal::showPage(Page page)
{
    // Showing the same page again keeps what was typed. The comparison must come before
    // setCurrentIndex(), while the old page is still current.
    if (currentPage() != page)
        clearSecretFields(Page(currentPage()));
    // Counts showings, not page changes: it also rises when the same page is shown again.
    ++pageGeneration;
    ui->tabContainer->setCurrentIndex(page);
}

namespace {

QScreen *sizingScreen(const QWidget *dialog)
{
    if (QScreen *own = dialog->screen())
        return own;
    if (const QWidget *parent = dialog->parentWidget())
        if (QScreen *parentScreen = parent->screen())
            return parentScreen;
    return QGuiApplication::primaryScreen();
}

} // namespace

double CertificateInfoModal::currentScaleFactor() const
{
    const QScreen *screen = sizingScreen(this);
    if (!screen)
        return 1.0;
    return scaleFactorFor(screen->availableGeometry());
}

// The tighter of width and height decides. A raw factor of 1.8 is cut to 1.0, so the dialog is not
// enlarged, and 0.6 is raised to 0.72.
double CertificateInfoModal::scaleFactorFor(const QRect &available)
{
    const double factor = std::min(available.width() / double(designBaseSize().width()),
                                   available.height() / double(designBaseSize().height()));
    return std::clamp(factor, 0.72, 1.0);
}

// Leaves 40 pixels free in each direction, but the minimum has the last word: with 800 pixels
// available the width is first at most 760 and then raised to a minimum of 820, wider than the
// screen.
QSize CertificateInfoModal::dialogSizeFor(const QRect &available, const QSize &minimum)
{
    const double factor = scaleFactorFor(available);
    const int width = std::min(available.width() - 40, int(designBaseSize().width() * factor));
    const int height = std::min(available.height() - 40, int(designBaseSize().height() * factor));
    return QSize(std::max(width, minimum.width()), std::max(height, minimum.height()));
}

void CertificateInfoModal::adjustDialogSizeForScreen()
{
    const QScreen *screen = sizingScreen(this);
    if (!screen)
        return;
    resize(dialogSizeFor(screen->availableGeometry(), minimumSize()));
}

// Centres on the parent's screen, not on the parent window itself, whose frame is used only when
// it has no screen.
void CertificateInfoModal::centerToTarget()
{
    QRect target;
    if (const QWidget *parent = parentWidget()) {
        if (const QScreen *screen = parent->screen())
            target = screen->availableGeometry();
        else
            target = parent->frameGeometry();
    } else if (const QScreen *primary = QGuiApplication::primaryScreen()) {
        target = primary->availableGeometry();
    }
    if (!target.isValid())
        return;
    const QRect frame = frameGeometry();
    // For a target from 0 to 1919 and a frame 972 wide, x is 959 - 485 = 474. Adding left and
    // right keeps the sum correct on a second screen that does not start at 0.
    const int x = (target.left() + target.right()) / 2 - (frame.right() - frame.left()) / 2;
    const int y = (target.top() + target.bottom()) / 2 - (frame.bottom() - frame.top()) / 2;
    move(x, y);
}

// QLabel does not own its movie, so the previous one is detached and deleted here; otherwise each
// showing would leave one behind until the label is destroyed. An invalid size keeps the picture's
// own size.
QMovie *CertificateInfoModal::playAnimation(QLabel *label, const QString &resource, const QSize &scaled, bool start)
{
    if (QMovie *previous = label->movie()) {
        label->setMovie(nullptr);
        previous->deleteLater();
    }
    auto *movie = new QMovie(resource, QByteArray(), label);
    if (scaled.isValid())
        movie->setScaledSize(scaled);
    label->setMovie(movie);
    if (start)
        movie->start();
    return movie;
}

void CertificateInfoModal::viewWelcomePage()
{
    showPage(PageWelcome);
    playAnimation(ui->lbl_welcome_animation, QStringLiteral("://resources/dunvale-animation-480x480.gif"), QSize());
}

void CertificateInfoModal::viewInfoPage()
{
    showPage(PageInfo);
    ui->lblNoSmartcardReader->hide();
    playAnimation(ui->lbl_info_video, QStringLiteral("://resources/token-240x240.gif"), QSize(240, 240));
    // Loaded but neither started nor visible; on_btn_info_nextPage_clicked() does both.
    playAnimation(ui->img_info_ListSCC, QStringLiteral("://resources/rolling-white-v2-44x44.gif"), QSize(32, 32),
                  false);
    ui->img_info_ListSCC->hide();
    // The Next button is disabled while the cards are listed, so returning to this page has to
    // enable it.
    ui->btn_info_nextPage->setEnabled(true);
}

void CertificateInfoModal::on_btn_welcome_close_clicked() { hide(); }
void CertificateInfoModal::on_btn_exit_clicked() { hide(); }
void CertificateInfoModal::on_btn_welcome_nextPage_clicked() { viewInfoPage(); }
void CertificateInfoModal::on_btn_info_back_clicked() { viewWelcomePage(); }

void CertificateInfoModal::on_btn_info_nextPage_clicked()
{
    ui->img_info_ListSCC->show();
    if (QMovie *spinner = ui->img_info_ListSCC->movie())
        spinner->start();
    ui->btn_info_nextPage->setEnabled(false);
    listSmartcardsAndCertificates();
}

void CertificateInfoModal::on_btn_conn_Refresh_clicked()
{
    ui->btn_conn_Refresh->setEnabled(false);
    listSmartcardsAndCertificates();
}

void CertificateInfoModal::on_btn_conn_back_clicked()
{
    --selectedPairIndex;
    visualSmartcardAndCertificate();
}

void CertificateInfoModal::on_btn_conn_forward_clicked()
{
    ++selectedPairIndex;
    visualSmartcardAndCertificate();
}

// Runs at each showing, so a changed screen is taken into account. The size comes first because
// centring measures the frame.
void CertificateInfoModal::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    adjustDialogSizeForScreen();
    centerToTarget();
}

void CertificateInfoModal::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
}

// Refusing the event keeps the dialog alive; it is hidden and can be shown again.
void CertificateInfoModal::closeEvent(QCloseEvent *event)
{
    event->ignore();
    hide();
}

void CertificateInfoModal::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        event->ignore();
        hide();
        return;
    }
    // The plain widget handling: Return and Enter do not press a default button.
    QWidget::keyPressEvent(event);
}

// The frameless window has no title bar, so dragging is done here. Pressed at (30,10) with the
// cursor later at (500,300), the window moves to (470,290).
void CertificateInfoModal::mousePressEvent(QMouseEvent *event)
{
    dragPosition = event->localPos().toPoint();
}

void CertificateInfoModal::mouseMoveEvent(QMouseEvent *event)
{
    move(event->globalPos() - dragPosition);
}
