"""Activation pages: start, identity number, verification method, mobile steps, mobile
application, QR code and the SMS code."""
from wizardui import *  # noqa: F401,F403

DESCRIPTION = rule("QLabel", "color: #555555;", "font-family: 'Arial';", "font-size: 16px;")
WIDE_PILL = rule("QLabel", "border-radius: 24px;", "border: 2px solid rgb(112, 55, 218);", "color: #000000;",
                 "font-family: 'Poppins';", "font-size: 18px;")
LIST_PILL = rule("QLabel", "border-radius: 18px;", "border: 2px solid rgb(112, 55, 218);",
                 "color: rgb(70, 70, 70);", "font-family: 'Arial';", "font-size: 16px;",
                 "qproperty-alignment: 'AlignVCenter | AlignLeft';", "padding-left: 54px;")
GREY_METHOD_PILL = rule("QLabel", "border-radius: 18px;", "border: 2px solid rgb(112, 55, 218);",
                        "font-family: 'Arial';", "font-size: 16px;", "background-color: #cccccc;",
                        "color: rgb(112, 55, 218);")
VIDEO_INVITATION = "Aktivasyon videosunu izlemek için aşağıdaki linke tıklayabilirsiniz"
SEGOE_BLACK = lambda size: rule("QLabel", SEGOE_STACK, "font-size: %s;" % size, "color: black;")  # noqa: E731


def page_not_personalized():
    intro = html(
        p("Bilgisayarınıza takılı Dunvale’nızı birkaç basit adımda aktive ederek kullanmaya başlayabilirsiniz. "
          "Aktivasyon işlemi için aşağıdaki kimlik doğrulama yöntemlerinden birini tercih edebilirsiniz:"),
        ul(li(b700("Mobil Uygulama ile Kimlik Doğrulama"), style="margin-top:12px;"),
           li(b700("e-Devlet Kapısı ile Kimlik Doğrulama"))),
        EMPTY_P, EMPTY_P)
    hours = html(
        p("Kimlik doğrulama yöntemlerine göre işlem saatleri:"),
        ul(li(b700("Mobil Uygulama ile aktivasyon işlemleri"), "<br />Hafta içi ", b700("09:30 – 17:30"),
              " saatleri arasında gerçekleştirilmektedir. ", style="margin-top:12px;"),
           li(b700("e-Devlet Kapısı ile aktivasyon işlemleri"), "<br />", b700("7 gün 24 saat"),
              " kesintisiz olarak gerçekleştirilebilir. "),
           li(b700("Kurumsal e-imza sertifikası aktivasyon işlemleri"), "<br />Sadece hafta içi ",
              b700("09:30 – 17:30"), " saatleri arasında yapılabilmektedir. ", style="margin-bottom:12px;")))
    return page("tabNotPersonalized", "Not Personalized", [
        label("lbl_notactive_title", (70, 30, 751, 41), align="centred", style=PAGE_TITLE,
              text="Dunvale'nızı Kullanabilmeniz İçin Aktive Etmeniz Gerekiyor"),
        label("label_10", (110, 90, 661, 441), style=LARGE_CARD),
        navigator("pageNavigator_11", "horizontalLayout_29", (100, 550, 681, 80),
                  nav_button("btn_notactive_back", "Geri", SECONDARY),
                  nav_button("btn_notactive_nextPage", "Aktive Et", PRIMARY)),
        label("lblNoSmartcardReader_2", (130, 106, 603, 143), max=(UNLIMITED, UNLIMITED), font=SEGOE,
              align="left", wrap=True, style=SEGOE_BLACK("16px"), text=intro),
        label("lblNoSmartcardReader_4", (125, 273, 359, 225), min=(0, 0), max=(UNLIMITED, UNLIMITED),
              font=SEGOE, align="left", wrap=True, style=SEGOE_BLACK("14px"), text=hours),
        label("lbl_notactive_video", (510, 270, 240, 240), fixed=(240, 240)),
        label("label_11", (110, 250, 661, 281), style=card_picture_panel()),
    ], ["lbl_notactive_title", "label_10", "pageNavigator_11", "lblNoSmartcardReader_2", "label_11",
        "lbl_notactive_video", "lblNoSmartcardReader_4"])


def video_picture(name, geo):
    return picture(name, geo, VIDEO_PICTURE, align="centred", cursor="PointingHandCursor")


def video_button(name, geo):
    return button(name, geo, min=(128, 36), max=(UNLIMITED, 36), font=ARIAL, style=VIDEO_BUTTON,
                  text="Videoyu İzle >")


