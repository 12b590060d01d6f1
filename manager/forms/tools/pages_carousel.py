"""The carousel page: one reader and one certificate at a time, with the task buttons."""
from wizardui import *  # noqa: F401,F403


def quick_task(name, icon, text):
    return button(name, min=(0, 48), max=(UNLIMITED, 42), icon=icon, icon_size=(36, 36), style=QUICK_TASK,
                  text=text)


def field_list():
    caption = dict(min=(0, 18), font=POPPINS, style=FIELD_CAPTION)
    value = dict(min=(0, 32), font=POPPINS, style=PURPLE_VALUE, text=dots(39))
    gap = lambda: vspacer(fixed=True)  # noqa: E731
    return container("QWidget", "formCertInformation", (50, 370, 601, 241), layout("QVBoxLayout", "verticalLayout_3", [
        label("lbl_conn_certType", min=(0, 18), font=POPPINS, text="Sertifika Türü  ",
              style=rule("#lbl_conn_certType", "font-family: 'Poppins';", "font-size: 14px;", "color: #000000")),
        card_text("lbl_conn_certificateType", **value),
        gap(),
        label("label_14", text="Sertifika Sahibi  ", **caption),
        card_text("lbl_conn_subjectCN", align="top-left", wrap=True, **value),
        gap(),
        label("label_92", text="Üretici", **caption),
        card_text("lbl_conn_issuerCN", wrap=True, **value),
        gap(),
        label("label_16", text="Geçerlilik Tarihi", **caption),
        card_text("lbl_conn_validity", **value),
        gap()]))


def offer_panel():
    paragraph = "margin-top:%dpx; margin-bottom:2px; line-height:110%%;"
    purple = lambda t: p(span(t, "color:#7037da;"), style=paragraph % 2)  # noqa: E731
    text = html(p("Mevcut kart okuyucunuzla sertifikanızı dakikalar içinde oluşturun", style=paragraph % 2),
                p(b700("Avantajlar:"), style=paragraph % 6),
                purple("✔ Yeni kart okuyucu gerektirmez"), purple("✔ Hızlı aktivasyon"))
    return container("QFrame", "frame_conn_dunvale", (700, 340, 161, 271), layout("QVBoxLayout", "verticalLayout_11", [
        label("label_13", text="Hızlı Sertifika Edin",
              style=rule("QLabel", SEGOE_STACK, "font-size: 14px;", "font-weight: bold;", "padding-left: 2px;")),
        label("lblNoSmartcardReader_5", max=(UNLIMITED, UNLIMITED), font=SEGOE, align="left", wrap=True,
              style=rule("QLabel", SEGOE_STACK, "font-size: 13px;", "color: black;", "padding: 4px;"), text=text),
        vspacer(),
        button("btn_conn_RenewCertificate", min=(0, 38), max=(UNLIMITED, 38), direction="Qt::RightToLeft",
               icon_size=(38, 44), text="Hemen Başla",
               style=sheet(rule("QPushButton", "background-color: rgb(112, 55, 218);", SEGOE_STACK,
                                "font-size: 14px;", "color: white;", "text-align: center;", "border-radius: 8px;",
                                "font-weight: 700;", "padding: 2px;"),
                           rule("QPushButton:hover", "background-color: #5e2fd8;")))]),
        shape="StyledPanel", shadow="Raised",
        style=rule("QFrame#frame_conn_dunvale",
                   "background: qlineargradient( x1:0, y1:0, x2:0, y2:1, stop:0 #ffffff, stop:1 #f4edff );",
                   "border: 2px solid #d9c2ff;", "border-radius: 22px;"))


def quick_tasks():
    return container("QFrame", "frame_conn_quicktasks", (700, 90, 161, 241), layout(
        "QVBoxLayout", "verticalLayout_16", [
            label("label_12", text="Hızlı İşlemler",
                  style=rule("QLabel", SEGOE_STACK, "font-size: 14px;", "font-weight: bold;", "padding-left: 10px;")),
            quick_task("btn_conn_ChangePIN", "://resources/Change-Pin-36x36.png", "   PIN\n   Değiştir"),
            quick_task("btn_conn_ResetPIN", "://resources/unblock-sc-36x636.png", "   PIN Bloke\n   Kaldır"),
            quick_task("btn_conn_SaveCertificate", "://resources/Download-Certificate-36x36.png",
                       "   Sertifikayı\n   İndir"),
            quick_task("btn_conn_RemoveCertificate", "://resources/Delete-Certificate-36x36.png",
                       "   Sertifikayı\n   Sil"),
            vspacer()]),
        shape="StyledPanel", shadow="Raised",
        style=rule("QFrame", "background-color: #fefefe;", "border-style: none;", "border-radius: 21px;"))


