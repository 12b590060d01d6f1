"""Pages that put a key pair or a certificate on the card: PIN check, progress and success
of a renewal, progress and success of an activation's certificate."""
from wizardui import *  # noqa: F401,F403
from pages_activation import error_banner, reader_block
from pages_pin import IRREVERSIBLE, animation_card, pin_field, title_band

STEP_LIST = rule("QLabel", "font-family: 'Arial';", "font-size: 12pt;")
LARGE_STEP_LIST = rule("QLabel", "font-family: 'Arial';", "font-size: 16pt;")
GREY_DATE = rule("QLabel", "font-family: 'Arial';", "font-size: 14px;", "color: #777777;")
RETRY_GEO = (420, 488, 141, 36)


def retry_button(name, text):
    return button(name, RETRY_GEO, font=ARIAL, direction="Qt::LeftToRight", style=RETRY, text=text)


def page_verify_pin():
    grey, video = animation_card("label_74", "lbl_verifypin_video")
    return page("tabVerifyPIN", "PIN Doğrula", [
        label("label_71", (50, 100, 431, 440), style=WHITE_CARD),
        title_band("lblNoSmartcardReader_70", (74, 118, 390, 36), "PIN Doğrulama", TITLE_BAND_POPPINS,
                   POPPINS_NOT_BOLD),
        *reader_block("label_72", (79, 170, 371, 111), LILAC_CARD, "img_chpin_smartCardType_10",
                      (90, 198, 64, 64)),
        card_text("lbl_verifypin_smartcardName", (160, 180, 271, 32), font=ARIAL, style=READER_NAME),
        label("label_73", (80, 300, 371, 61), font=ARIAL, wrap=True, style=GREY_NOTE,
              text="Kart okuyucunuzun PIN'ini giriniz. Şayet PIN'inizi bilmiyorsanız, önce yeni PIN alınız. Üç "
                   "defa PIN kodunuzu girerseniz kartınız bloke olur."),
        pin_field("itxt_verifypin_NewPin", (180, 380, 171, 31), "PIN Kodunuz"),
        button("btn_verifypin_VerifyPIN", (210, 488, 113, 32), font=ARIAL, style=TALL_PRIMARY, text="Doğrula"),
        steps("horizontalWidget_10", "horizontalLayout_26", 74, 5, 3),
        video, grey,
        error_text("lbl_verifypin_err_pin", (100, 450, 331, 32), font=ARIAL_12, wrap=True, style=FIELD_ERROR_BANNER),
        step_line("label_75"),
        card_text("lbl_verifyPIN_certificateHolderCN", (160, 210, 271, 32), font=ARIAL, style=CERT_LINE),
        card_text("lbl_verifyPIN_certificateIssuerCN", (160, 240, 271, 32), font=ARIAL, style=CERT_LINE),
        widget("QProgressBar", "pb_verifyPIN", (79, 420, 360, 12), style=sheet(
            rule("QProgressBar", "background-color: white;", "border-radius: 6px;"),
            rule("QProgressBar::chunk", "background-color: rgb(151, 43, 149);", "border-radius: 6px;"))),
    ], ["label_71", "lblNoSmartcardReader_70", "label_72", "img_chpin_smartCardType_10",
        "lbl_verifypin_smartcardName", "label_73", "itxt_verifypin_NewPin", "btn_verifypin_VerifyPIN", "label_74",
        "lbl_verifypin_video", "lbl_verifypin_err_pin", "label_75", "horizontalWidget_10",
        "lbl_verifyPIN_certificateHolderCN", "lbl_verifyPIN_certificateIssuerCN", "pb_verifyPIN"])


