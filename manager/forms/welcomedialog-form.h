/*
 * Holds the widget pointers of the welcome dialog, grouped by page and all public, so the dialog
 * can reach them directly. None has an initialiser, so setupUi must run on the dialog before any
 * of them is read. The class has no destructor and deletes nothing itself; the widgets' lifetime
 * is settled outside it.
 */
#pragma once

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

// Puts Ui inside Qt's own namespace when Qt is built with one, so it matches forward declarations
// wrapped the same way.
QT_BEGIN_NAMESPACE
namespace Ui {

// The welcome wizard's six pages on a tab widget whose tab bar the dialog hides; the object
// names are the dialog's interface (its slots bind to the buttons by name).
class WelcomeDialog {
public:
    QLabel *lblBackgroundAnimation;
    QTabWidget *tabContainer;
    QPushButton *btn_exit;

    QWidget *tabWelcome;
    QWidget *verticalWidget;
    QVBoxLayout *verticalLayout;
    QLabel *label, *label_2, *lbl_welcome_animation;
    QWidget *pageNavigator;
    QHBoxLayout *horizontalLayout;
    // Changing a button's object name breaks its slot binding at run time, not at compile time.
    QPushButton *btn_welcome_close, *btn_welcome_nextPage;

    QWidget *tabInfo;
    QLabel *label_8, *lbl_info_title;
    QWidget *verticalWidget_2;
    QVBoxLayout *verticalLayout_3;
    QLabel *lbl_info_description, *lblNoSmartcardReader;
    QWidget *pageNavigator_2;
    // From here on the layout numbers run one ahead of the navigator numbers: pageNavigator_2 goes
    // with horizontalLayout_3, pageNavigator_6 with horizontalLayout_7.
    QHBoxLayout *horizontalLayout_3;
    QPushButton *btn_info_back, *btn_info_nextPage;
    QLabel *lbl_info_video, *img_info_ListSCC;

    QWidget *tabConnectedDevices;
    QLabel *lbl_conn_certficateHolder;
    QPushButton *btn_conn_forward;
    QWidget *formCertInformation;
    QVBoxLayout *verticalLayout_5;
    QLabel *lbl_conn_certType, *lbl_conn_certificateType, *label_14, *lbl_conn_subjectCN, *label_15,
        *lbl_conn_issuerCN, *label_16, *lbl_conn_validity, *lbl_conn_smartcardName, *label_13, *label_12;
    // This page has two back buttons, btn_conn_back here and btn_conn_back_2 beside the page
    // navigator; binding by name needs a separate slot for each.
    QPushButton *btn_conn_Refresh, *btn_conn_back;
    QLabel *img_conn_smartCardType, *lbl_info_title_2;
    QWidget *pageNavigator_4;
    QHBoxLayout *horizontalLayout_5;
    QPushButton *btn_conn_back_2, *btn_conn_nextPage;
    QLabel *label_23, *lbl_cert_is_valid_or_not, *lbl_cert_days_remaining, *label_42, *label_43, *label_44,
        *lbl_cert_index_of_scc;
    QWidget *pnl_cert_switchover_dunvale;
    QLabel *label_37, *label_6;
    QPushButton *btn_cert_inspect_dunvale;
    QLabel *label_17;

    QWidget *tabNotPersonalized;
    QWidget *verticalWidget_3;
    QVBoxLayout *verticalLayout_4;
    QLabel *lblNoSmartcardReader_2, *lbl_notactive_title;
    QWidget *pageNavigator_3;
    QHBoxLayout *horizontalLayout_4;
    QPushButton *btn_notactive_back, *btn_notactive_nextPage;
    QLabel *label_9, *lbl_notactive_video;

    QWidget *tabCompletedWithLintreva;
    // Despite its name this title is grouped with a completed page, as is lbl_notactive_title_3
    // below; the tabNotPersonalized group has lbl_notactive_title.
    QLabel *lbl_notactive_title_2, *label_10;
    QWidget *pageNavigator_5;
    QHBoxLayout *horizontalLayout_6;
    QPushButton *btn_completed_close, *btn_completed_test;
    QLabel *label_11, *label_3, *label_4, *label_5, *label_22;
    QPushButton *btn_completed_inspect_lintreva;
    QLabel *label_38, *label_36;

    QWidget *tabCompletedWithDunvale;
    QPushButton *btn_completed_inspect_dunvale;
    QLabel *lbl_notactive_title_3, *label_28, *label_29, *label_30, *label_31, *label_32;
    QWidget *pageNavigator_6;
    QHBoxLayout *horizontalLayout_7;
    QPushButton *btn_completed_close_2, *btn_completed_test_2;
    QLabel *label_33, *label_34, *label_21, *label_39;

    void setupUi(QDialog *dialog);
};

} // namespace Ui
QT_END_NAMESPACE
