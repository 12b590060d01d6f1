"""Expiry and renewal pages: expired, about to expire, sales channel, prices and the
customer application."""
from wizardui import *  # noqa: F401,F403

SMALL_PAGE_TITLE = rule("QLabel", "color: #000000;", "font-family: 'Poppins';", "font-size: 22px;")
CERT_FIELD = rule("QLabel", "font-family: 'Poppins';", "font-size: 16px;", "color: black;")
PRICE_FIELD = rule("QLabel", "font-family: 'Poppins';", "font-size: 14px;", "color: black;")
BOLD_CAPTION = rule("QLabel", "font-family: 'Arial';", "font-size: 16px;", "color: black;", "font-weight: bold;")
PURPLE_BOLD_VALUE = rule("QLabel", "font-family: 'Poppins';", "font-size: 16px;", "color: rgb(112, 55, 218);",
                         "font-weight: bold;")
BLACK_BODY = rule("QLabel", "font-family: 'Arial';", "font-size: 16px;", "color: black;")
CHECK_BOX = rule("QCheckBox", "font-family: 'Arial';", "font-size: 16px;", "color: #666666;")
DURATION_COMBO = sheet(
    rule("QComboBox", "border: 1px solid #ccc;", "border-radius: 8px;", "padding: 4px 8px;", "min-width: 48px;",
         "background: white;", "font-size: 14px;", "color: #666666;"),
    rule("QComboBox::drop-down", "border: none;"),
    rule("QComboBox::down-arrow", "image: url(:/icons/arrow_down.svg);"))
WHITE_ROUNDED_PANEL = rule("QWidget", "background-color: white;", "border-radius: 21px;", "border-color: none;")
PRICE_BOX = rule("QLabel", "border: 1px solid rgb(112, 55, 218);", "border-radius: 21px;",
                 "background-color: white;", "padding: 0px;")
PRICE_BAND = rule("QLabel", "border: 1px solid rgb(112, 55, 218);", "border-bottom-left-radius: 12px;",
                  "border-bottom-right-radius: 12px;", "background-color: rgb(112, 55, 218);", "padding: 0px;")
STRUCK_PRICE = rule("QLabel", "font-family: 'Arial';", "font-size: 18px;", "color: black;", "font-weight: normal;",
                    "text-decoration: line-through;")
DISCOUNTED_PRICE = rule("QLabel", "font-family: 'Arial';", "font-size: 18px;", "color: white;",
                        "font-weight: normal;", "text-decoration: none;")


def price_caption(colour):
    return rule("QLabel", "font-family: 'Arial';", "font-size: 12px;", "color: %s;" % colour,
                "qproperty-alignment: AlignHCenter;", "font-weight: normal;", "text-decoration: none;")


WHITE_PRICE_CAPTION = price_caption("white")
BLACK_PRICE_CAPTION = price_caption("black")
SLOGAN = html(p("Kargo Yok | Bekleme Yok | 3 Dakikada Yenile"))
END_CAPTION = "Sertifika Bitme Zamanı :"
LEFT_CAPTION = "Kalan Süre :"
DURATION_NOTE = "İşlem süresi: ~3 dakika"


def suppression_row(check_name, check_text, combo_name, unit_name, with_spacer):
    items = [widget("QCheckBox", check_name, style=CHECK_BOX, checked=False, text=check_text)]
    if with_spacer:
        items.append(hspacer())
    combo = dict(min=(66, 0)) if with_spacer else {}
    items += [widget("QComboBox", combo_name, style=DURATION_COMBO, **combo),
              label(unit_name, font=ARIAL, style=GREY_NOTE, text="gün")]
    return items


def offer_panel(frame, frame_geo, vlay, row, hlay, column, clay, column_items, video):
    """The card picture panel of a warning page: a text column beside an animation square."""
    return container("QFrame", frame, frame_geo, layout("QVBoxLayout", vlay, [
        container("QWidget", row, None, layout("QHBoxLayout", hlay, [
            container("QWidget", column, None, layout("QVBoxLayout", clay, column_items)),
            label(video, fixed=(240, 240))]))]),
        style=card_picture_panel("QFrame#" + frame), shape="StyledPanel", shadow="Raised")


