/*
 * Builds the environment check dialog from top to bottom: a description, an overall status line,
 * the AKİS details with their buttons, the driver table, the system details and a closing button
 * row. setupUi first creates and names the widgets and places them in nested layouts, then has
 * retranslateUi write the texts, and last connects the dialog's slots by object name. That order
 * matters, because the texts go through the widget pointers and the connections go by the names.
 * Value labels and table rows get no real content here.
 */
#include "environmentdialog-form.h"

#include <QCoreApplication>
#include <QSpacerItem>

#include "form-helpers.h"

using tolvane::forms::named;

namespace {

// Makes a label in bold through its font rather than a style sheet; the text comes later from
// retranslateUi.
QLabel *gridTitle(QWidget *parent, const char *name)
{
    auto *label = named(new QLabel(parent), name);
    QFont font;
    font.setBold(true);
    font.setWeight(75);
    label->setFont(font);
    return label;
}

} // namespace

// Must run once on a fresh dialog before any member is used. The dialog or one of its child
// widgets is given as parent to the widgets, so they are deleted along with it.
void Ui::EnvironmentDialog::setupUi(QDialog *dialog)
{
    dialog->setObjectName(QStringLiteral("EnvironmentDialog"));
    dialog->resize(899, 679);
    verticalLayout_2 = named(new QVBoxLayout(dialog), "verticalLayout_2");
    // Has no parent yet; it joins the dialog when verticalLayout_2 takes it in at the end.
    mainLayout = named(new QVBoxLayout(), "mainLayout");

    lblDescription = named(new QLabel(dialog), "lblDescription");
    lblDescription->setStyleSheet(
        QStringLiteral("QLabel {\n\tmax-height: 28px;\n\tpadding-top: 6px;\n\tpadding-bottom: 6px;\n\tpadding-left: 6px;\n}"));
    mainLayout->addWidget(lblDescription);

    widget = named(new QWidget(dialog), "widget");
    // Equal minimum and maximum heights keep this row at 32 pixels when the dialog is resized.
    widget->setMinimumHeight(32);
    widget->setMaximumHeight(32);
    widget->setStyleSheet(QStringLiteral("QWidget {\n}"));
    overallStatusLayout = named(new QHBoxLayout(widget), "overallStatusLayout");
    lblOverallStatusTitle = named(new QLabel(widget), "lblOverallStatusTitle");
    lblOverallStatusTitle->setStyleSheet(QStringLiteral("QLabel {\n        font-weight: bold;\n}"));
    overallStatusLayout->addWidget(lblOverallStatusTitle);
    lblOverallStatusValue = named(new QLabel(widget), "lblOverallStatusValue");
    lblOverallStatusValue->setStyleSheet(QStringLiteral("QLabel {\n}"));
    overallStatusLayout->addWidget(lblOverallStatusValue);
    mainLayout->addWidget(widget);

    lblAkisSection = named(new QLabel(dialog), "lblAkisSection");
    lblAkisSection->setStyleSheet(QStringLiteral("QLabel {\n\tfont-weight: bold;\n\tmax-height: 24px;\n}"));
    mainLayout->addWidget(lblAkisSection);
    grpAkis = named(new QGroupBox(dialog), "grpAkis");
    verticalLayout = named(new QVBoxLayout(grpAkis), "verticalLayout");
    akisGrid = named(new QGridLayout(), "akisGrid");
    // Addresses of the member pointers, so that the loop below can fill the members themselves.
    // Each row holds a title and its value.
    QLabel **akisRows[][2] = {{&lblAkisSystemPathTitle, &lblAkisSystemPath},
                              {&lblAkisVersionTitle, &lblAkisVersion},
                              {&lblAkisRecommendedTitle, &lblAkisRecommended},
                              {&lblAkisArchitectureTitle, &lblAkisArchitecture},
                              {&lblAkisStatusTitle, &lblAkisStatus}};
    // Runs parallel to akisRows: the same row and column must describe the same label. A new row
    // has to be added to both tables and to the loop's limit of 5.
    const char *akisNames[][2] = {{"lblAkisSystemPathTitle", "lblAkisSystemPath"},
                                  {"lblAkisVersionTitle", "lblAkisVersion"},
                                  {"lblAkisRecommendedTitle", "lblAkisRecommended"},
                                  {"lblAkisArchitectureTitle", "lblAkisArchitecture"},
                                  {"lblAkisStatusTitle", "lblAkisStatus"}};
    // Row 1, for example, makes the version title in column 0 and the version value in column 1,
    // both children of the group box.
    for (int row = 0; row < 5; ++row) {
        *akisRows[row][0] = gridTitle(grpAkis, akisNames[row][0]);
        *akisRows[row][1] = named(new QLabel(grpAkis), akisNames[row][1]);
        akisGrid->addWidget(*akisRows[row][0], row, 0);
        akisGrid->addWidget(*akisRows[row][1], row, 1);
    }
    // A path can be long; wrapping lets it take more lines instead of widening the dialog.
    lblAkisSystemPath->setWordWrap(true);
    verticalLayout->addLayout(akisGrid);
    mainLayout->addWidget(grpAkis);

    widget1 = named(new QWidget(dialog), "widget1");
    widget1->setMinimumHeight(48);
    widget1->setMaximumHeight(24);
    widget1->setStyleSheet(QStringLiteral("QWidget {\n\tmax-height: 24px;\n}"));
    akisButtonLayout = named(new QHBoxLayout(widget1), "akisButtonLayout");
    btnAkisRecheck = named(new QPushButton(widget1), "btnAkisRecheck");
    btnAkisUpdate = named(new QPushButton(widget1), "btnAkisUpdate");
    btnAkisInstall = named(new QPushButton(widget1), "btnAkisInstall");
    for (QPushButton *button : {btnAkisRecheck, btnAkisUpdate, btnAkisInstall})
        akisButtonLayout->addWidget(button);
    // The expanding spacer comes after the buttons and takes the spare width, which keeps them at
    // the left.
    akisButtonLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    mainLayout->addWidget(widget1);

    lblPkcs11Section = named(new QLabel(dialog), "lblPkcs11Section");
    lblPkcs11Section->setStyleSheet(
        QStringLiteral("QLabel {\n\tfont-weight: bold;\n\tmax-height: 24px;\n\tpadding-top: 12px;\n}"));
    mainLayout->addWidget(lblPkcs11Section);
    tblPkcs11Drivers = named(new QTableWidget(dialog), "tblPkcs11Drivers");
    tblPkcs11Drivers->setColumnCount(5);
    // The header items are created empty because horizontalHeaderItem returns null for a column
    // without one, and retranslateUi writes through that pointer.
    for (int column = 0; column < 5; ++column)
        tblPkcs11Drivers->setHorizontalHeaderItem(column, new QTableWidgetItem());
    // The table is held at 128 pixels; rows that do not fit are reached by scrolling.
    tblPkcs11Drivers->setMinimumHeight(128);
    tblPkcs11Drivers->setMaximumHeight(128);
    mainLayout->addWidget(tblPkcs11Drivers);

    lblSystemSection = named(new QLabel(dialog), "lblSystemSection");
    lblSystemSection->setStyleSheet(QStringLiteral("QLabel {\n\tfont-weight: bold;\n\tmax-height: 24px;\n}"));
    mainLayout->addWidget(lblSystemSection);
    grpSystemInfo = named(new QGroupBox(dialog), "grpSystemInfo");
    verticalLayout_3 = named(new QVBoxLayout(grpSystemInfo), "verticalLayout_3");
    systemGrid = named(new QGridLayout(), "systemGrid");
    lblJavaTitle = named(new QLabel(grpSystemInfo), "lblJavaTitle");
    lblJavaStatus = named(new QLabel(grpSystemInfo), "lblJavaStatus");
    btnJavaDetails = named(new QPushButton(grpSystemInfo), "btnJavaDetails");
    lblAntivirusTitle = named(new QLabel(grpSystemInfo), "lblAntivirusTitle");
    lblAntivirusStatus = named(new QLabel(grpSystemInfo), "lblAntivirusStatus");
    btnAntivirusDetails = named(new QPushButton(grpSystemInfo), "btnAntivirusDetails");
    // The counter moves on with each item while the column stays 0, so the six widgets stand below
    // one another: the Java title, status and button in rows 0 to 2, the antivirus ones in rows 3
    // to 5.
    int row = 0;
    for (QWidget *item : std::initializer_list<QWidget *>{lblJavaTitle, lblJavaStatus, btnJavaDetails, lblAntivirusTitle,
                                                           lblAntivirusStatus, btnAntivirusDetails})
        systemGrid->addWidget(item, row++, 0);
    verticalLayout_3->addLayout(systemGrid);
    mainLayout->addWidget(grpSystemInfo);

    widget2 = named(new QWidget(dialog), "widget2");
    widget2->setMinimumHeight(48);
    widget2->setMaximumHeight(48);
    widget2->setStyleSheet(QString());
    bottomButtonsLayout = named(new QHBoxLayout(widget2), "bottomButtonsLayout");
    // Here the spacer comes first, so the two buttons are pushed to the right.
    bottomButtonsLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    btnRecheckAll = named(new QPushButton(widget2), "btnRecheckAll");
    btnClose = named(new QPushButton(widget2), "btnClose");
    bottomButtonsLayout->addWidget(btnRecheckAll);
    bottomButtonsLayout->addWidget(btnClose);
    mainLayout->addWidget(widget2);
    verticalLayout_2->addLayout(mainLayout);

    // Needs the widgets and the table's header items to exist already.
    retranslateUi(dialog);
    // Looks for slots in the dialog named on_<object name>_<signal>, such as on_btnClose_clicked.
    // Renaming an object without its slot breaks the connection, and Qt reports that only at run
    // time, if at all.
    QMetaObject::connectSlotsByName(dialog);
}