def page_check_tckn():
    field_style = sheet(
        rule("QLineEdit", "font-family: 'Arial';", "font-size: 20px;", "border: 1px solid rgb(236, 218, 237);",
             "border-radius: 10px;", "color: rgb(108,108,108);", "padding-left: 12px;"),
        rule("QLineEdit:focus", "border: 1px solid rgb(112, 55, 218);", "border-radius: 10px;"))
    return page("tabCheckTckn", "TCKN", [
        label("lbl_checkTckn_70", (330, 10, 321, 48), font=POPPINS, align="centred", wrap=True, style=WIDE_PILL,
              text="Kimlik Doğrulama"),
        label("label_68", (50, 100, 431, 440), style=WHITE_CARD),
        label("lblNoSmartcardReader_71", (80, 110, 371, 61), font=ARIAL, align="left", wrap=True,
              style=DESCRIPTION,
              text="Kimlik doğrulamanızı kontrol edebilmemiz için lütfen T.C. Kimlik Numaranızı yazınız"),
        widget("QLineEdit", "itxt_checkTckn_tcnk", (140, 200, 251, 51), font=ARIAL, style=field_style,
               echo="Normal", cursor_pos=0, align="centred", placeholder="T.C. Kimlik Numaranız"),
        widget("QProgressBar", "pb_checkTckn_check", (140, 430, 251, 8), style=THIN_PROGRESS),
        button("btn_checkTckn_Check", (210, 480, 113, 32), font=ARIAL, style=RADIUS_12_RETRY, text="Sorgula"),
        navigator("pageNavigator_9", "horizontalLayout_24", (40, 550, 841, 80),
                  nav_button("btn_checkTckn_back", "Geri", SECONDARY)),
        video_button("btn_checkTckn_open_video", (630, 480, 128, 36)),
        video_picture("video_checkTckn_kyc_info", (520, 190, 361, 271)),
        label("lblNoSmartcardReader_72", (510, 140, 371, 61), font=ARIAL, align="centred", wrap=True,
              style=DESCRIPTION, text=VIDEO_INVITATION),
        label("label_69", (510, 100, 380, 440), style=GREY_CARD),
        error_text("lbl_checkTckn_err", (90, 290, 351, 111), font=ARIAL_16, align="top-left", wrap=True,
              style=rule("QLabel", "color: rgb(151, 43, 149);", "font-family: 'Arial';", "font-size: 16pt;",
                         "text-align: center;")),
    ], ["lbl_checkTckn_70", "label_68", "lblNoSmartcardReader_71", "itxt_checkTckn_tcnk", "pb_checkTckn_check",
        "btn_checkTckn_Check", "pageNavigator_9", "label_69", "video_checkTckn_kyc_info",
        "lblNoSmartcardReader_72", "btn_checkTckn_open_video", "lbl_checkTckn_err"])


def method_button(name, geo, text):
    return button(name, geo, min=(128, 72), max=(UNLIMITED, 72), font=ARIAL, style=METHOD_BUTTON, text=text)


def page_verification_methods():
    return page("tabIdVerificationMethods", "Kimlik Tespit", [
        label("lbl_checkTckn_71", (330, 10, 321, 48), font=POPPINS, align="centred", wrap=True, style=WIDE_PILL,
              text="Kimlik Doğrulama"),
        label("lblNoSmartcardReader_73", (300, 120, 371, 111), font=ARIAL, align="top-left", wrap=True,
              style=DESCRIPTION,
              text="Vermiş olduğunuz T.C. Kimlik Numarası ile ilişkili bir kimlik doğrulama bulunamamıştır.\n\n"
                   "Aşağıdaki yöntemlerden biri ile kimlik doğrulamanızı güvenle gerçekleşleştirebilirsiniz."),
        label("label_70", (270, 100, 431, 440), style=WHITE_CARD),
        method_button("btn_methods_mobileKYC", (370, 260, 231, 72), "Mobil Uygulama Üzerinden\nYapmak İstiyorum"),
        method_button("btn_methods_edkKYC", (370, 380, 231, 72), "e-Devlet Kapısı Üzerinden\nYapmak İstiyorum"),
        navigator("pageNavigator_10", "horizontalLayout_25", (40, 550, 891, 80),
                  nav_button("btn_methods_back", "Geri", SECONDARY)),
    ], ["lbl_checkTckn_71", "label_70", "lblNoSmartcardReader_73", "btn_methods_mobileKYC", "btn_methods_edkKYC",
        "pageNavigator_10"])


