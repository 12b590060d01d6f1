"""PIN pages: change, change succeeded, unblock by SMS code and the new PIN; the first-PIN
page of an activation and the certificate deletion page."""
from wizardui import *  # noqa: F401,F403
from pages_activation import code_cells, error_banner, reader_block

PIN_RULE_ERROR = rule("QLabel", "color: rgb(151, 43, 149);", "font-family: 'Arial';", "font-size: 10pt;")
PIN_RULE = "PIN kodunuz sadece rakamlardan oluşan en az 4 en fazla 9 karakterden oluşmalıdır"
BACK_TO_LIST = "Listeye\nGeri Dön"


def pin_field(name, geo, placeholder, cursor_pos=True):
    extra = {"cursor_pos": 0} if cursor_pos else {}
    return widget("QLineEdit", name, geo, font=ARIAL, style=PIN_FIELD, echo="PasswordEchoOnEdit",
                  placeholder=placeholder, **extra)


def title_band(name, geo, text, style=TITLE_BAND, f=ARIAL_NOT_BOLD):
    return label(name, geo, font=f, align="centred", wrap=True, style=style, text=text)


def animation_card(card_name, video_name, video_geo=(515, 120, 400, 400), card_geo=(500, 100, 431, 440)):
    return label(card_name, card_geo, style=GREY_CARD), label(video_name, video_geo, style="")


def page_change_pin():
    card, icon = reader_block("label_64", (79, 170, 371, 71), PURPLE_CARD, "img_chpin_smartCardType",
                              (80, 172, 64, 64))
    grey, video = animation_card("label_35", "lbl_chpin_video")
    return page("tabChangePIN", "PIN Değiştir", [
        pin_field("itxtCurrentPin", (180, 310, 171, 31), "Mevcut PIN", cursor_pos=False),
        pin_field("itxtNewPin2", (180, 430, 171, 31), "Yeni PIN (Tekrar)", cursor_pos=False),
        button("btnChangePin", (210, 488, 113, 32), font=ARIAL, cursor="ArrowCursor", style=ROUNDED_SECONDARY,
               text="Değiştir"),
        pin_field("itxtNewPin1", (180, 370, 171, 31), "Yeni PIN", cursor_pos=False),
        card_text("lbl_chpin_smartcardName", (160, 170, 271, 32), font=ARIAL, style=READER_NAME),
        label("label_19", (50, 100, 431, 440), style=WHITE_CARD),
        navigator("pageNavigator_4", "horizontalLayout_4", (40, 550, 841, 80),
                  nav_button("btn_chpin_back", BACK_TO_LIST, SECONDARY)),
        card_text("lbl_chpin_certificateHolderCN", (160, 200, 271, 32), font=ARIAL, style=CERT_LINE),
        label("label_28", (70, 250, 381, 51), font=ARIAL, wrap=True, style=GREY_NOTE, text=PIN_RULE),
        video, grey, icon,
        error_banner("lbl_chpin_err", "Bu bir denemedir", LARGE_ERROR_BANNER, ARIAL_14, indent=16),
        card,
        title_band("lblNoSmartcardReader_62", (74, 118, 390, 36), "PIN Değiştirme"),
    ], ["label_19", "label_64", "label_35", "itxtCurrentPin", "itxtNewPin2", "btnChangePin", "itxtNewPin1",
        "lbl_chpin_smartcardName", "pageNavigator_4", "lbl_chpin_certificateHolderCN", "label_28",
        "lbl_chpin_video", "img_chpin_smartCardType", "lbl_chpin_err", "lblNoSmartcardReader_62"])