def page_expired():
    return page("tabCertificateExpired", "Certificate Expired", [
        label("lbl_notactive_title_2", (130, 70, 581, 41), align="left", wrap=True, style=SMALL_PAGE_TITLE,
              text="e-İmza sertifikanızın süresi bitmiştir"),
        label("frame_certexpired_container", (100, 50, 671, 491), style=LARGE_CARD),
        navigator("pageNavigator_12", "horizontalLayout_30", (100, 550, 681, 80),
                  nav_button("btn_certexpired_back", "İptal", SECONDARY),
                  nav_button("btn_certexpired_renewCert", "  Dunvale Sertifikası Edin  ", RENEW),
                  style=rule("QWidget", "padding: 0px;")),
        card_text("lbl_certexpired_certficateHolder", (130, 120, 551, 20), font=POPPINS, style=CERT_FIELD),
        card_text("lbl_certexpired_issuerDN", (130, 150, 551, 20), font=POPPINS, style=CERT_FIELD),
        card_text("lbl_certexpired_certExpirationDate", (360, 197, 171, 20), font=POPPINS, style=PURPLE_VALUE),
        picture("img_conn_smartCardType_9", (120, 190, 61, 51), SAND_CLOCK, scaled=True),
        label("lbl_almostexpired_RemainingDuration_10", (200, 228, 91, 20), font=ARIAL_BOLD, style=BOLD_CAPTION,
              text=LEFT_CAPTION),
        card_text("lbl_certexpired_RemainingDuration", (360, 228, 171, 20), font=POPPINS_BOLD,
                  style=PURPLE_BOLD_VALUE),
        label("lbl_almostexpired_RemainingDuration_13", (200, 197, 151, 20), font=ARIAL, style=BLACK_CAPTION,
              text=END_CAPTION),
        offer_panel("frame_certexpired_subcontainer", (100, 260, 671, 281), "verticalLayout_7",
                    "horizontalWidget2", "horizontalLayout_42", "verticalWidget_21", "verticalLayout_8", [
                        label("lblNoSmartcardReader_3", min=(0, 0), max=(UNLIMITED, UNLIMITED), font=POPPINS,
                              align="left", wrap=True, style=CERT_FIELD, text=html(p(
                                  "Dilerseniz su\u0308resi bitmiş olan sertifikanızı mevcut kart okuyucunuzla size özel "
                                  "avantajlı fiyatlarla Dunvale Sertifikası ile hemen yenileyebilirsiniz."))),
                        vspacer(),
                        label("lblNoSmartcardReader_8", min=(0, 28), max=(UNLIMITED, UNLIMITED), font=POPPINS,
                              align="left", wrap=True, style=PURPLE_VALUE, text=SLOGAN)],
                    "lbl_certexpired_video"),
    ], ["frame_certexpired_container", "pageNavigator_12", "lbl_certexpired_certficateHolder",
        "lbl_certexpired_issuerDN", "lbl_certexpired_certExpirationDate", "img_conn_smartCardType_9",
        "lbl_almostexpired_RemainingDuration_10", "lbl_certexpired_RemainingDuration",
        "lbl_almostexpired_RemainingDuration_13", "lbl_notactive_title_2", "frame_certexpired_subcontainer"])