def page_mobile_kyc():
    rows = [(80, 170), (90, 220), (100, 270), (110, 320), (120, 370)]
    pills = zip([15, 16, 17, 18, 44], rows, ["Dunvale Uygulamasının Açılması", "QR Kodun Okutulması",
                                           "SMS Tek Seferlik Şifresinin Girilmesi", "PIN Kodunun Tanımlanması",
                                           "Sertifikanın Aktive Edilmesi"])
    return page("tabMobileKycInfo", "Mobile KYC", [
        navigator("pageNavigator_8", "horizontalLayout_8", (120, 550, 661, 80),
                  nav_button("btn_mobilekyc_back", "Geri", SECONDARY),
                  nav_button("btn_mobilekyc_nextPage", "İleri", TALL_PRIMARY_DISABLED)),
        label("label_42", (460, 100, 431, 440), style=GREY_CARD),
        label("label_46", (50, 100, 401, 440), style=WHITE_CARD),
        label("lblNoSmartcardReader_11", (330, 10, 321, 48), font=POPPINS, align="centred", wrap=True,
              style=WIDE_PILL, text="Cep Telefonu ile Aktivasyon Adımları"),
        *[label("lblNoSmartcardReader_%d" % n, (x, y, 330, 36), font=ARIAL, align="left", wrap=True,
                style=LIST_PILL, text=t) for n, (x, y), t in pills],
        *[label("lblNoSmartcardReader_%d" % (45 + i), (x, y, 36, 36), policy=("fixed", "fixed"), fixed=(36, 36),
                font=ARIAL, align="centred", wrap=True, style=GREY_METHOD_PILL, text=str(i + 1))
          for i, (x, y) in enumerate(rows)],
        label("lblNoSmartcardReader_50", (80, 110, 371, 41), font=ARIAL, align="left", wrap=True,
              style=DESCRIPTION,
              text="Cep telefonu aktivasyonu için aşağıdaki adımları tamamlamanız gerekmektedir."),
        label("lblNoSmartcardReader_51", (490, 140, 371, 61), font=ARIAL, align="centred", wrap=True,
              style=DESCRIPTION, text=VIDEO_INVITATION),
        video_picture("video_mobile_kyc_info", (500, 190, 361, 271)),
        video_button("btn_mobilekyc_open_video", (620, 470, 128, 36)),
        label("lblNoSmartcardReader_52", (70, 430, 391, 101), font=ARIAL, align="left", wrap=True,
              style=DESCRIPTION,
              text="Aktivasyon işlemini resmi tatiller hariç hafta içi\n09:30 - 17:30 saatleri arasında "
                   "gerçekleştirebilirsiniz.\n\nBu adımları tamamlamadan uygulamayı yeniden başlatırsanız, bu "
                   "adımları tekrarlamanız gerekebilir."),
    ])


def qr_box(name, geo, side):
    return label(name, geo, policy=("minimum-expanding", "minimum-expanding"), fixed=(side, side),
                 autofill=False, shape="Box", scaled=False, align="centred")


def page_mobile_app():
    return page("tabActivationMobileApp", "iOS Android", [
        label("label_39", (50, 100, 431, 440), style=WHITE_CARD),
        label("lblNoSmartcardReader_10", (74, 118, 390, 36), font=POPPINS_NOT_BOLD, align="centred", wrap=True,
              style=TITLE_BAND_POPPINS, text="Dunvale Mobil Uygulamasını Açın"),
        label("label_40", (490, 100, 431, 440), style=GREY_CARD),
        picture("label_41", (320, 480, 150, 45), "://resources/android-150x45.png"),
        picture("label_5", (64, 480, 137, 45), "://resources/ios-app-137x45.png"),
        label("lblNoSmartcardReader_12", (80, 170, 371, 81), font=ARIAL, align="centred", wrap=True,
              style=DESCRIPTION,
              text="Cep telefonunuzdan T.C. Kimlik Kartı ile aktivasyon için Dunvale mobil uygulamasını açınız. "
                   "Açmak ya da yüklemek için aşağıdaki QR kodu kullanabilirsiniz."),
        label("lbl_mobile_video", (510, 120, 400, 400)),
        navigator("pageNavigator_7", "horizontalLayout_7", (40, 550, 661, 80),
                  nav_button("btn_mobile_back", "Geri", SECONDARY),
                  nav_button("btn_smobile_nextPage", "İleri", TALL_PRIMARY_DISABLED)),
        qr_box("lbl_mobile_QrCode", (180, 300, 162, 162), 162),
        label("label", (150, 260, 231, 31), align="centred",
              style=rule("QLabel", "font-family: 'Arial';", "font-size: 16px;", "color: rgb(151, 43, 149);"),
              text="https://tolvane.com/mobil"),
        steps("horizontalWidget_6", "horizontalLayout_20", 39, 5, 1),
        step_line("label_47"),
    ], ["label_47", "label_39", "lblNoSmartcardReader_10", "label_40", "label_41", "label_5",
        "lblNoSmartcardReader_12", "lbl_mobile_video", "pageNavigator_7", "lbl_mobile_QrCode", "label",
        "horizontalWidget_6"])