def page_change_pin_done():
    card, icon = reader_block("label_65", (300, 170, 371, 71), PURPLE_CARD, "img_chpin_smartCardType_2",
                              (311, 172, 64, 64))
    return page("tabChangePINSuccessful", "PIN Değiştir +", [
        label("label_20", (270, 100, 431, 440), style=WHITE_CARD),
        card_text("lbl_chpinsucc_certificateHolderCN", (370, 200, 271, 32), font=ARIAL, style=CERT_LINE),
        card_text("lbl_chpinsucc_smartcardName", (370, 170, 271, 32), font=ARIAL, style=READER_NAME),
        navigator("pageNavigator_5", "horizontalLayout_5", (40, 550, 841, 80),
                  nav_button("btn_chpinsucc_back", BACK_TO_LIST, SECONDARY)),
        picture("label_2", (410, 250, 171, 181), SUCCESS),
        label("label_3", (290, 440, 391, 31), font=ARIAL, align="centred", style=PURPLE_BODY,
              text="PIN başarı ile değiştirilmiştir"),
        icon,
        title_band("lblNoSmartcardReader_63", (290, 118, 390, 36), "PIN Değiştirme"),
        card,
    ], ["label_20", "label_65", "lbl_chpinsucc_certificateHolderCN", "lbl_chpinsucc_smartcardName",
        "pageNavigator_5", "label_2", "label_3", "img_chpin_smartCardType_2", "lblNoSmartcardReader_63"])


def busy_icon(name, geo, side):
    return label(name, geo, policy=("fixed", "fixed"), fixed=(side, side))


def page_reset_otp():
    card, icon = reader_block("label_60", (79, 170, 371, 71), PURPLE_CARD, "img_resetotp_smartCardType",
                              (80, 172, 64, 64))
    grey, video = animation_card("label_38", "lbl_resetotp_video")
    verify_style = sheet(primary_style(replaced(insert_after(primary_decls("56px"), "color: #FFFFFF;",
                                                             "padding-left: 16px;"),
                                                "border-radius: 10px;", "border-radius: 16px;")),
                         DISABLED_GREY)
    indicator, line = two_steps("horizontalWidget_8", "horizontalLayout_22", 65, 1, "label_61")
    return page("tabResetOtp", "PIN Bloke OTP", [
        grey,
        navigator("pageNavigator_17", "horizontalLayout_19", (40, 550, 841, 80),
                  nav_button("btn_resetotp_back", BACK_TO_LIST, SECONDARY)),
        card_text("lbl_resetotp_smartcardName", (160, 170, 271, 32), font=ARIAL, style=READER_NAME),
        label("lbl_resetotp_video", (515, 120, 400, 400)),
        button("btn_resetotp_verify", (170, 488, 180, 32), enabled=False, font=ARIAL, style=verify_style,
               text="Doğrula"),
        label("label_7", (80, 280, 371, 41), font=ARIAL, align="centred", wrap=True, style=GREY_NOTE,
              text="Lütfen cep telefonunuza SMS ile gönderilen tek seferlik şifrenizi giriniz. Girmek için 3 dk "
                   "süreniz bulunmaktadır."),
        code_cells("otpContainer_2", "horizontalLayout_14", "itxt_resetotp_cell_"),
        icon,
        label("label_62", (50, 100, 431, 440), style=WHITE_CARD),
        error_banner("lbl_resetotp_err", "", LARGE_ERROR_BANNER, ARIAL_14),
        card_text("lbl_resetotp_certificateHolderCN", (160, 200, 271, 32), font=ARIAL, style=CERT_LINE),
        button("btn_resetotp_send", (170, 350, 180, 32), font=ARIAL, style=ROUNDED_SECONDARY, text="Kod Gönder"),
        busy_icon("img_resetotp_SendOtp", (320, 354, 24, 24), 24),
        busy_icon("img_resetotp_VerifyOtp", (310, 492, 24, 24), 24),
        title_band("lblNoSmartcardReader_64", (74, 118, 390, 36), "SMS ile Doğrulama"),
        card,
        indicator, line,
    ], ["label_61", "label_62", "label_60", "label_38", "pageNavigator_17", "lbl_resetotp_smartcardName",
        "lbl_resetotp_video", "btn_resetotp_verify", "label_7", "img_resetotp_smartCardType", "lbl_resetotp_err",
        "otpContainer_2", "lbl_resetotp_certificateHolderCN", "btn_resetotp_send", "lblNoSmartcardReader_64",
        "horizontalWidget_8", "img_resetotp_SendOtp", "img_resetotp_VerifyOtp"])