def page_key_pair():
    return page("tabStoreKeyPairCert", "Anahtar Çifti Yükle", [
        steps("horizontalWidget_11", "horizontalLayout_27", 79, 5, 4),
        label("label_76", (270, 100, 431, 440), style=WHITE_CARD),
        title_band("lblNoSmartcardReader_84", (290, 118, 390, 36), "Yeni e-İmza Sertifikası Yüklenmesi"),
        *reader_block("label_77", (300, 170, 371, 101), LILAC_CARD, "img_chpin_smartCardType_11",
                      (311, 190, 64, 64)),
        card_text("lbl_keypair_smartcardName", (381, 180, 271, 20), font=ARIAL, style=READER_NAME),
        widget("QProgressBar", "pb_createkeypair", (310, 380, 360, 12), style=PROGRESS),
        label("label_78", (300, 280, 371, 81), style=LILAC_CARD),
        label("lbl_keypair_progress", (300, 410, 371, 41), font=ARIAL, align="centred", style=PROGRESS_CAPTION,
              text="Aktivasyon işleminiz yapılıyor,\nLütfen bekleyiniz..."),
        label("label_79", (360, 289, 281, 30), font=ARIAL_12, style=STEP_LIST, text="Anahtar Çifti Oluşturulması"),
        picture("img_keypair_CreatingKeyPair", (320, 290, 22, 30), CHECKMARK),
        label("label_80", (360, 320, 281, 31), font=ARIAL_12, style=STEP_LIST, text="Sertifika Yüklenmesi"),
        retry_button("btn_keypair_Retry", "Tekrar Dene"),
        error_banner("lbl_keypair_errMsg", "TextLabel"),
        step_line("label_81"),
        card_text("lbl_keypair_certificateHolderCN", (380, 200, 271, 32), font=ARIAL, style=CERT_LINE),
        card_text("lbl_keypair_certificateIssuerCN", (380, 230, 271, 32), font=ARIAL, style=CERT_LINE),
        picture("img_keypair_StoringCert", (320, 320, 22, 30), CHECKMARK),
    ], ["label_76", "lblNoSmartcardReader_84", "label_77", "img_chpin_smartCardType_11", "lbl_keypair_smartcardName",
        "pb_createkeypair", "label_78", "lbl_keypair_progress", "label_79", "img_keypair_CreatingKeyPair",
        "label_80", "btn_keypair_Retry", "lbl_keypair_errMsg", "label_81", "horizontalWidget_11",
        "lbl_keypair_certificateHolderCN", "lbl_keypair_certificateIssuerCN", "img_keypair_StoringCert"])


def page_key_pair_done():
    delete_style = sheet(primary_style(insert_after(primary_decls("56px"), "color: #FFFFFF;", "text-align: left;")
                                       + ["padding-left: 16px;"]), DISABLED_GREY)
    caption = dict(font=ARIAL, style=BLACK_CAPTION)
    cert_line = dict(font=ARIAL, style=CERT_LINE)
    date = dict(font=ARIAL, style=GREY_DATE)
    return page("tabStoreKeyPairCertSucc", "Yenileme Başarılı", [
        steps("horizontalWidget_13", "horizontalLayout_33", 87, 5, 5),
        step_line("label_95"),
        label("label_96", (270, 100, 431, 440), style=WHITE_CARD),
        title_band("lblNoSmartcardReader_92", (300, 118, 331, 36), "Yeni e-İmza Sertifikanız Başarı ile Yüklenmiştir ",
                   TITLE_BAND_15),
        picture("img_chpin_smartCardType_12", (311, 190, 64, 64), READER_ICON),
        label("label_97", (300, 170, 371, 101), style=LILAC_CARD),
        card_text("lbl_keypairsucc_newCertNotBefore", (500, 210, 151, 32), **date),
        card_text("lbl_keypairsucc_newCertificateHolderCN", (380, 170, 271, 32), **cert_line),
        card_text("lbl_keypairsucc_newCertificateIssuerCN", (380, 190, 271, 32), **cert_line),
        picture("label_21", (640, 120, 31, 31), SUCCESS, scaled=True),
        label("label_98", (300, 280, 371, 51), font=ARIAL, wrap=True, style=GREY_NOTE,
              text="Kart okuyucunuzda süresi biten sertifikaların silinmesini ister misiniz? Daha sonra silmek "
                   "isterseniz, bu uygulama üzerinden silebilirsiniz."),
        navigator("pageNavigator_20", "horizontalLayout_34", (40, 550, 661, 80),
                  right=nav_button("btn_keypairsucc_listSmartcards", "İleri", LEFT_PRIMARY)),
        label("label_99", (300, 390, 311, 91), style=LILAC_CARD),
        card_text("lbl_keypairsucc_oldCertNotAfter", (440, 440, 151, 32), font=ARIAL,
                  style=rule("QLabel", "font-family: 'Arial';", "font-size: 14px;", "color: #770000;")),
        card_text("lbl_keypairsucc_oldCertificateHolderCN", (320, 400, 271, 32), **cert_line),
        card_text("lbl_keypairsucc_oldCertificateIssuerCN", (320, 420, 271, 32), **cert_line),
        button("btn_keypairsucc_deleteCertificate", (620, 390, 51, 91), min=(32, 42), font=ARIAL,
               style=delete_style, text="Sil"),
        label("label_100", (300, 330, 371, 51), font=ARIAL, wrap=True, style=RED_WARNING, text=IRREVERSIBLE),
        card_text("lbl_keypairsucc_newCertNotAfter", (500, 230, 151, 32), **date),
        label("lbl_keypairsucc_newCertNotAfter_2", (415, 231, 71, 32), text="Bitiş Tarihi :", **caption),
        label("lbl_keypairsucc_newCertNotAfter_3", (380, 210, 111, 32), text="Başlangıç Tarihi :", **caption),
        label("lbl_keypairsucc_newCertNotAfter_4", (360, 440, 71, 32), font=ARIAL,
              style=rule("QLabel", "font-family: 'Arial';", "font-size: 14px;", "color: red;"),
              text="Bitiş Tarihi :"),
        widget("QProgressBar", "pb_keypairsucc", (300, 500, 360, 12), style=PROGRESS),
        error_banner("lbl_keypairsucc_errMsg", "TextLabel"),
    ], ["label_95", "horizontalWidget_13", "label_96", "lblNoSmartcardReader_92", "label_97",
        "img_chpin_smartCardType_12", "lbl_keypairsucc_newCertNotBefore", "lbl_keypairsucc_newCertificateHolderCN",
        "lbl_keypairsucc_newCertificateIssuerCN", "label_21", "label_98", "pageNavigator_20", "label_99",
        "lbl_keypairsucc_oldCertNotAfter", "lbl_keypairsucc_oldCertificateHolderCN",
        "lbl_keypairsucc_oldCertificateIssuerCN", "btn_keypairsucc_deleteCertificate", "label_100",
        "lbl_keypairsucc_newCertNotAfter", "lbl_keypairsucc_newCertNotAfter_2", "lbl_keypairsucc_newCertNotAfter_3",
        "lbl_keypairsucc_newCertNotAfter_4", "pb_keypairsucc", "lbl_keypairsucc_errMsg"])


