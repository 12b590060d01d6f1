// The environment check dialog on the X display with the results of the two checkers on real
// modules (SoftHSM2 standing in for the AKIS middleware), results made by hand for the states no
// checker of this program produces, its message boxes, and the tray manager's way to it.

#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>

#include <gtest/gtest.h>

#include "akischecker.h"
#include "application-environment.h"
#include "environmentconfigreader.h"
#include "environmentdialog.h"
#include "environmentmanager.h"
#include "next-modal.h"
#include "pkcs11driverchecker.h"
#include "test-support.h"
#include "tolvane-manager.h"

namespace {

using tolvane::test::TempDir;

const QString SoftHsm = QStringLiteral("/usr/lib/softhsm/libsofthsm2.so");
const QString OpenSc = QStringLiteral("/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so");

// The name must be the object name of a label inside the dialog, since the result of the lookup is
// used directly.
QString text(QWidget &dialog, const char *name)
{
    return dialog.findChild<QLabel *>(QLatin1String(name))->text();
}

QPushButton *button(QWidget &dialog, const char *name)
{
    // Looking a button up by its object name keeps the tests independent of its caption and its
    // place in the layout.
    return dialog.findChild<QPushButton *>(QLatin1String(name));
}

// Presses the button and returns the text of the information box it opens (answered with OK).
QString messageOf(QPushButton *pressed, QString *title = nullptr)
{
    QString shown;
    // The handler has to be in place before the click, because the modal box holds up click()
    // until it is answered. The button must be enabled too: click() does nothing on a disabled
    // one, no box opens, and an empty text comes back.
    const auto answer = tolvane::test::onNextModal<QMessageBox>([&](QMessageBox *box) {
        // Text and title are read before OK is pressed, as the box may be gone once it closes.
        shown = box->text();
        if (title)
            *title = box->windowTitle();
        box->button(QMessageBox::Ok)->click();
    });
    pressed->click();
    return shown;
}

QString configuration(const QString &akisPath)
{
    // The AKIS path fills both path and systemPath, and the other two modules have a path only.
    // The order of the libraries is the order of the table rows checked below.
    return QStringLiteral("<smartcard-config><libraries>"
                          "<library name=\"akisp11\"><driver operatingSystem=\"Linux_x64\" path=\"%1\" systemPath=\"%1\"/></library>"
                          "<library name=\"softhsm2\"><driver operatingSystem=\"Linux_x64\" path=\"%2\"/></library>"
                          "<library name=\"opensc\"><driver operatingSystem=\"Linux_x64\" path=\"%3\"/></library>"
                          "</libraries></smartcard-config>")
        .arg(akisPath, SoftHsm, OpenSc);
}

EnvironmentCheckResult result(EnvironmentCheckKind kind, EnvironmentStatus status, EnvironmentSeverity severity)
{
    // Only what the dialog's summary depends on is set. Tests add the runtimes or products they
    // need to the returned copy.
    EnvironmentCheckResult made;
    made.kind = kind;
    made.status = status;
    made.severity = severity;
    return made;
}

TEST(EnvironmentDialogTest, ShowsTheCheckersResultsAndRechecksTheAkisMiddleware)
{
    TempDir dir;
    // Nothing is at this path yet, so the first run finds the middleware missing. Later the test
    // puts a real module there.
    const QString akis = QString::fromStdString(dir.file("libakisp11.so"));
    // The checkers keep a pointer to the reader, so it is declared before the manager that owns
    // them and is destroyed after it.
    EnvironmentConfigReader reader;
    ASSERT_TRUE(reader.loadFromContents(configuration(akis)));
    EnvironmentManager manager;
    manager.registerChecker(new AkisChecker(&reader));
    manager.registerChecker(new Pkcs11DriverChecker(&reader));

    EnvironmentDialog dialog;
    // The text before any results arrive, which differs from the one shown for an empty list.
    EXPECT_EQ(text(dialog, "lblOverallStatusValue"), QStringLiteral("Kontrol ediliyor..."));
    dialog.setEnvironmentManager(&manager);
    dialog.setResults(manager.runAllChecks());
    dialog.show();

    // The missing AKIS library is Critical, and the most severe result decides the overall line
    // even though two PKCS#11 modules are valid.
    EXPECT_EQ(text(dialog, "lblOverallStatusValue"), QStringLiteral("Kritik dikkat gerekli"));
    EXPECT_EQ(text(dialog, "lblAkisStatus"), QStringLiteral("Kurulu değil"));
    EXPECT_EQ(text(dialog, "lblAkisSystemPath"), akis);
    EXPECT_EQ(text(dialog, "lblAkisVersion"), QStringLiteral("-"));
    EXPECT_EQ(text(dialog, "lblAkisRecommended"), QStringLiteral("2.6.2"));
    EXPECT_EQ(text(dialog, "lblAkisArchitecture"), QStringLiteral("Unknown"));
    // Installing is offered for a missing library, updating for an outdated one, so the two
    // buttons are not enabled together here.
    EXPECT_TRUE(button(dialog, "btnAkisInstall")->isEnabled());
    EXPECT_FALSE(button(dialog, "btnAkisUpdate")->isEnabled());
    // No Java or antivirus checker is registered, so there is no result of those kinds and the
    // labels keep a dash.
    EXPECT_EQ(text(dialog, "lblJavaStatus"), QStringLiteral("-"));
    EXPECT_EQ(text(dialog, "lblAntivirusStatus"), QStringLiteral("-"));

    auto *table = dialog.findChild<QTableWidget *>(QStringLiteral("tblPkcs11Drivers"));
    // A row appears for each configured driver, present or not, so the missing akisp11 has its row
    // as well.
    ASSERT_EQ(table->rowCount(), 3);
    EXPECT_EQ(table->horizontalHeaderItem(4)->text(), QStringLiteral("Yol"));
    const QStringList first = {table->item(0, 0)->text(), table->item(0, 1)->text(), table->item(0, 2)->text(),
                               table->item(0, 3)->text(), table->item(0, 4)->text()};
    EXPECT_EQ(first, (QStringList{QStringLiteral("akisp11"), QStringLiteral("Bulunamadı"), QStringLiteral("-"),
                                  QStringLiteral("Unknown"), akis}));
    EXPECT_EQ(table->item(1, 1)->text(), QStringLiteral("Geçerli"));
    EXPECT_EQ(table->item(2, 3)->text(), QStringLiteral("x64"));
    tolvane::test::saveWindow("environment-dialog-akis-missing", &dialog);

    QString title;
    EXPECT_EQ(messageOf(button(dialog, "btnJavaDetails"), &title), QStringLiteral("Java bilgisi bulunamadı."));
    EXPECT_EQ(title, QStringLiteral("Java Detayları"));
    EXPECT_EQ(messageOf(button(dialog, "btnAntivirusDetails")), QStringLiteral("Antivirüs bilgisi bulunamadı."));
    EXPECT_EQ(messageOf(button(dialog, "btnAkisInstall")), QStringLiteral("AKİS kurulum akışı henüz tamamlanmadı."));

    // The middleware arrives; its own re-check finds it.
    ASSERT_TRUE(QFile::copy(SoftHsm, akis));
    // This button runs the AKIS check alone and refreshes the labels from the manager's cache. The
    // table is drawn from the PKCS#11 result, which was not renewed, and so still says the module
    // is missing until everything is checked again.
    button(dialog, "btnAkisRecheck")->click();
    EXPECT_EQ(text(dialog, "lblAkisStatus"), QStringLiteral("Kurulu ve geçerli"));
    EXPECT_EQ(text(dialog, "lblAkisArchitecture"), QStringLiteral("x64"));
    EXPECT_FALSE(button(dialog, "btnAkisInstall")->isEnabled());
    EXPECT_EQ(manager.results().size(), 2) << "the manager's cache is updated in place";
    EXPECT_EQ(table->item(0, 1)->text(), QStringLiteral("Bulunamadı")) << "only the AKIS check ran again";
    button(dialog, "btnRecheckAll")->click();
    EXPECT_EQ(table->item(0, 1)->text(), QStringLiteral("Geçerli"));
    EXPECT_EQ(text(dialog, "lblOverallStatusValue"), QStringLiteral("Her şey normal görünüyor"));
    tolvane::test::saveWindow("environment-dialog-all-valid", &dialog);
}

TEST(EnvironmentDialogTest, StatesNoCheckerOfThisProgramProduces)
{
    EnvironmentDialog dialog;
    dialog.show();
    // An empty list is a finished check without results, so the overall text changes from "being
    // checked" to "no result", and the AKIS label gets a text of its own.
    dialog.setResults({});
    EXPECT_EQ(text(dialog, "lblOverallStatusValue"), QStringLiteral("Sonuç yok"));
    EXPECT_EQ(text(dialog, "lblAkisStatus"), QStringLiteral("AKİS sonucu bulunamadı"));

    EnvironmentCheckResult akis = result(EnvironmentCheckKindAkis, EnvironmentStatusWarning, EnvironmentSeverityWarning);
    EnvironmentCheckResult java = result(EnvironmentCheckKindJava, EnvironmentStatusOk, EnvironmentSeverityNone);
    // The three runtimes cover a missing note, a missing path and no default. In the message below
    // an empty path is printed as "-", while an empty note is left out together with its
    // separator: "17 | /opt/jdk17" but "11 | - | eski".
    java.javaRuntimes = {{QStringLiteral("17"), QStringLiteral("/opt/jdk17"), QString(), false},
                         {QStringLiteral("11"), QString(), QStringLiteral("eski"), false},
                         {QStringLiteral("21"), QStringLiteral("/opt/jdk21"), QString(), false}};
    EnvironmentCheckResult antivirus = result(EnvironmentCheckKindAntivirus, EnvironmentStatusOk, EnvironmentSeverityInfo);
    // The first product has its protection on and is up to date. The second has no name, its
    // protection is off and its freshness is not confirmed, which the message words as unknown and
    // not as outdated. Empty summary or detail lines are omitted.
    antivirus.antivirusProducts = {{QStringLiteral("Kalkan"), QString(), true, true, true, QStringLiteral("iyi"), QString()},
                                   {QString(), QString(), true, false, false, QString(), QStringLiteral("ayrıntı")}};
    dialog.setResults({akis, java, antivirus});
    // Warning is the highest severity among the three results, above the None of Java and the Info
    // of antivirus.
    EXPECT_EQ(text(dialog, "lblOverallStatusValue"), QStringLiteral("Dikkat gerekli"));
    EXPECT_FALSE(button(dialog, "btnAkisInstall")->isEnabled());
    EXPECT_TRUE(button(dialog, "btnAkisUpdate")->isEnabled());
    EXPECT_TRUE(button(dialog, "btnAkisRecheck")->isEnabled());
    EXPECT_EQ(text(dialog, "lblAkisSystemPath"), QStringLiteral("-"));
    EXPECT_EQ(text(dialog, "lblJavaStatus"), QStringLiteral("3 sürüm bulundu"));
    // With an active product in the list its name is shown, and the passive one appears only in
    // the details.
    EXPECT_EQ(text(dialog, "lblAntivirusStatus"), QStringLiteral("Kalkan (aktif)"));
    EXPECT_EQ(messageOf(button(dialog, "btnJavaDetails")),
              QStringLiteral("17 | /opt/jdk17\n11 | - | eski\n21 | /opt/jdk21"));
    EXPECT_EQ(messageOf(button(dialog, "btnAntivirusDetails")),
              QStringLiteral("Ürün: Kalkan\nKurulu: Evet\nGerçek zamanlı koruma: Açık\nGüncellik: Güncel\nÖzet: iyi\n\n"
                             "Ürün: -\nKurulu: Evet\nGerçek zamanlı koruma: Kapalı\nGüncellik: Bilinmiyor\nDetay: ayrıntı"));
    EXPECT_EQ(messageOf(button(dialog, "btnAkisUpdate")), QStringLiteral("AKİS güncelleme akışı henüz tamamlanmadı."));

    // Marking the third runtime adds the default to the status text, which takes its version, 21.
    // The count stays at 3.
    java.javaRuntimes[2].isDefault = true;
    // Leaves only the nameless product with its protection off, so the label changes from a name
    // to "installed but passive".
    antivirus.antivirusProducts.removeFirst();
    // One critical result of another kind is enough to lift the overall line from Warning to
    // Critical.
    EnvironmentCheckResult critical = result(EnvironmentCheckKindPkcs11, EnvironmentStatusMissing, EnvironmentSeverityCritical);
    dialog.setResults({akis, java, antivirus, critical});
    EXPECT_EQ(text(dialog, "lblOverallStatusValue"), QStringLiteral("Kritik dikkat gerekli"));
    EXPECT_EQ(text(dialog, "lblJavaStatus"), QStringLiteral("3 sürüm bulundu, varsayılan: 21"));
    EXPECT_EQ(text(dialog, "lblAntivirusStatus"), QStringLiteral("Kurulu ama pasif"));

    // Without a manager the re-check buttons only say so and change nothing.
    EXPECT_EQ(messageOf(button(dialog, "btnRecheckAll")),
              QStringLiteral("Yeniden kontrol işlemi için ortam yöneticisi atanmadı."));
    EXPECT_EQ(messageOf(button(dialog, "btnAkisRecheck")),
              QStringLiteral("AKİS yeniden kontrol işlemi için ortam yöneticisi atanmadı."));
    EXPECT_EQ(text(dialog, "lblJavaStatus"), QStringLiteral("3 sürüm bulundu, varsayılan: 21"));
}

TEST(EnvironmentDialogTest, TheTrayManagerRunsTheChecksOrSaysTheConfigurationIsMissing)
{
    // A fresh tray manager has no card configuration, so its first request must end in a warning
    // box and not in a dialog without rows.
    TolvaneManager manager(qApp, nullptr);
    QString warning;
    {
        // The block limits this handler to the one call it is meant for, before the next handler
        // waits for a window of another type.
        const auto answer = tolvane::test::onNextModal<QMessageBox>([&](QMessageBox *box) {
            warning = box->windowTitle() + QLatin1Char('|') + box->text();
            box->button(QMessageBox::Ok)->click();
        });
        manager.showEnvironmentDialog();
    }
    EXPECT_EQ(warning, QStringLiteral("Ortam Kontrolü|Akıllı kart yapılandırması yüklenmedi."));

    ASSERT_TRUE(manager.loadEnvironmentConfigFromXml(configuration(QStringLiteral("/nonexistent/libakisp11.so"))));
    // Starts at a value no table can have, so a dialog that never opened is not mistaken for one
    // with an empty table.
    int rows = -1;
    {
        const auto answer = tolvane::test::onNextModal<EnvironmentDialog>([&](EnvironmentDialog *dialog) {
            // The rows are read inside the handler because the dialog exists only during the call.
            // All three drivers are listed, although the AKIS path leads nowhere.
            rows = dialog->findChild<QTableWidget *>(QStringLiteral("tblPkcs11Drivers"))->rowCount();
            tolvane::test::saveWindow("environment-dialog-from-tray-manager", dialog);
            button(*dialog, "btnClose")->click();
        });
        manager.showEnvironmentDialog();
    }
    EXPECT_EQ(rows, 3);
    EXPECT_TRUE(manager.findChildren<EnvironmentDialog *>().isEmpty()) << "destroyed once closed";
    // Shown again, it runs the checks afresh with a manager cleared of the earlier checkers.
    const auto answer = tolvane::test::onNextModal<EnvironmentDialog>([&](EnvironmentDialog *dialog) { dialog->reject(); });
    // Returns once the handler has rejected the dialog. Closing by reject() takes the other way
    // out, after the Close button was used before.
    manager.showEnvironmentDialog();
}

} // namespace
