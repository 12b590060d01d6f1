/*
 * Shows the results of the environment checks in a dialog and lets the user run them again. The
 * list `results` is the single source for the display: setResults and the recheck slots change it
 * and then call refreshUi, which resets the widgets to placeholders and fills each section from
 * the list. Sections look their result up by kind, and one without a result keeps its placeholder
 * or says so. Rechecks need a manager set beforehand; without one the user gets a message and the
 * list stays as it is. The Java and antivirus detail texts are built from the same list on demand.
 */
#include "environmentdialog.h"

#include <QCoreApplication>
#include <QHeaderView>
#include <QMessageBox>

#include <algorithm>

#include "environmentdialog-form.h"
#include "environmentmanager.h"

namespace {

// Free functions have no class to supply a translation context, so it is named here. Inside the
// dialog's members, `tr` finds the static class member first, not this function.
QString tr(const char *text)
{
    return QCoreApplication::translate("EnvironmentDialog", text);
}

QString valueOrDash(const QString &value)
{
    return value.trimmed().isEmpty() ? QStringLiteral("-") : value;
}

QString driverStatusText(const Pkcs11DriverInfo &driver)
{
    // The order goes from file to entry point. A found entry point implies a loaded module, so it
    // is tested before `libraryLoaded`; a module that loads without the entry point falls through
    // to "Yüklendi ama geçersiz".
    if (!driver.libraryExists)
        return tr("Bulunamadı");
    if (driver.entryPointFound)
        return tr("Geçerli");
    if (driver.libraryLoaded)
        return tr("Yüklendi ama geçersiz");
    return tr("Var ama yüklenemedi");
}

} // namespace

EnvironmentDialog::EnvironmentDialog(QWidget *parent) : QDialog(parent), ui(new Ui::EnvironmentDialog)
{
    ui->setupUi(this);
    QTableWidget *table = ui->tblPkcs11Drivers;
    // The count and order of these columns must match the `cells` list in populatePkcs11Table.
    table->setColumnCount(5);
    table->setHorizontalHeaderLabels({tr("Sürücü"), tr("Durum"), tr("Sürüm"), tr("Mimari"), tr("Yol")});
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setAlternatingRowColors(true);
    table->verticalHeader()->setVisible(false);
    table->horizontalHeader()->setStretchLastSection(true);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Puts the placeholders in place, so the dialog is presentable before setResults is called.
    clearUi();
}

EnvironmentDialog::~EnvironmentDialog()
{
    // Frees the struct of widget pointers; the widgets themselves are children of the dialog and
    // go with it.
    delete ui;
}

void EnvironmentDialog::setEnvironmentManager(EnvironmentManager *environmentManager)
{
    // The manager is not deleted by the dialog, so its owner must keep it alive while the recheck
    // buttons can be used.
    manager = environmentManager;
}

void EnvironmentDialog::setResults(const QList<EnvironmentCheckResult> &newResults)
{
    // When the dialog's own list is passed in, the copy is skipped but the display is still
    // redrawn.
    if (&newResults != &results)
        results = newResults;
    refreshUi();
}

void EnvironmentDialog::refreshUi()
{
    // Must run first: the sections below write just what they have a result for, so old values
    // would otherwise remain on screen.
    clearUi();
    populateOverallStatus();
    populateAkisSection();
    populatePkcs11Table();
    populateSystemInfo();
}

void EnvironmentDialog::clearUi()
{
    setLabelTextSafe(ui->lblOverallStatusValue, tr("Kontrol ediliyor..."));
    for (QLabel *label : {ui->lblAkisSystemPath, ui->lblAkisVersion, ui->lblAkisRecommended, ui->lblAkisArchitecture,
                          ui->lblAkisStatus, ui->lblJavaStatus, ui->lblAntivirusStatus})
        setLabelTextSafe(label, QStringLiteral("-"));
    ui->tblPkcs11Drivers->setRowCount(0);
    // Rechecking stays possible even with no result, while install and update wait for a status
    // that calls for them.
    setAkisActionButtonsEnabled(false, false, true);
}