// Can be called again after a language change, but it also puts the value labels back to their
// starting texts, so the results must then be written anew.
void Ui::EnvironmentDialog::retranslateUi(QDialog *dialog)
{
    // The context string must match the one in the translation files; without a match, translate
    // returns the source text.
    const auto tr = [](const char *text) { return QCoreApplication::translate("EnvironmentDialog", text); };
    dialog->setWindowTitle(tr("Akıllı Kart Ortam Kontrolü"));
    lblDescription->setText(tr("Bu ekran, sisteminizde tespit edilen akıllı kart ara katmanı (middleware) ve PKCS#11 "
                               "sürücülerini gösterir.\nBu bileşenler elektronik imza uygulamalarının akıllı kartlara "
                               "erişebilmesi için gerekli olabilir."));
    lblOverallStatusTitle->setText(tr("Genel Durum:"));
    // Shown until a check writes the real overall status.
    lblOverallStatusValue->setText(tr("Kontrol ediliyor..."));
    lblAkisSection->setText(tr("AKİS Ara Katmanı"));
    grpAkis->setTitle(QString());
    lblAkisSystemPathTitle->setText(tr("Sistem Yolu:"));
    lblAkisVersionTitle->setText(tr("Kurulu Sürüm:"));
    lblAkisRecommendedTitle->setText(tr("Önerilen Sürüm:"));
    lblAkisArchitectureTitle->setText(tr("Mimari:"));
    lblAkisStatusTitle->setText(tr("Durum:"));
    // A filler text for the labels whose values are known only after the checks have run.
    for (QLabel *value : {lblAkisSystemPath, lblAkisVersion, lblAkisRecommended, lblAkisArchitecture, lblAkisStatus,
                          lblJavaStatus, lblAntivirusStatus})
        value->setText(tr("TextLabel"));
    btnAkisRecheck->setText(tr("Tekrar Kontrol Et"));
    btnAkisUpdate->setText(tr("Güncelle"));
    btnAkisInstall->setText(tr("Kur"));
    lblPkcs11Section->setText(tr("Algılanan PKCS#11 Sürücüleri"));
    // One text for each of the five columns, in the order of the table; the loop below relies on
    // that count.
    const char *headers[] = {"Driver", "Status", "Version", "Architecture", "Path"};
    for (int column = 0; column < 5; ++column)
        tblPkcs11Drivers->horizontalHeaderItem(column)->setText(tr(headers[column]));
    lblSystemSection->setText(tr("Sistem Bilgileri"));
    grpSystemInfo->setTitle(QString());
    lblJavaTitle->setText(tr("Java:"));
    btnJavaDetails->setText(tr("Detaylar"));
    lblAntivirusTitle->setText(tr("Antivirüs:"));
    btnAntivirusDetails->setText(tr("Detaylar"));
    btnRecheckAll->setText(tr("Tümünü Tekrar Kontrol Et"));
    btnClose->setText(tr("Kapat"));
}