def error_banner(name, text="", style=ERROR_BANNER, f=ARIAL_12, geo=(274, 50, 431, 36), **o):
    return error_text(name, geo, font=f, align="centred", wrap=True, style=style, text=text, **o)


def page_show_qr():
    return page("tabShowQRCode", "QR Code", [
        qr_box("lblQrCode", (120, 290, 212, 212), 212),
        label("label_23", (50, 100, 381, 440), style=WHITE_CARD),
        navigator("pageNavigator_6", "horizontalLayout_6", (120, 550, 661, 80),
                  nav_button("btn_showqrcode_back", "Geri", SECONDARY),
                  nav_button("btn_showqrcode_nextPage", "İleri", LEFT_PRIMARY)),
        label("lbl_qrcode_video", (465, 122, 400, 400)),
        label("label_32", (450, 100, 431, 440), style=GREY_CARD),
        error_banner("lbl_qr_err", "Bu bir denemedir"),
        label("lblNoSmartcardReader_13", (74, 118, 341, 36), font=POPPINS_NOT_BOLD, align="centred", wrap=True,
              style=TITLE_BAND_POPPINS, text="QR Kodunuzu Okutunuz"),
        label("lblNoSmartcardReader_14", (90, 180, 321, 81), font=ARIAL, align="centred", wrap=True,
              style=PROGRESS_CAPTION,
              text="Dunvale mobil uygulaması ile aşağıdaki QR kodunuzu okutarak T.C. Kimlik Kartınız ile kimlik "
                   "doğrulamanızı tamamlayınız"),
        label("img_qr_SendOtp", (874, 574, 32, 32), policy=("fixed", "fixed"), fixed=(32, 32)),
        steps("horizontalWidget_2", "horizontalLayout_9", 19, 5, 2),
        step_line("label_48"),
    ], ["label_48", "label_23", "pageNavigator_6", "lblQrCode", "label_32", "lbl_qrcode_video", "lbl_qr_err",
        "lblNoSmartcardReader_13", "lblNoSmartcardReader_14", "img_qr_SendOtp", "horizontalWidget_2"])


def code_cells(name, lay_name, prefix):
    cells = [widget("QLineEdit", "%s%d" % (prefix, i), min=(32, 36), font=ARIAL, style=CODE_CELL, maxlen=1,
                    echo="Normal", align="centred", placeholder="_") for i in range(1, 7)]
    return container("QWidget", name, (140, 398, 251, 61),
                     layout("QHBoxLayout", lay_name, cells, constraint="SetMaximumSize"))


def reader_block(card_name, card_geo, card_style, icon_name, icon_geo):
    return label(card_name, card_geo, style=card_style), picture(icon_name, icon_geo, READER_ICON)


def page_otp():
    card, icon = reader_block("label_54", (79, 170, 371, 71), PURPLE_CARD, "img_chpin_smartCardType_6",
                              (80, 172, 64, 64))
    return page("tabOTP", "OTP Verification", [
        card,
        card_text("lbl_otp_smartcardName", (160, 189, 271, 32), font=ARIAL, style=READER_NAME),
        label("label_56", (50, 100, 431, 440), style=WHITE_CARD),
        button("btn_otp_verify", (210, 488, 113, 32), font=ARIAL, style=TALL_PRIMARY, text="Doğrula"),
        code_cells("otpContainer", "horizontalLayout_13", "itxt_otp_cell_"),
        label("label_6", (80, 268, 381, 121), font=ARIAL, align="centred", wrap=True, style=GREY_NOTE,
              text="Bu aşamada kimlik doğrulama sırasında bildirmiş olduğunuz cep telefonunuza tek seferlik şifre "
                   "gönderilecektir.\n\nLütfen cep telefonunuza SMS ile gönderilen tek seferlik şifrenizi "
                   "giriniz."),
        error_banner("lbl_otp_err"),
        label("lbl_smsotp_video", (513, 120, 400, 400)),
        label("label_33", (500, 100, 431, 440), style=GREY_CARD),
        navigator("pageNavigator_14", "horizontalLayout_16", (40, 550, 891, 80),
                  nav_button("btn_otp_back", "Başa Dön", SECONDARY)),
        icon,
        steps("horizontalWidget_31", "horizontalLayout_10", 24, 5, 3),
        label("lblNoSmartcardReader_53", (74, 118, 390, 36), font=ARIAL_NOT_BOLD, align="centred", wrap=True,
              style=TITLE_BAND, text="SMS ile Doğrulama"),
        step_line("label_49"),
    ], ["label_49", "label_33", "label_56", "btn_otp_verify", "otpContainer", "label_6", "lbl_otp_err",
        "lbl_smsotp_video", "pageNavigator_14", "lblNoSmartcardReader_53", "label_54",
        "img_chpin_smartCardType_6", "lbl_otp_smartcardName"])