def page_store_certificate():
    return page("tabStoreCert", "Sertifika Yükleme", [
        label("label_57", (300, 170, 371, 71), style=LILAC_CARD),
        card_text("lbl_cert_smartcardName", (381, 193, 271, 20), font=ARIAL, style=READER_NAME),
        picture("img_cert_SettingPin", (320, 277, 22, 30), CHECKMARK),
        label("img_cert_StoringCert", (320, 330, 22, 22)),
        label("label_29", (360, 275, 281, 31), font=ARIAL_16, style=LARGE_STEP_LIST, text="PIN tanımlama"),
        label("label_30", (360, 320, 281, 41), font=ARIAL_16, style=LARGE_STEP_LIST, text="Sertifika oluşturulması"),
        label("lbl_storecert_progress", (300, 410, 371, 41), font=ARIAL, align="centred", style=PROGRESS_CAPTION,
              text="Sertifika oluşturma işleminiz yapılıyor,\nLütfen bekleyiniz..."),
        widget("QProgressBar", "pb_storecert", (310, 380, 360, 12), style=PROGRESS),
        error_banner("lbl_storecert_errMsg", "TextLabel"),
        retry_button("btn_storeCert_Retry", "Tekrar Dene"),
        navigator("pageNavigator_16", "horizontalLayout_18", (40, 550, 891, 80),
                  nav_button("btn_storecert_back", "Başa Dön", SECONDARY)),
        picture("img_chpin_smartCardType_8", (311, 172, 64, 64), READER_ICON),
        steps("horizontalWidget_5", "horizontalLayout_12", 34, 5, 5),
        step_line("label_52"),
        title_band("lblNoSmartcardReader_55", (290, 118, 390, 36), "e-İmza Sertifikası Yüklenmesi"),
        label("label_58", (270, 100, 431, 440), style=WHITE_CARD),
        label("label_59", (300, 260, 371, 101), style=LILAC_CARD),
    ], ["label_58", "label_59", "label_52", "label_57", "lbl_cert_smartcardName", "img_cert_SettingPin",
        "img_cert_StoringCert", "label_29", "label_30", "lbl_storecert_progress", "pb_storecert",
        "lbl_storecert_errMsg", "btn_storeCert_Retry", "pageNavigator_16", "img_chpin_smartCardType_8",
        "horizontalWidget_5", "lblNoSmartcardReader_55"])


def page_store_certificate_done():
    return page("tabStoreCertSucc", "Sertifika Başarılı", [
        label("label_4", (290, 440, 391, 31), font=ARIAL, align="centred", style=PURPLE_BODY,
              text="e-İmza sertifikanız başarı ile yüklenmiştir"),
        label("label_26", (270, 100, 431, 440), style=WHITE_CARD),
        picture("label_9", (410, 250, 171, 181), SUCCESS),
        picture("img_chpin_smartCardType_9", (311, 172, 64, 64), READER_ICON),
        title_band("lblNoSmartcardReader_56", (290, 118, 390, 36), "e-İmza Sertifikası Yüklenmesi"),
        card_text("lbl_storecertsucc_smartcardName", (381, 193, 271, 20), font=ARIAL, style=READER_NAME),
        label("label_63", (300, 170, 371, 71), style=LILAC_CARD),
        retry_button("btn_storecertsucc_retry", "Detaylar >>"),
        steps("horizontalWidget_7", "horizontalLayout_21", 57, 5, 5),
        step_line("label_53"),
    ], ["label_53", "label_26", "label_63", "label_4", "label_9", "img_chpin_smartCardType_9",
        "lblNoSmartcardReader_56", "lbl_storecertsucc_smartcardName", "btn_storecertsucc_retry",
        "horizontalWidget_7"])