def page_almost_expired():
    text = html(p("e-İmza sertifikanızın süresi bitmek üzere. Arzu ederseniz DUNVALE sertifikanızı size özel "
                  "fiyatlarla yenileyebilirsiniz. "),
                p(span("Yenileme işlemi mevcut cihazınızla yapılacaktır.", "font-style:italic;")))
    return page("tabCertificateAlmostExpired", "Certificate Almost Expired", [
        label("lbl_almostexpired_title", (140, 70, 601, 41), align="left", style=SMALL_PAGE_TITLE,
              text="e-İmza Sertifikanızın Süresi Bitmek Üzere"),
        label("frame_almostexpired_container", (110, 50, 661, 491), style=LARGE_CARD),
        card_text("lbl_almostexpired_certficateHolder", (140, 120, 551, 20), font=POPPINS, style=CERT_FIELD),
        card_text("lbl_almostexpired_issuerDN", (140, 150, 551, 20), font=POPPINS, style=CERT_FIELD),
        card_text("lbl_almostexpired_certExpirationDate", (370, 197, 171, 20), font=POPPINS, style=PURPLE_VALUE),
        navigator("pageNavigator_18", "horizontalLayout_31", (100, 550, 681, 80),
                  nav_button("btn_almostexpired_cancel", "Kapat", SECONDARY),
                  nav_button("btn_almostexpired_renewCert", "   Avantajlı Fiyatları Gör   ", RENEW)),
        card_text("lbl_almostexpired_RemainingDuration", (370, 228, 171, 20), font=POPPINS_BOLD,
                  style=PURPLE_BOLD_VALUE),
        label("lbl_almostexpired_RemainingDuration_2", (210, 228, 91, 20), font=ARIAL_BOLD, style=BOLD_CAPTION,
              text=LEFT_CAPTION),
        label("lbl_almostexpired_RemainingDuration_3", (210, 197, 151, 20), font=ARIAL, style=BLACK_CAPTION,
              text=END_CAPTION),
        label("lbl_almostexpired_RemainingDuration_9", (510, 545, 191, 21), font=ARIAL, align="centred",
              style=BLACK_BODY, text=DURATION_NOTE),
        picture("img_conn_smartCardType_5", (130, 190, 61, 61), SAND_CLOCK, scaled=True),
        offer_panel("frame_almostexpired_subcontainer", (110, 260, 661, 281), "verticalLayout_12",
                    "horizontalWidget_17", "horizontalLayout_44", "verticalWidget_5", "verticalLayout_13", [
                        label("lblNoSmartcardReader_104", min=(0, 0), max=(UNLIMITED, UNLIMITED), font=POPPINS,
                              align="left", wrap=True, style=CERT_FIELD, text=text),
                        vspacer(),
                        label("lblNoSmartcardReader_105", min=(0, 28), max=(UNLIMITED, UNLIMITED), font=POPPINS,
                              align="left", wrap=True, style=PURPLE_VALUE, text=SLOGAN),
                        vspacer(),
                        container("QWidget", "horizontalWidget_3", None, layout(
                            "QHBoxLayout", "horizontalLayout_41", suppression_row(
                                "cb_almostexpired_dontshow", "Bu uyarıyı gösterme", "cmb_almostexpired_duration",
                                "lbl_almostexpired_RemainingDuration_16", True)), style=WHITE_ROUNDED_PANEL)],
                    "lbl_almostexpired_video"),
    ], ["frame_almostexpired_container", "lbl_almostexpired_certficateHolder", "lbl_almostexpired_issuerDN",
        "lbl_almostexpired_certExpirationDate", "pageNavigator_18", "lbl_almostexpired_RemainingDuration",
        "lbl_almostexpired_RemainingDuration_2", "lbl_almostexpired_RemainingDuration_3",
        "lbl_almostexpired_RemainingDuration_9", "img_conn_smartCardType_5", "lbl_almostexpired_title",
        "frame_almostexpired_subcontainer"])


