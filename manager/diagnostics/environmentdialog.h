/*
 * Declares a modeless-capable Qt dialog that keeps its own list of check results beside a pointer
 * to the manager. Results come in as a list through setResults, and the lookups by kind take their
 * answers from such a list. The form is held by pointer, so its layout stays out of this header.
 */
#pragma once

#include <QDialog>
#include <QList>

#include "environmentcheck.h"

class EnvironmentManager;
class QLabel;

QT_BEGIN_NAMESPACE
namespace Ui {
// Distinct from the dialog class of the same name below; code that deletes ui needs the full
// definition.
class EnvironmentDialog;
}
QT_END_NAMESPACE

// Shows the environment checks' results in Turkish and re-runs them through the manager.
class EnvironmentDialog : public QDialog {
    Q_OBJECT
public:
    explicit EnvironmentDialog(QWidget *parent = nullptr);
    ~EnvironmentDialog() override;

    // Not owned; kept for the re-check buttons.
    void setEnvironmentManager(EnvironmentManager *manager);
    void setResults(const QList<EnvironmentCheckResult> &results);
    void refreshUi();
    void clearUi();
    void populateOverallStatus();
    void populateAkisSection();
    void populatePkcs11Table();
    void populateSystemInfo();
    EnvironmentCheckResult findResult(EnvironmentCheckKind kind) const;
    QString statusTextForResult(const EnvironmentCheckResult &result) const;
    QString overallStatusText() const;
    QString firstAntivirusSummary() const;
    QString buildJavaDetailsText() const;
    QString buildAntivirusDetailsText() const;
    void setLabelTextSafe(QLabel *label, const QString &text);
    void setAkisActionButtonsEnabled(bool install, bool update, bool recheck);

private slots:
    // These names follow Qt's on_object_signal pattern, which connectSlotsByName matches at run
    // time, so renaming one side still compiles.
    void on_btnClose_clicked();
    void on_btnRecheckAll_clicked();
    void on_btnAkisInstall_clicked();
    void on_btnAkisUpdate_clicked();
    void on_btnAkisRecheck_clicked();
    void on_btnJavaDetails_clicked();
    void on_btnAntivirusDetails_clicked();

private:
    bool hasResult(EnvironmentCheckKind kind) const;
    void inform(const char *title, const QString &text);

    Ui::EnvironmentDialog *ui;
    // Null until setEnvironmentManager is called.
    EnvironmentManager *manager = nullptr;
    QList<EnvironmentCheckResult> results;
};
