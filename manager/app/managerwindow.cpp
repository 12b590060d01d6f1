#include "managerwindow.h"

#include <QCheckBox>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace {

const char *const WindowIcon = "://images/tolvane-icon-2019.png";
constexpr int WindowWidth = 460;

} // namespace

ManagerWindow::ManagerWindow(QWidget *parent) : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("managerWindow"));
    setWindowTitle(tr("Tolvane"));
    setWindowIcon(QIcon(QString::fromLatin1(WindowIcon)));
    setMinimumWidth(WindowWidth);
    // Closing only hides it: the manager keeps running, and so does the service.
    setAttribute(Qt::WA_DeleteOnClose, false);

    auto *layout = new QVBoxLayout(this);
    auto *title = new QLabel(tr("Tolvane e-İmza Uygulaması"), this);
    title->setObjectName(QStringLiteral("managerTitle"));
    QFont titleFont = title->font();
    titleFont.setPointSize(titleFont.pointSize() + 4);
    titleFont.setBold(true);
    title->setFont(titleFont);
    // Room above the first line: the dot of a capital İ rises above the font's ascent.
    title->setContentsMargins(0, 6, 0, 0);
    layout->addWidget(title);

    stateLabel = new QLabel(this);
    stateLabel->setObjectName(QStringLiteral("serviceState"));
    // Names of users and modules come from outside: never read as markup.
    stateLabel->setTextFormat(Qt::PlainText);
    stateLabel->setWordWrap(true);
    layout->addWidget(stateLabel);
    layout->addSpacing(8);

    connect(addButton("certificatesButton", tr("Akıllı Kart İşlemleri")), &QPushButton::clicked, this,
            &ManagerWindow::certificatesRequested);
    connect(addButton("onlineTestButton", tr("Online Test")), &QPushButton::clicked, this,
            &ManagerWindow::onlineTestRequested);
    connect(addButton("logsButton", tr("Log Görüntüle")), &QPushButton::clicked, this, &ManagerWindow::logsRequested);
    connect(addButton("readinessButton", tr("Ayarları Kontrol Et")), &QPushButton::clicked, this,
            &ManagerWindow::readinessRequested);
    connect(addButton("restartButton", tr("Servisi Yeniden Başlat")), &QPushButton::clicked, this,
            &ManagerWindow::restartRequested);

    startAtLogin = new QCheckBox(tr("Oturum açılınca Tolvane'yi başlat"), this);
    startAtLogin->setObjectName(QStringLiteral("startAtLogin"));
    connect(startAtLogin, &QCheckBox::toggled, this, &ManagerWindow::startAtLoginToggled);
    layout->addWidget(startAtLogin);
    startAtLoginLabel = new QLabel(this);
    startAtLoginLabel->setObjectName(QStringLiteral("startAtLoginNote"));
    startAtLoginLabel->setTextFormat(Qt::PlainText);
    startAtLoginLabel->setWordWrap(true);
    startAtLoginLabel->hide();
    layout->addWidget(startAtLoginLabel);
    layout->addSpacing(8);

    connect(addButton("quitButton", tr("Uygulamayı Kapat")), &QPushButton::clicked, this, &ManagerWindow::quitRequested);
}

QPushButton *ManagerWindow::addButton(const char *objectName, const QString &text)
{
    auto *button = new QPushButton(text, this);
    button->setObjectName(QString::fromLatin1(objectName));
    button->setAutoDefault(false);
    layout()->addWidget(button);
    return button;
}

void ManagerWindow::setServiceState(const QString &text)
{
    stateLabel->setText(text);
}

QString ManagerWindow::serviceState() const
{
    return stateLabel->text();
}

void ManagerWindow::setStartAtLogin(bool on, bool available, const QString &note)
{
    // Only the user's click is a request.
    const QSignalBlocker quiet(startAtLogin);
    startAtLogin->setChecked(on);
    startAtLogin->setEnabled(available);
    startAtLoginLabel->setText(note);
    startAtLoginLabel->setVisible(!note.isEmpty());
}

QString ManagerWindow::startAtLoginNote() const
{
    return startAtLoginLabel->text();
}