def page_channel():
    text = html(p("e-İmza sertifikanız bir satış noktasından satın alınmıştır. Yenileme işlemini dilerseniz bu "
                  "satış noktasının iletişim bilgileri üzerinden gerçekleştirebilirsiniz."),
                p("Şayet satış noktası üzerinden yenileme yapmak istemezseniz, ",
                  span("“Dunvale’yı Online Yenile”", "font-weight:600;"),
                  " bağlantısına tıklayarak yenileme işlemini uygulama üzerinden başlatabilirsiniz."))
    sales_point = dict(max=(301, UNLIMITED), policy=("preferred", "minimum"), wrap=True)
    return page("tabCertificateRenewViaChannel", "Almost Expired - Channel", [
        label("lbl_notactive_title_5", (130, 70, 601, 41), align="left", style=PAGE_TITLE,
              text="e-İmza Sertifikanızın Süresi Bitmek Üzere"),
        label("label_22", (100, 50, 681, 491), style=LARGE_CARD),
        card_text("lbl_channel_certficateHolder", (130, 120, 551, 20), font=POPPINS, style=CERT_FIELD),
        card_text("lbl_channel_issuerDN", (130, 150, 551, 20), font=POPPINS, style=CERT_FIELD),
        label("lbl_channel_RemainingDuration_11", (200, 190, 151, 20), font=ARIAL, style=BLACK_CAPTION,
              text=END_CAPTION),
        card_text("lbl_channel_certExpirationDate", (360, 190, 141, 20), font=POPPINS, style=PURPLE_VALUE),
        picture("img_conn_smartCardType_8", (120, 180, 61, 61), SAND_CLOCK, scaled=True),
        label("lbl_channel_RemainingDuration_12", (200, 220, 91, 20), font=ARIAL_BOLD, style=BOLD_CAPTION,
              text=LEFT_CAPTION),
        card_text("lbl_channel_RemainingDuration", (360, 220, 141, 20), font=POPPINS_BOLD,
                  style=PURPLE_BOLD_VALUE),
        label("lblNoSmartcardReader_6", (120, 273, 311, 161), max=(UNLIMITED, UNLIMITED), font=POPPINS,
              align="top-left", wrap=True, style=PRICE_FIELD, text=text),
        label("frame_channel_subcontainer", (100, 260, 681, 281),
              style=card_picture_panel("QLabel#frame_channel_subcontainer")),
        label("lbl_channel_RemainingDuration_14", (450, 270, 271, 21), font=POPPINS_BOLD,
              style=rule("QLabel", "color: #333333;", "font-family: 'Poppins';", "font-size: 14px;",
                         "font-weight: bold;"),
              text="Satış Noktası Bilgileri"),
        card_text("lbl_channel_name", (450, 289, 271, 41), font=POPPINS_BOLD, text=dots(258),
                  style=rule("QLabel", "font-family: 'Poppins';", "font-size: 14px;", "color: rgb(112, 55, 218);",
                             "font-weight: bold;"), **sales_point),
        label("lbl_channel_contactInfo", (450, 340, 271, 41), font=POPPINS, style=PURPLE_VALUE,
              text=html(p(dots(176)), p(dots(218))), **sales_point),
        navigator("pageNavigator_21", "horizontalLayout_36", (100, 550, 681, 80),
                  nav_button("btn_channel_cancel", "Kapat", SECONDARY),
                  nav_button("btn_channel_renewCert", "   Dunvale’yı Online Yenile   ", RENEW)),
        container("QWidget", "frame_channel_dontshow", (270, 480, 339, 49), layout(
            "QHBoxLayout", "horizontalLayout_40", suppression_row(
                "cb_channel_dontshow", "Bu uyarıyı gösterme:     ", "cmb_channel_duration",
                "lbl_channel_RemainingDuration_2", False)), style=WHITE_ROUNDED_PANEL),
        label("lblNoSmartcardReader_106", (270, 450, 339, 28), min=(0, 28), max=(UNLIMITED, UNLIMITED),
              font=POPPINS, align="centred", wrap=True, style=PURPLE_VALUE, text=SLOGAN),
        label("lbl_almostexpired_RemainingDuration_12", (580, 544, 191, 21), font=ARIAL, align="centred",
              style=BLACK_BODY, text=DURATION_NOTE),
    ], ["label_22", "lbl_channel_certficateHolder", "lbl_channel_issuerDN", "lbl_channel_RemainingDuration_11",
        "lbl_channel_certExpirationDate", "img_conn_smartCardType_8", "lbl_channel_RemainingDuration_12",
        "lbl_channel_RemainingDuration", "frame_channel_subcontainer", "lbl_channel_RemainingDuration_14",
        "lbl_channel_name", "lbl_channel_contactInfo", "pageNavigator_21", "frame_channel_dontshow",
        "lbl_notactive_title_5", "lblNoSmartcardReader_6", "lblNoSmartcardReader_106",
        "lbl_almostexpired_RemainingDuration_12"])


def years_caption(years, tail):
    nine = "font-size:9pt;"
    return html(p(span("Dunvale ", nine), span("%d Yıllık " % years, nine + " font-weight:700;"),
                  *[span(t, nine) for t in tail]))


def price_value(name, geo, style=DISCOUNTED_PRICE, f=ARIAL_PLAIN):
    return card_text(name, geo, font=f, align="centred", style=style, text=dots(10))


