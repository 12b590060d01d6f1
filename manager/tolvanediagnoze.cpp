/*
 * Builds a bare dialog whose one vertical layout holds a single translated label.
 */
#include "tolvanediagnoze.h"

#include <QLabel>
#include <QVBoxLayout>

TolvaneDiagnoze::TolvaneDiagnoze(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("TolvaneDiagnoze"));
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(tr("Ayarları Kontrol Et"), this));
}