QString EnvironmentDialog::overallStatusText() const
{
    const auto any = [&](EnvironmentSeverity severity) {
        return std::any_of(results.begin(), results.end(),
                           [&](const EnvironmentCheckResult &r) { return r.severity == severity; });
    };
    // The worst severity wins, so one Critical result outweighs several Warnings. Severity decides
    // here, not status: an unloaded configuration has status Error but severity Warning and gives
    // "Dikkat gerekli". An empty list passes both tests and is caught separately, before the
    // all-normal text.
    if (any(EnvironmentSeverityCritical))
        return tr("Kritik dikkat gerekli");
    if (any(EnvironmentSeverityWarning))
        return tr("Dikkat gerekli");
    if (results.isEmpty())
        return tr("Sonuç yok");
    return tr("Her şey normal görünüyor");
}

void EnvironmentDialog::populateOverallStatus()
{
    setLabelTextSafe(ui->lblOverallStatusValue, overallStatusText());
}

bool EnvironmentDialog::hasResult(EnvironmentCheckKind kind) const
{
    return std::any_of(results.begin(), results.end(), [&](const EnvironmentCheckResult &r) { return r.kind == kind; });
}

EnvironmentCheckResult EnvironmentDialog::findResult(EnvironmentCheckKind kind) const
{
    for (const EnvironmentCheckResult &result : results) {
        if (result.kind == kind)
            return result;
    }
    // This default result has kind None and status Unknown, so a caller can't easily tell it from
    // a real one; the sections therefore ask hasResult first. With duplicates of a kind, the first
    // in the list is used.
    return EnvironmentCheckResult();
}

QString EnvironmentDialog::statusTextForResult(const EnvironmentCheckResult &result) const
{
    switch (result.status) {
    case EnvironmentStatusOk:
        return tr("Kurulu ve geçerli");
    case EnvironmentStatusInfo:
        return tr("Bilgi");
    case EnvironmentStatusWarning:
        return tr("Uyarı");
    case EnvironmentStatusMissing:
        return tr("Kurulu değil");
    case EnvironmentStatusError:
        return tr("Hata");
    default:
        return tr("Bilinmiyor");
    }
}

void EnvironmentDialog::populateAkisSection()
{
    // The remaining AKIS labels keep the dash that clearUi gave them.
    if (!hasResult(EnvironmentCheckKindAkis)) {
        setLabelTextSafe(ui->lblAkisStatus, tr("AKİS sonucu bulunamadı"));
        setAkisActionButtonsEnabled(false, false, true);
        return;
    }
    const EnvironmentCheckResult akis = findResult(EnvironmentCheckKindAkis);
    setLabelTextSafe(ui->lblAkisSystemPath, valueOrDash(akis.path));
    setLabelTextSafe(ui->lblAkisVersion, valueOrDash(akis.version));
    setLabelTextSafe(ui->lblAkisRecommended, valueOrDash(akis.recommendedVersion));
    setLabelTextSafe(ui->lblAkisArchitecture, environmentArchitectureToString(akis.architecture));
    setLabelTextSafe(ui->lblAkisStatus, statusTextForResult(akis));
    // Missing enables install and Warning enables update, so the two are never on together. With
    // Error both are off and just the recheck is left.
    setAkisActionButtonsEnabled(akis.status == EnvironmentStatusMissing, akis.status == EnvironmentStatusWarning, true);
}

void EnvironmentDialog::populatePkcs11Table()
{
    QTableWidget *table = ui->tblPkcs11Drivers;
    table->setRowCount(0);
    if (!hasResult(EnvironmentCheckKindPkcs11))
        return;
    // findResult returns a temporary, but binding its member directly keeps the whole object alive
    // for the loop. Fetching the list through a function that returns a reference would not do so
    // before C++23.
    for (const Pkcs11DriverInfo &driver : findResult(EnvironmentCheckKindPkcs11).pkcs11Drivers) {
        const int row = table->rowCount();
        table->insertRow(row);
        // Follows the same preference as environmentInspectedPath, so the row shows the system
        // path when there is one.
        const QString path =
            driver.resolvedSystemPath.trimmed().isEmpty() ? driver.resolvedPath : driver.resolvedSystemPath;
        const QStringList cells = {driver.libraryName, driverStatusText(driver), valueOrDash(driver.version),
                                   environmentArchitectureToString(driver.architecture), path};
        for (int column = 0; column < cells.size(); ++column) {
            auto *item = new QTableWidgetItem(cells[column]);
            item->setFlags(item->flags() & ~Qt::ItemIsEditable);
            // The table takes ownership of the item, so it is not deleted here; setRowCount(0)
            // frees it later.
            table->setItem(row, column, item);
        }
    }
    table->resizeColumnsToContents();
}