def page_prices():
    struck = dict(font=ARIAL_STRUCK, align="centred", style=STRUCK_PRICE, text=dots(10))
    discount_caption = dict(font=ARIAL_PLAIN, align="hcentred", wrap=True, style=WHITE_PRICE_CAPTION)
    rich_caption = dict(format="RichText", align="hcentred", wrap=True)
    return page("tabCertificatePrices", "Sertifika Fiyatları", [
        label("lbl_notactive_title_4", (100, 60, 671, 41), align="centred", style=PAGE_TITLE,
              text="e-İmza Sertifikası Fiyatları"),
        label("label_18", (110, 50, 661, 510), style=LARGE_CARD),
        card_text("lbl_certprice_certficateHolder", (140, 160, 451, 20), font=POPPINS, style=PRICE_FIELD),
        card_text("lbl_certprice_issuerDN", (140, 190, 451, 20), font=POPPINS, style=PRICE_FIELD),
        label("lbl_almostexpired_RemainingDuration_4", (190, 220, 151, 20), font=ARIAL, style=BLACK_CAPTION,
              text=END_CAPTION),
        label("lbl_almostexpired_RemainingDuration_5", (190, 250, 151, 20), font=ARIAL_BOLD, style=BOLD_CAPTION,
              text=LEFT_CAPTION),
        card_text("lbl_certprice_certExpirationDate", (360, 220, 141, 20), font=POPPINS, style=PURPLE_VALUE),
        card_text("lbl_certprice_RemainingDuration", (360, 250, 141, 20), font=POPPINS_BOLD,
                  style=PURPLE_BOLD_VALUE),
        navigator("pageNavigator_19", "horizontalLayout_32", (100, 569, 681, 61),
                  nav_button("btn_certprice_cancel", "İptal", SECONDARY),
                  nav_button("btn_certprice_renewCert", "  Sertifikayı Yenile  ", PRIMARY)),
        label("label_94", (110, 290, 661, 271), style=card_picture_panel()),
        card_text("lbl_certprice_standard1YPrice", (130, 380, 191, 41), **struck),
        card_text("lbl_certprice_standard2YPrice", (350, 380, 191, 41), **struck),
        card_text("lbl_certprice_standard3YPrice", (570, 393, 161, 45), **struck),
        price_value("lbl_certprice_discounted1YPrice", (140, 470, 171, 41)),
        price_value("lbl_certprice_discounted2YPrice", (360, 470, 171, 41)),
        price_value("lbl_certprice_discounted3YPrice", (630, 470, 111, 41), f=ARIAL_BOLD_PLAIN,
                    style=rule("QLabel", "font-family: 'Arial';", "font-size: 22px;", "color: white;",
                               "font-weight: bold;", "text-decoration: none;")),
        label("lbl_almostexpired_RemainingDuration_8", (140, 120, 191, 20), font=POPPINS_NOT_BOLD,
              style=rule("QLabel", "color: #000000;", "font-family: 'Poppins';", "font-size: 18px;",
                         "font-weight: normal;"),
              text="Mevcut Sertifikanız"),
        picture("img_conn_smartCardType_6", (140, 230, 32, 32), SAND_CLOCK, scaled=True),
        steps("horizontalWidget_14", "horizontalLayout_35", 93, 5, 2, geo=(110, 0, 661, 51)),
        step_line("label_101", (213, 25, 453, 2)),
        label("lbl_almostexpired_RemainingDuration_11", (130, 530, 621, 20), font=ARIAL_UPRIGHT,
              direction="Qt::LeftToRight", align="centred",
              style=rule("QLabel", "font-family: 'Arial';", "font-size: 14px;", "color: rgb(112, 55, 218);",
                         "font-weight: normal;", "font-style: normal;"),
              text="Fiyatlarımıza KDV dahildir. Yenileme işlemi sadece birkaç dakikanızı alır."),
        label("label_102", (130, 320, 191, 201), style=PRICE_BOX),
        label("label_103", (130, 420, 191, 101), style=PRICE_BAND),
        label("lbl_certprice_discounted1YPrice_2", (140, 430, 181, 41), text="Size özel indirimli\nfiyatımız",
              **discount_caption),
        label("lbl_certprice_discounted1YPrice_3", (140, 330, 171, 41), font=ARIAL_PLAIN,
              style=BLACK_PRICE_CAPTION, text=years_caption(1, ["e-", "İmza Sertifikası"]), **rich_caption),
        label("label_104", (350, 420, 191, 101), style=PRICE_BAND),
        label("label_111", (350, 320, 191, 201), style=PRICE_BOX),
        label("lbl_almostexpired_RemainingDuration_14", (355, 330, 181, 41), font=ARIAL_UPRIGHT_PLAIN,
              style=BLACK_PRICE_CAPTION, text=years_caption(2, ["e-", "İmza Sertifikası"]), **rich_caption),
        label("lbl_certprice_discounted1YPrice_4", (350, 430, 191, 41), text="Size özel indirimli\nfiyatımız",
              **discount_caption),
        label("label_112", (560, 330, 191, 191), style=PRICE_BAND),
        label("lbl_certprice_discounted1YPrice_5", (560, 460, 81, 51), text="Size özel indirimli fiyatımız",
              **discount_caption),
        label("lbl_almostexpired_RemainingDuration_15", (570, 340, 181, 41), font=ARIAL_UPRIGHT_PLAIN,
              style=WHITE_PRICE_CAPTION, text=years_caption(3, ["e-İmza Sertifikası"]), **rich_caption),
        label("label_113", (560, 300, 191, 221), style=PRICE_BOX),
        label("lbl_almostexpired_RemainingDuration_17", (590, 310, 131, 16), font=ARIAL_BOLD_UPRIGHT_PLAIN,
              format="RichText", wrap=True,
              style=rule("QLabel", "font-family: 'Arial';", "font-size: 12px;", "color: black;",
                         "qproperty-alignment: AlignHCenter;", "font-weight: bold;", "text-decoration: none;"),
              text=html(p(span("En Popüler", "font-size:9pt;")))),
        label("label_114", (570, 390, 161, 51), style=PRICE_BOX),
        label("label_115", (140, 145, 456, 2), style="background-color: rgba(112, 55, 218, 100);"),
    ], ["label_18", "lbl_certprice_certficateHolder", "lbl_certprice_issuerDN",
        "lbl_almostexpired_RemainingDuration_4", "lbl_almostexpired_RemainingDuration_5",
        "lbl_certprice_certExpirationDate", "lbl_certprice_RemainingDuration", "pageNavigator_19", "label_94",
        "lbl_almostexpired_RemainingDuration_8", "img_conn_smartCardType_6", "label_101", "horizontalWidget_14",
        "lbl_almostexpired_RemainingDuration_11", "lbl_notactive_title_4", "label_102",
        "lbl_certprice_standard1YPrice", "label_103", "lbl_certprice_discounted1YPrice",
        "lbl_certprice_discounted1YPrice_2", "lbl_certprice_discounted1YPrice_3", "label_111",
        "lbl_certprice_standard2YPrice", "label_104", "lbl_certprice_discounted2YPrice",
        "lbl_almostexpired_RemainingDuration_14", "lbl_certprice_discounted1YPrice_4", "label_113", "label_112",
        "lbl_certprice_discounted1YPrice_5", "lbl_certprice_discounted3YPrice",
        "lbl_almostexpired_RemainingDuration_15", "lbl_almostexpired_RemainingDuration_17", "label_114",
        "lbl_certprice_standard3YPrice", "label_115"])