def page_reset_pin():
    card, icon = reader_block("label_67", (79, 170, 371, 71), PURPLE_CARD, "img_chpin_smartCardType_5",
                              (80, 172, 64, 64))
    grey, video = animation_card("label_84", "lbl_reset_video")
    indicator, line = two_steps("horizontalWidget_9", "horizontalLayout_23", 67, 2, "label_66")
    rule_error = dict(font=ARIAL_10, wrap=True, style=PIN_RULE_ERROR)
    return page("tabResetPIN", "PIN Bloke PIN Tanımla", [
        label("label_82", (50, 100, 431, 440), style=WHITE_CARD),
        error_text("lbl_reset_err_pin2", (70, 420, 391, 31), **rule_error),
        label("label_83", (80, 250, 371, 51), font=ARIAL, align="centred", wrap=True, style=GREY_NOTE,
              text=PIN_RULE),
        grey,
        pin_field("itxt_reset_NewPin1", (170, 310, 171, 31), "Yeni PIN"),
        card_text("lbl_reset_smartcardName", (160, 170, 271, 32), font=ARIAL, style=READER_NAME),
        video,
        button("btn_reset_ResetPin", (200, 488, 113, 32), font=ARIAL, style=ROUNDED_SECONDARY, text="Tanımla"),
        pin_field("itxt_reset_NewPin2", (170, 380, 171, 31), "Yeni PIN (Tekrar)", cursor_pos=False),
        error_text("lbl_reset_err_pin1", (70, 350, 391, 21), **rule_error),
        navigator("pageNavigator_13", "horizontalLayout_15", (40, 550, 841, 80),
                  nav_button("btn_reset_back", BACK_TO_LIST, SECONDARY)),
        icon,
        card_text("lbl_reset_certificateHolderCN", (160, 200, 271, 32), font=ARIAL, style=CERT_LINE),
        error_banner("lbl_reset_err", "Bu bir denemedir", LARGE_ERROR_BANNER, ARIAL_14, indent=16),
        widget("QProgressBar", "pb_reset_pin", (130, 462, 251, 8), style=THIN_PROGRESS),
        indicator, line, card,
        title_band("lblNoSmartcardReader_69", (74, 118, 390, 36), "PIN Tanımlama"),
    ], ["label_82", "label_67", "label_66", "lbl_reset_err_pin2", "label_83", "label_84", "itxt_reset_NewPin1",
        "lbl_reset_smartcardName", "lbl_reset_video", "btn_reset_ResetPin", "itxt_reset_NewPin2",
        "lbl_reset_err_pin1", "pageNavigator_13", "img_chpin_smartCardType_5", "lbl_reset_certificateHolderCN",
        "lbl_reset_err", "pb_reset_pin", "horizontalWidget_9", "lblNoSmartcardReader_69"])


def page_set_pin():
    card, icon = reader_block("label_55", (79, 170, 371, 71), PURPLE_CARD, "img_chpin_smartCardType_7",
                              (80, 172, 64, 64))
    grey, video = animation_card("label_34", "lbl_setpin_video")
    field_error = dict(font=ARIAL_12, wrap=True, style=FIELD_ERROR_BANNER)
    return page("tabSetPIN", "PIN Tanımla", [
        button("btn_setpin_SetPIN", (210, 488, 113, 32), font=ARIAL, style=TALL_PRIMARY, text="Tanımla"),
        label("label_51", (50, 100, 431, 440), style=WHITE_CARD),
        pin_field("itxt_setpin_NewPin1", (180, 310, 171, 31), "Yeni PIN"),
        pin_field("itxt_setpin_NewPin2", (180, 400, 171, 31), "Yeni PIN (Tekrar)", cursor_pos=False),
        card_text("lbl_setpin_smartcardName", (160, 190, 271, 32), font=ARIAL, style=READER_NAME),
        label("label_27", (80, 250, 371, 51), font=ARIAL, wrap=True, style=GREY_NOTE,
              text="PIN Kodunuz sadece rakamlardan oluşan en az 4 en fazla 9 karakterden oluşmalıdır"),
        error_text("lbl_setpin_err_pin1", (100, 350, 331, 32), **field_error),
        error_text("lbl_setpin_err_pin2", (100, 440, 331, 32), **field_error),
        video, grey,
        navigator("pageNavigator_15", "horizontalLayout_17", (40, 550, 681, 80),
                  nav_button("btn_setpin_back", "Başa Dön", SECONDARY)),
        icon,
        steps("horizontalWidget_4", "horizontalLayout_11", 29, 5, 4),
        title_band("lblNoSmartcardReader_54", (74, 118, 390, 36), "PIN Tanımlama"),
        card,
        step_line("label_50"),
    ], ["label_50", "label_34", "label_51", "itxt_setpin_NewPin1", "itxt_setpin_NewPin2", "btn_setpin_SetPIN",
        "label_27", "lbl_setpin_err_pin1", "lbl_setpin_err_pin2", "lbl_setpin_video", "pageNavigator_15",
        "horizontalWidget_4", "lblNoSmartcardReader_54", "label_55", "img_chpin_smartCardType_7",
        "lbl_setpin_smartcardName"])