void EnvironmentDialog::populateSystemInfo()
{
    if (hasResult(EnvironmentCheckKindJava)) {
        // The local copy is needed: `isDefault` is an iterator into it, and each call of
        // findResult returns a separate object.
        const QList<JavaRuntimeInfo> runtimes = findResult(EnvironmentCheckKindJava).javaRuntimes;
        const auto isDefault = std::find_if(runtimes.begin(), runtimes.end(),
                                            [](const JavaRuntimeInfo &runtime) { return runtime.isDefault; });
        // The default's version is read only after the comparison with end(). With three runtimes
        // and "17" as the default, the untranslated text is "3 sürüm bulundu, varsayılan: 17"; if
        // none is marked, the count stands alone.
        if (runtimes.isEmpty())
            setLabelTextSafe(ui->lblJavaStatus, tr("Java bulunamadı"));
        else if (isDefault != runtimes.end())
            setLabelTextSafe(ui->lblJavaStatus,
                             tr("%1 sürüm bulundu, varsayılan: %2").arg(runtimes.size()).arg(isDefault->version));
        else
            setLabelTextSafe(ui->lblJavaStatus, tr("%1 sürüm bulundu").arg(runtimes.size()));
    }
    // Without an antivirus result the label keeps its dash; "Bilgi yok" appears when the result
    // exists but lists no product.
    if (hasResult(EnvironmentCheckKindAntivirus))
        setLabelTextSafe(ui->lblAntivirusStatus, firstAntivirusSummary());
}

QString EnvironmentDialog::firstAntivirusSummary() const
{
    if (!hasResult(EnvironmentCheckKindAntivirus))
        return tr("Bilgi yok");
    const QList<AntivirusProductInfo> products = findResult(EnvironmentCheckKindAntivirus).antivirusProducts;
    if (products.isEmpty())
        return tr("Bilgi yok");
    // Just the first product counts for the label; buildAntivirusDetailsText shows the others.
    const AntivirusProductInfo &product = products.first();
    const bool named = !product.name.trimmed().isEmpty();
    // Comes before the protection test, so a product marked as not installed is never shown as
    // active, whatever its other flags say.
    if (!product.installed)
        return tr("Yüklü değil");
    if (product.realTimeProtection)
        return named ? tr("%1 (aktif)").arg(product.name) : tr("Aktif");
    return named ? tr("%1 (pasif)").arg(product.name) : tr("Kurulu ama pasif");
}

QString EnvironmentDialog::buildJavaDetailsText() const
{
    if (!hasResult(EnvironmentCheckKindJava))
        return tr("Java bilgisi bulunamadı.");
    const QList<JavaRuntimeInfo> runtimes = findResult(EnvironmentCheckKindJava).javaRuntimes;
    if (runtimes.isEmpty())
        return tr("Herhangi bir Java sürümü algılanmadı.");
    QStringList lines;
    for (const JavaRuntimeInfo &runtime : runtimes) {
        // Passing both values in one arg call fills them in a single pass, so a "%2" inside the
        // version text is not taken for a placeholder. A default runtime gives, for example,
        // "17.0.2 | /usr/lib/jvm/a | varsayılan", followed by its note if it has one.
        QString line = QStringLiteral("%1 | %2").arg(valueOrDash(runtime.version), valueOrDash(runtime.location));
        if (runtime.isDefault)
            line += tr(" | varsayılan");
        if (!runtime.note.trimmed().isEmpty())
            line += QStringLiteral(" | %1").arg(runtime.note);
        lines << line;
    }
    return lines.join(QLatin1Char('\n'));
}