def page_customer_info():
    segoe = lambda colour: rule("QLabel", SEGOE_STACK, "font-size: 16px;", "color: %s;" % colour)  # noqa: E731
    return page("tabCustomerInfo", "Kimlik Bilgileri Formu", [
        steps("horizontalWidget_15", "horizontalLayout_37", 98, 5, 2, geo=(110, 0, 651, 51)),
        label("lbl_notactive_title_7", (120, 130, 641, 41), align="centred",
              style=rule("QLabel", "color: #ffffff;", "font-family: 'Poppins';", "font-size: 24px;"),
              text="Kimlik Bilgileri, Başvuru ve Satın Alma"),
        label("label_105", (110, 120, 661, 391),
              style=rule("QLabel", "background-color: rgb(0,0,0);", "border: 1px solid rgb(227, 192, 233);",
                         "border-radius: 21px;")),
        step_line("label_106", (220, 27, 440, 2)),
        navigator("pageNavigator_22", "horizontalLayout_38", (100, 550, 681, 80),
                  nav_button("btn_custinfo_cancel", "İptal", SECONDARY),
                  nav_button("btn_custinfo_renewCert", "  Kontrol Et  ", PRIMARY)),
        label("lbl_customerinfo_video", (500, 210, 240, 240), fixed=(240, 240)),
        container("QWidget", "widget_6", (150, 210, 281, 261), layout("QVBoxLayout", "verticalLayout", [
            label("lblNoSmartcardReader_9", max=(UNLIMITED, UNLIMITED), font=SEGOE, align="left", wrap=True,
                  style=segoe("white"),
                  text=html(p("Şimdi kimlik bilgilerinizi dolduracağınız form otomatik olarak açılacaktır."),
                            p("Formdaki bilgileri doldurduktan sonra sertifikanız üretilecektir."))),
            label("lblNoSmartcardReader_7", max=(UNLIMITED, UNLIMITED), font=SEGOE, align="left", wrap=True,
                  style=segoe("rgb(231, 123, 229)"),
                  text=html(p("İşlemler tamamlandıktan sonra tekrar ", span("Kontrol Et", "font-weight:600;"),
                              " diyebilirsiniz.")))])),
    ], ["label_105", "label_106", "pageNavigator_22", "lbl_customerinfo_video", "lbl_notactive_title_7",
        "horizontalWidget_15", "widget_6"])
