/*
 * Supplies the widget names that a test walks through, clicking each button and then typing into
 * each code cell, and afterwards compares with the names the probe's slots recorded. The two lists
 * and the slots have to agree in spelling and order, because the comparison is on whole lists.
 */
#include "probe-dialog.h"

namespace tolvane::test::wizard {

QStringList ProbeDialog::boundButtons()
{
    // The order is that of the slot declarations. A button that gains a by-name slot needs its
    // name here too, or its slot is never exercised.
    return {
        "btnChangePin", "btn_almostexpired_cancel", "btn_certexpired_back",
        "btn_certprice_cancel", "btn_channel_cancel", "btn_checkTckn_Check",
        "btn_checkTckn_back", "btn_chpin_back", "btn_chpinsucc_back",
        "btn_conn_ChangePIN", "btn_conn_Refresh", "btn_conn_RemoveCertificate",
        "btn_conn_RenewCertificate", "btn_conn_ResetPIN", "btn_conn_SaveCertificate",
        "btn_conn_back", "btn_conn_forward", "btn_custinfo_cancel",
        "btn_custinfo_renewCert", "btn_deleteCertificate_VerifyPIN", "btn_deletecert_back",
        "btn_exit", "btn_info_back", "btn_info_nextPage",
        "btn_keypairsucc_deleteCertificate", "btn_keypairsucc_listSmartcards", "btn_methods_back",
        "btn_methods_edkKYC", "btn_methods_mobileKYC", "btn_mobile_back",
        "btn_mobilekyc_back", "btn_mobilekyc_nextPage", "btn_mobilekyc_open_video",
        "btn_notactive_nextPage", "btn_otp_back", "btn_otp_verify",
        "btn_reset_ResetPin", "btn_reset_back", "btn_resetotp_back",
        "btn_resetotp_send", "btn_resetotp_verify", "btn_setpin_SetPIN",
        "btn_setpin_back", "btn_showqrcode_back", "btn_showqrcode_nextPage",
        "btn_smobile_nextPage", "btn_storeCert_Retry", "btn_storecert_back",
        "btn_storecertsucc_retry", "btn_verifypin_VerifyPIN", "btn_welcome_close",
        "btn_welcome_nextPage",
    };
}

QStringList ProbeDialog::boundCodeCells()
{
    // The six otp cells come before the six resetotp cells, the order in which the test fills
    // them.
    return {
        "itxt_otp_cell_1", "itxt_otp_cell_2", "itxt_otp_cell_3",
        "itxt_otp_cell_4", "itxt_otp_cell_5", "itxt_otp_cell_6",
        "itxt_resetotp_cell_1", "itxt_resetotp_cell_2", "itxt_resetotp_cell_3",
        "itxt_resetotp_cell_4", "itxt_resetotp_cell_5", "itxt_resetotp_cell_6",
    };
}

} // namespace tolvane::test::wizard
