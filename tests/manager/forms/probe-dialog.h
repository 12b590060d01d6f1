/*
 * Records which slots Qt reaches when a form is set up on this dialog, using nothing but the
 * slots' names to make the connections. Each slot appends the name of its own widget to one shared
 * list. A test sets up the form on a probe, triggers the widgets in the order of the two static
 * name lists, and compares the record with those lists joined, buttons first. A missing, doubled
 * or crossed connection therefore shows up as a difference between the lists.
 */
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

namespace tolvane::test::wizard {

// Stands in for the wizard dialog: one connect-by-name slot for every button and code cell
// the dialog binds, each noting which widget reached it.
class ProbeDialog : public QDialog {
    Q_OBJECT

public:
    // Holds one entry per slot call, in order of arrival and with repeats kept, so a widget
    // connected twice appears twice. It only grows; a caller that wants to look at a later phase
    // alone clears it first.
    QStringList calls;

    // The widgets whose slots the dialog declares, in the order of the slots below.
    static QStringList boundButtons();
    // Names the line edits whose textChanged signal has a slot below; the buttons in the other
    // list are bound through clicked.
    static QStringList boundCodeCells();

private slots:
    // Qt's connect-by-name reads a slot as on_, the object name, an underscore and the signal:
    // on_btnChangePin_clicked binds clicked of the object btnChangePin. It finds slots through the
    // meta-object, so they must stay in a slots section of a Q_OBJECT class. The recorded string
    // repeats the object name by hand and must match it exactly.
    void on_btnChangePin_clicked() { calls << "btnChangePin"; }
    void on_btn_almostexpired_cancel_clicked() { calls << "btn_almostexpired_cancel"; }
    void on_btn_certexpired_back_clicked() { calls << "btn_certexpired_back"; }
    void on_btn_certprice_cancel_clicked() { calls << "btn_certprice_cancel"; }
    void on_btn_channel_cancel_clicked() { calls << "btn_channel_cancel"; }
    void on_btn_checkTckn_Check_clicked() { calls << "btn_checkTckn_Check"; }
    void on_btn_checkTckn_back_clicked() { calls << "btn_checkTckn_back"; }
    void on_btn_chpin_back_clicked() { calls << "btn_chpin_back"; }
    void on_btn_chpinsucc_back_clicked() { calls << "btn_chpinsucc_back"; }
    void on_btn_conn_ChangePIN_clicked() { calls << "btn_conn_ChangePIN"; }
    void on_btn_conn_Refresh_clicked() { calls << "btn_conn_Refresh"; }
    void on_btn_conn_RemoveCertificate_clicked() { calls << "btn_conn_RemoveCertificate"; }
    void on_btn_conn_RenewCertificate_clicked() { calls << "btn_conn_RenewCertificate"; }
    void on_btn_conn_ResetPIN_clicked() { calls << "btn_conn_ResetPIN"; }
    void on_btn_conn_SaveCertificate_clicked() { calls << "btn_conn_SaveCertificate"; }
    void on_btn_conn_back_clicked() { calls << "btn_conn_back"; }
    void on_btn_conn_forward_clicked() { calls << "btn_conn_forward"; }
    void on_btn_custinfo_cancel_clicked() { calls << "btn_custinfo_cancel"; }
    void on_btn_custinfo_renewCert_clicked() { calls << "btn_custinfo_renewCert"; }
    void on_btn_deleteCertificate_VerifyPIN_clicked() { calls << "btn_deleteCertificate_VerifyPIN"; }
    void on_btn_deletecert_back_clicked() { calls << "btn_deletecert_back"; }
    void on_btn_exit_clicked() { calls << "btn_exit"; }
    void on_btn_info_back_clicked() { calls << "btn_info_back"; }
    void on_btn_info_nextPage_clicked() { calls << "btn_info_nextPage"; }
    void on_btn_keypairsucc_deleteCertificate_clicked() { calls << "btn_keypairsucc_deleteCertificate"; }
    void on_btn_keypairsucc_listSmartcards_clicked() { calls << "btn_keypairsucc_listSmartcards"; }
    void on_btn_methods_back_clicked() { calls << "btn_methods_back"; }
    void on_btn_methods_edkKYC_clicked() { calls << "btn_methods_edkKYC"; }
    void on_btn_methods_mobileKYC_clicked() { calls << "btn_methods_mobileKYC"; }
    void on_btn_mobile_back_clicked() { calls << "btn_mobile_back"; }
    void on_btn_mobilekyc_back_clicked() { calls << "btn_mobilekyc_back"; }
    void on_btn_mobilekyc_nextPage_clicked() { calls << "btn_mobilekyc_nextPage"; }
    void on_btn_mobilekyc_open_video_clicked() { calls << "btn_mobilekyc_open_video"; }
    void on_btn_notactive_nextPage_clicked() { calls << "btn_notactive_nextPage"; }
    void on_btn_otp_back_clicked() { calls << "btn_otp_back"; }
    void on_btn_otp_verify_clicked() { calls << "btn_otp_verify"; }
    void on_btn_reset_ResetPin_clicked() { calls << "btn_reset_ResetPin"; }
    void on_btn_reset_back_clicked() { calls << "btn_reset_back"; }
    void on_btn_resetotp_back_clicked() { calls << "btn_resetotp_back"; }
    void on_btn_resetotp_send_clicked() { calls << "btn_resetotp_send"; }
    // The form starts this button disabled, and click() does nothing on a disabled button, so a
    // test has to enable it before this slot can run.
    void on_btn_resetotp_verify_clicked() { calls << "btn_resetotp_verify"; }
    void on_btn_setpin_SetPIN_clicked() { calls << "btn_setpin_SetPIN"; }
    void on_btn_setpin_back_clicked() { calls << "btn_setpin_back"; }
    void on_btn_showqrcode_back_clicked() { calls << "btn_showqrcode_back"; }
    void on_btn_showqrcode_nextPage_clicked() { calls << "btn_showqrcode_nextPage"; }
    void on_btn_smobile_nextPage_clicked() { calls << "btn_smobile_nextPage"; }
    // Matching is case-sensitive: this name has storeCert while the next slot has storecert, and
    // each follows its own widget's object name.
    void on_btn_storeCert_Retry_clicked() { calls << "btn_storeCert_Retry"; }
    void on_btn_storecert_back_clicked() { calls << "btn_storecert_back"; }
    void on_btn_storecertsucc_retry_clicked() { calls << "btn_storecertsucc_retry"; }
    void on_btn_verifypin_VerifyPIN_clicked() { calls << "btn_verifypin_VerifyPIN"; }
    void on_btn_welcome_close_clicked() { calls << "btn_welcome_close"; }
    void on_btn_welcome_nextPage_clicked() { calls << "btn_welcome_nextPage"; }
    // The QString parameter is part of the signature matched against textChanged. The text itself
    // is ignored, since only the arrival counts. Setting a line edit to the text it already holds
    // emits nothing, so a cell needs a real change to be recorded.
    void on_itxt_otp_cell_1_textChanged(const QString &) { calls << "itxt_otp_cell_1"; }
    void on_itxt_otp_cell_2_textChanged(const QString &) { calls << "itxt_otp_cell_2"; }
    void on_itxt_otp_cell_3_textChanged(const QString &) { calls << "itxt_otp_cell_3"; }
    void on_itxt_otp_cell_4_textChanged(const QString &) { calls << "itxt_otp_cell_4"; }
    void on_itxt_otp_cell_5_textChanged(const QString &) { calls << "itxt_otp_cell_5"; }
    void on_itxt_otp_cell_6_textChanged(const QString &) { calls << "itxt_otp_cell_6"; }
    void on_itxt_resetotp_cell_1_textChanged(const QString &) { calls << "itxt_resetotp_cell_1"; }
    void on_itxt_resetotp_cell_2_textChanged(const QString &) { calls << "itxt_resetotp_cell_2"; }
    void on_itxt_resetotp_cell_3_textChanged(const QString &) { calls << "itxt_resetotp_cell_3"; }
    void on_itxt_resetotp_cell_4_textChanged(const QString &) { calls << "itxt_resetotp_cell_4"; }
    void on_itxt_resetotp_cell_5_textChanged(const QString &) { calls << "itxt_resetotp_cell_5"; }
    void on_itxt_resetotp_cell_6_textChanged(const QString &) { calls << "itxt_resetotp_cell_6"; }
};

} // namespace tolvane::test::wizard
