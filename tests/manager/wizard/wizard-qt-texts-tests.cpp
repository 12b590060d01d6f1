// The toolkit's own texts in the wizard's boxes, with the translation the manager loads at its
// start: the deletion question's buttons read in Turkish.

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTranslator>

#include <gtest/gtest.h>

#include <memory>

#include "application-environment.h"
#include "certificateinfomodal.h"
#include "manager-startup.h"
#include "next-modal.h"
#include "wizard-test-support.h"

namespace {

using namespace tolvane::test;

// Translator, wizard and box handler are set up in that order, so the box is built with the
// Turkish texts already in place.
TEST(WizardQtTexts, TheDeletionQuestionsButtonsReadEvetAndHayir)
{
    // The pointer owns the translator and, declared before the wizard, outlives it; destroying a
    // QTranslator also takes it out of the application.
    const std::unique_ptr<QTranslator> translation(installQtTranslation(*qApp));
    ASSERT_NE(translation, nullptr) << "qtbase_tr.qm (qttranslations5-l10n) is not installed";

    TempDir dir;
    useFreshSettings(dir);
    CertificateInfoModal wizard(false, nullptr);
    wizard.show();
    wizard.viewSmartCardAndCertificateInfo(testCard("Tolvane TRV-320 Reader 00 01"),
                                           makeWizardCertificate(dir, "holder", "AYŞE YILMAZ", "4242", 100));
    wizard.viewDeleteCertificate();
    widget<QLineEdit>(&wizard, "itxt_deleteCert_PIN")->setText(QStringLiteral("2718"));

    QStringList buttons;
    {
        const auto answer = onNextModal<QMessageBox>([&](QMessageBox *box) {
            // Button texts carry a mnemonic mark: "&Evet" is collected as "Evet". The mark is
            // removed from a copy, so the button keeps it.
            for (QAbstractButton *button : box->buttons())
                buttons << button->text().remove(QLatin1Char('&'));
            saveWindow("delete-question-turkish", box);
            box->button(QMessageBox::No)->click();
        });
        widget<QPushButton>(&wizard, "btn_deleteCertificate_VerifyPIN")->click();
    }
    // The order of a box's buttons depends on the platform style; sorted, "Evet" comes before
    // "Hayır".
    buttons.sort();
    EXPECT_EQ(buttons, (QStringList{QStringLiteral("Evet"), QStringLiteral("Hayır")}));
    // The box was answered with No, so no deletion may have begun.
    EXPECT_FALSE(wizard.isDeleting());
}

} // namespace