QString EnvironmentDialog::buildAntivirusDetailsText() const
{
    if (!hasResult(EnvironmentCheckKindAntivirus))
        return tr("Antivirüs bilgisi bulunamadı.");
    const QList<AntivirusProductInfo> products = findResult(EnvironmentCheckKindAntivirus).antivirusProducts;
    if (products.isEmpty())
        return tr("Herhangi bir antivirüs bilgisi algılanmadı.");
    QStringList lines;
    for (const AntivirusProductInfo &product : products) {
        // Puts a blank line between products but not before the first. Two products without
        // summary and details thus give 4 + 1 + 4 = 9 lines.
        if (!lines.isEmpty())
            lines << QString();
        // A false `upToDate` is worded as unknown, not as outdated.
        lines << tr("Ürün: %1").arg(valueOrDash(product.name))
              << tr("Kurulu: %1").arg(product.installed ? tr("Evet") : tr("Hayır"))
              << tr("Gerçek zamanlı koruma: %1").arg(product.realTimeProtection ? tr("Açık") : tr("Kapalı"))
              << tr("Güncellik: %1").arg(product.upToDate ? tr("Güncel") : tr("Bilinmiyor"));
        if (!product.summary.trimmed().isEmpty())
            lines << tr("Özet: %1").arg(product.summary);
        if (!product.details.trimmed().isEmpty())
            lines << tr("Detay: %1").arg(product.details);
    }
    return lines.join(QLatin1Char('\n'));
}

void EnvironmentDialog::setLabelTextSafe(QLabel *label, const QString &text)
{
    if (label)
        label->setText(text);
}

void EnvironmentDialog::setAkisActionButtonsEnabled(bool install, bool update, bool recheck)
{
    ui->btnAkisInstall->setEnabled(install);
    ui->btnAkisUpdate->setEnabled(update);
    ui->btnAkisRecheck->setEnabled(recheck);
}

void EnvironmentDialog::inform(const char *title, const QString &text)
{
    // The title arrives untranslated and is translated here, whereas `text` must already be
    // translated by the caller. The call blocks until the user closes the box.
    QMessageBox::information(this, tr(title), text, QMessageBox::Ok);
}

void EnvironmentDialog::on_btnClose_clicked()
{
    reject();
}

void EnvironmentDialog::on_btnRecheckAll_clicked()
{
    if (!manager) {
        inform("Bilgi", tr("Yeniden kontrol işlemi için ortam yöneticisi atanmadı."));
        return;
    }
    // Replaces the whole list, so a kind absent from the new results falls back to its
    // placeholder.
    results = manager->runAllChecks();
    refreshUi();
}

void EnvironmentDialog::on_btnAkisRecheck_clicked()
{
    if (!manager) {
        inform("Bilgi", tr("AKİS yeniden kontrol işlemi için ortam yöneticisi atanmadı."));
        return;
    }
    // The id must equal the one AkisChecker::id returns.
    const EnvironmentCheckResult akis = manager->runCheck(QStringLiteral("akis"));
    const auto held = std::find_if(results.begin(), results.end(), [](const EnvironmentCheckResult &r) {
        return r.id.compare(QLatin1String("akis"), Qt::CaseInsensitive) == 0;
    });
    // Overwriting in place keeps the order and avoids a second AKIS entry. If the new result were
    // simply appended, findResult would stop at the older one and the display would not change.
    if (held != results.end())
        *held = akis;
    else
        results.append(akis);
    refreshUi();
}

void EnvironmentDialog::on_btnAkisInstall_clicked()
{
    inform("AKİS Kurulumu", tr("AKİS kurulum akışı henüz tamamlanmadı."));
}

void EnvironmentDialog::on_btnAkisUpdate_clicked()
{
    inform("AKİS Güncelleme", tr("AKİS güncelleme akışı henüz tamamlanmadı."));
}

void EnvironmentDialog::on_btnJavaDetails_clicked()
{
    inform("Java Detayları", buildJavaDetailsText());
}

void EnvironmentDialog::on_btnAntivirusDetails_clicked()
{
    inform("Antivirüs Detayları", buildAntivirusDetailsText());
}
