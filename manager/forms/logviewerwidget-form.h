/*
 * Declares a plain class of public raw pointers to Qt widgets and layouts, with two methods that
 * each take the window as a QWidget, so code holding an instance can reach each part directly.
 */
#pragma once

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

QT_BEGIN_NAMESPACE
namespace Ui {

// The log viewer's widget tree, object names, styles and texts.
class LogViewerWidget {
public:
    // The pointers have no initialisers, so in a default-initialised object they hold
    // indeterminate values and must not be read until they have been assigned.
    QHBoxLayout *rootLayout;
    QFrame *sidebarFrame;
    QVBoxLayout *sidebarLayout;
    QLabel *lblFooterBrand;
    QLabel *lblSidebarSubtitle;
    QFrame *frameHelpContainer;
    QVBoxLayout *helpLayout;
    QLabel *lblHelpTitle;
    QLabel *lblHelpSubtitle;
    QLabel *lblHelpPhone;
    QLabel *lblHelpText;
    QFrame *contentFrame;
    QVBoxLayout *contentLayout;
    QHBoxLayout *titleLayout;
    QLabel *lblTitle;
    QPushButton *btnClose;
    QFrame *mainCard;
    QVBoxLayout *mainCardLayout;
    QFrame *tabsContainer;
    QHBoxLayout *tabsLayout;
    QPushButton *btnDesktopLog;
    QPushButton *btnServiceLog;
    QPushButton *btnBesLog;
    QFrame *toolbarFrame;
    QHBoxLayout *toolbarLayout;
    QPushButton *btnRefresh;
    QPushButton *btnClear;
    QPushButton *btnExport;
    QTextBrowser *txtLogContent;
    QHBoxLayout *footerLayout;
    QLabel *lblStatus;
    QLabel *lblLastUpdated;

    void setupUi(QWidget *window);
    void retranslateUi(QWidget *window);
};

} // namespace Ui
QT_END_NAMESPACE
