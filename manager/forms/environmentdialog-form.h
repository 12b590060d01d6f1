/*
 * Declares the widget pointers of the environment check dialog together with the two functions
 * that build the tree and write its texts. A dialog class holds one of these, calls setupUi with
 * itself, and then reaches its widgets through the members.
 */
#pragma once

#include <QDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

QT_BEGIN_NAMESPACE
namespace Ui {

// The environment check dialog's widget tree, object names and texts.
class EnvironmentDialog {
public:
    // The pointers have no value until setupUi has run. The class has no destructor that frees
    // them, since the widgets belong to the dialog's tree.
    QVBoxLayout *verticalLayout_2;
    QVBoxLayout *mainLayout;
    QLabel *lblDescription;
    QWidget *widget;
    QHBoxLayout *overallStatusLayout;
    QLabel *lblOverallStatusTitle;
    QLabel *lblOverallStatusValue;
    QLabel *lblAkisSection;
    QGroupBox *grpAkis;
    QVBoxLayout *verticalLayout;
    QGridLayout *akisGrid;
    QLabel *lblAkisSystemPathTitle;
    QLabel *lblAkisSystemPath;
    QLabel *lblAkisVersionTitle;
    QLabel *lblAkisVersion;
    QLabel *lblAkisRecommendedTitle;
    QLabel *lblAkisRecommended;
    QLabel *lblAkisArchitectureTitle;
    QLabel *lblAkisArchitecture;
    QLabel *lblAkisStatusTitle;
    QLabel *lblAkisStatus;
    QWidget *widget1;
    QHBoxLayout *akisButtonLayout;
    QPushButton *btnAkisRecheck;
    QPushButton *btnAkisUpdate;
    QPushButton *btnAkisInstall;
    QLabel *lblPkcs11Section;
    QTableWidget *tblPkcs11Drivers;
    QLabel *lblSystemSection;
    QGroupBox *grpSystemInfo;
    QVBoxLayout *verticalLayout_3;
    QGridLayout *systemGrid;
    QLabel *lblJavaTitle;
    QLabel *lblJavaStatus;
    QPushButton *btnJavaDetails;
    QLabel *lblAntivirusTitle;
    QLabel *lblAntivirusStatus;
    QPushButton *btnAntivirusDetails;
    QWidget *widget2;
    QHBoxLayout *bottomButtonsLayout;
    QPushButton *btnRecheckAll;
    QPushButton *btnClose;

    // Calls retranslateUi itself, so a new dialog needs no separate call.
    void setupUi(QDialog *dialog);
    // Call only after setupUi, as it writes through the members.
    void retranslateUi(QDialog *dialog);
};

} // namespace Ui
QT_END_NAMESPACE
