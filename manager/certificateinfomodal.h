#pragma once

#include <QDialog>

// The certificate wizard. This frame only opens it; its pages come with the wizard itself.
class CertificateInfoModal : public QDialog {
    Q_OBJECT
public:
    CertificateInfoModal(bool startCardListing, QWidget *parent);

    bool startsCardListing() const { return startCardListing; }

private:
    bool startCardListing;
};