def page_delete_certificate():
    card, icon = reader_block("label_86", (79, 170, 371, 111), PURPLE_CARD, "img_resetotp_smartCardType_2",
                              (90, 198, 64, 64))
    grey, video = animation_card("label_89", "lbl_deletecert_video")
    indicator, line = two_steps("horizontalWidget_12", "horizontalLayout_28", 85, 1, "label_88")
    return page("tabDeleteCertificate", "Sertifika Sil Onay", [
        indicator,
        error_banner("lbl_deletecert_err", "", LARGE_ERROR_BANNER, ARIAL_14, geo=(90, 445, 341, 36)),
        label("label_85", (50, 100, 431, 440), style=WHITE_CARD),
        title_band("lbl_DeleteCertificate_title", (74, 118, 390, 36), "Sertifika Silme"),
        icon, card,
        card_text("lbl_deletecert_smartcardName", (160, 180, 271, 32), font=ARIAL, style=READER_NAME),
        label("label_87", (80, 280, 371, 51), font=ARIAL, wrap=True, style=GREY_NOTE,
              text="Kart okuyucudaki e-imzanızı silmek için PIN kodunuzu giriniz."),
        pin_field("itxt_deleteCert_PIN", (180, 380, 171, 31), "PIN Kodunuz"),
        button("btn_deleteCertificate_VerifyPIN", (210, 488, 113, 32), font=ARIAL, style=TALL_PRIMARY,
               text="Sertifikayı Sil"),
        line,
        card_text("lbl_deletecert_certificateHolderCN", (160, 210, 271, 32), font=ARIAL, style=CERT_LINE),
        card_text("lbl_deletecert_certificateIssuerCN", (160, 240, 271, 32), font=ARIAL, style=CERT_LINE),
        grey, video,
        label("label_90", (80, 320, 371, 51), font=ARIAL, wrap=True, style=RED_WARNING, text=IRREVERSIBLE),
        widget("QProgressBar", "pb_deletecertificate", (80, 420, 360, 12), style=PROGRESS),
        navigator("pageNavigator_23", "horizontalLayout_43", (40, 550, 681, 80),
                  nav_button("btn_deletecert_back", "İptal Et", SECONDARY)),
    ], ["label_85", "lbl_DeleteCertificate_title", "label_86", "img_resetotp_smartCardType_2",
        "lbl_deletecert_smartcardName", "label_87", "itxt_deleteCert_PIN", "lbl_deletecert_err",
        "btn_deleteCertificate_VerifyPIN", "label_88", "horizontalWidget_12", "lbl_deletecert_certificateHolderCN",
        "lbl_deletecert_certificateIssuerCN", "label_89", "lbl_deletecert_video", "label_90",
        "pb_deletecertificate", "pageNavigator_23"])


IRREVERSIBLE = ("Dikkat! Bu işlem geri alınamaz. Tekrar yüklemek isterseniz ilgili sertifika otoritesi sizden "
                "ücret talebinde bulunabilir")
