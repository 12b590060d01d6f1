/*
 * Builds the wizard's frameless window with its title label as the only content, and keeps the
 * flag that startsCardListing() hands back.
 */
#include "certificateinfomodal.h"

#include <QLabel>
#include <QVBoxLayout>

CertificateInfoModal::CertificateInfoModal(bool startCardListing, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), startCardListing(startCardListing)
{
    setObjectName(QStringLiteral("CertificateInfoModal"));
    setMinimumSize(820, 520);
    resize(1100, 660);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(tr("Akıllı Kart İşlemleri"), this));
}