def page_carousel():
    arrow = dict(font=BOLD, style=CAROUSEL_ARROW)
    return page("tabConnectedDevices", "Certificate Actions", [
        label("lbl_conn_title", (30, 20, 871, 41), align="centred", text="Sertifika İşlemleri",
              style=rule("#lbl_conn_title", "color: #000000;", "font-family: 'Poppins';", "font-size: 24px;")),
        label("lbl_certinfo", (30, 290, 641, 321),
              style=rule("QLabel", "border: 1px solid #E6E0F0;", "border-radius: 21px;",
                         "background-image: url(://resources/card-2-681x321.png);",
                         "background-position: right center;", "background-repeat: no-repeat;", "padding: 24px;")),
        card_text("lbl_conn_smartcardName", (200, 135, 271, 20), font=ARIAL,
                  style=rule("#lbl_conn_smartcardName", "font-family: 'Arial';", "font-size: 14px;",
                             "color: #555555;")),
        picture("img_conn_smartCardType", (140, 100, 64, 64), READER_ICON),
        card_text("lbl_conn_certficateHolder", (200, 105, 271, 20), font=ARIAL,
                  style=rule("#lbl_conn_certficateHolder", "font-family: 'Arial';", "font-size: 16px;")),
        button("btn_conn_back", (60, 115, 32, 32), text="<", **arrow),
        button("btn_conn_forward", (488, 115, 32, 32), text=">", **arrow),
        field_list(),
        label("lbl_certinfo_container", (30, 190, 641, 421),
              style=rule("QLabel", "background-color: rgba(255, 255, 255, 246);", "border-radius: 21px;",
                         "border: 1px solid rgba(255, 255, 255, 210);")),
        label("lblOuterCard", (30, 90, 641, 81), style=sheet(
            rule("QLabel#lblOuterCard", "border: 1px solid #E6E0F0;", "border-radius: 21px;",
                 "background-color: white;"),
            rule("QLabel#lblOuterCard:hover", "border: 1px solid #8A42D5;",
                 "background: qlineargradient( x1:0, y1:0, x2:0, y2:1, stop:0 #FFFFFF, stop:1 #F3ECFF );"))),
        button("btn_conn_Refresh", (557, 106, 91, 51), icon="://resources/refresh-icon-30x35.png",
               icon_size=(30, 35), text="    Yenile",
               style=sheet(rule("QPushButton", "border: 1px solid rgb(112, 55, 218);", "border-radius: 16px;",
                                "color: rgb(112, 55, 218);", "font-family: 'Arial';", "font-size: 12px;"),
                           rule("QPushButton::hover", "background-color: rgb(233, 240, 243);"))),
        label("lbl_cert_index_of_scc", (100, 115, 51, 32), align="centred", text="1/1",
                  style=rule("QLabel", "background-color: white;", "font-family: 'Arial';", "font-size: 14px;",
                             "color: #888888;", "border-radius: 16px;", "border: 1px solid #888888;")),
        picture("label_44", (50, 210, 28, 28), "://resources/timer-icon-28x28.png", fixed=(28, 28)),
        label("label_24", (60, 320, 111, 16), text="Sürücü Kurulu:",
              style=rule("QLabel", "font-family: 'Poppins';", "font-size: 16px;")),
        card_text("lbl_cert_days_remaining", (340, 210, 131, 32), text=dots(8),
                  style=rule("QLabel", "background-color: white;", "font-family: 'Arial';", "font-size: 14px;",
                             "color: rgb(112, 55, 218);", "text-align: left;", "padding-left: 4px;",
                             "border-radius: 16px;", "border: 1px solid rgb(112, 55, 218);")),
        label("lbl_cert_is_valid_or_not", (50, 210, 331, 32), text="Geçerlilik Süresinin Dolmasına",
              style=rule("QLabel", "background-color: rgb(112, 55, 218);", "font-family: 'Arial';",
                         "font-size: 14px;", "color: white;", "text-align: left;", "padding-left: 40px;",
                         "border-radius: 16px;")),
        picture("label_43", (190, 320, 24, 24), "://resources/check-circle-24x24.png", fixed=(24, 24)),
        label("label_45", (60, 260, 581, 2), style=DIVIDER),
        label("label_107", (60, 350, 581, 2), style=DIVIDER),
        offer_panel(),
        quick_tasks(),
    ], ["lblOuterCard", "lbl_certinfo_container", "lbl_conn_title", "lbl_certinfo", "lbl_conn_smartcardName",
        "img_conn_smartCardType", "lbl_conn_certficateHolder", "btn_conn_back", "btn_conn_forward",
        "formCertInformation", "btn_conn_Refresh", "lbl_cert_index_of_scc", "label_24", "lbl_cert_is_valid_or_not",
        "label_43", "label_44", "lbl_cert_days_remaining", "label_45", "label_107", "frame_conn_dunvale",
        "frame_conn_quicktasks"])
