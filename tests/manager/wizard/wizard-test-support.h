#pragma once

#include <QDateTime>

// Helpers of the wizard tests: the widgets application, widgets by object name, certificates
// made with openssl, a private settings folder and screenshots.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QString>
#include <QWidget>

#include "certificateinfomodal.h"
#include "manager-cards-test-support.h"
#include "portal-stand-in.h"

namespace tolvane::test {

// The process's widgets application (made before anything asks for a core one).
void ensureWidgetsApplication();

// The wizard's settings (expiry suppressions) in a folder of this process, emptied.
void useFreshSettings(const TempDir &dir);

template <typename T> T *widget(QWidget *dialog, const char *name)
{
    T *found = dialog->findChild<T *>(QString::fromLatin1(name));
    if (!found)
        ADD_FAILURE() << "no widget " << name;
    return found;
}

// The wizard's portal settings for the stand-in: its host for both environments, its CA.
PortalConfiguration standInConfiguration(const PortalStandIn &portal, int timeoutMs = 30000);

QString labelText(QWidget *dialog, const char *name);

// The stand-in's requests to the path: how many, and the JSON body of the last one (empty when none).
size_t requestsTo(const PortalStandIn &portal, const QString &path);
QJsonObject lastBody(const PortalStandIn &portal, const QString &path);

// When a certificate of makeWizardCertificate ends: noon (UTC) of the day `days` from today.
QDateTime wizardCertificateEnd(int days);
// A certificate made by tests/manager/cards/make-certificate.py (python3-cryptography): self-signed,
// so the issuer's common name is `commonName`, with an identity number in the subject; its validity
// ends at wizardCertificateEnd(days) (negative days: in the past).
velk::x509::Certificate makeWizardCertificate(const TempDir &dir, const std::string &name,
                                              const std::string &commonName, const std::string &serial, int days);

velk::kxsigner::pkcs11::PKCS11Card testCard(const std::string &label);

// A shown wizard whose requests go to a fresh portal stand-in.
class WizardWithPortal : public ::testing::Test {
protected:
    void SetUp() override;
    // Waits until every request of the wizard has been answered and released.
    bool settled(int timeoutMs = 15000);
    // The text of the wizard's message box of that name; empty when there is none.
    QString shownText(const char *boxName = "portalFailureBox");
    // Deletes the wizard's message boxes.
    void dismissBoxes();

    TempDir dir;
    PortalStandIn portal;
    PortalConfiguration configuration;
    std::unique_ptr<CertificateInfoModal> wizard;
};

// Two press/release pairs posted to the button, both queued before the first is handled (a
// quick double click as the program receives it).
void postDoubleClick(QWidget *button);

// Saves the widget's picture under the screenshot folder as <name>.png.
void saveScreenshot(QWidget *widget, const std::string &name);

} // namespace tolvane::test
