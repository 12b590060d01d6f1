"""Frame of the wizard dialog and its entry pages (welcome, reader check, listing)."""
from wizardui import *  # noqa: F401,F403

# These texts keep the letter u with a combining diaeresis, as the product has them.
CHECK_TITLE = "Akıllı Kart Okuyucu Kontrolu\u0308"


def page_welcome():
    column = container("QWidget", "verticalWidget_2", (10, 10, 871, 501), layout(
        "QVBoxLayout", "verticalLayout_14", [
            container("QWidget", "horizontalWidget", None, layout(
                "QHBoxLayout", "horizontalLayout_45", [label("lbl_welcome_animation", fixed=(480, 480))])),
            vspacer()]), direction="Qt::LeftToRight")
    return page("tabWelcome", "Welcome", [
        column,
        navigator("pageNavigator", "horizontalLayout", (40, 550, 841, 80),
                  nav_button("btn_welcome_close", "Kapat", SECONDARY),
                  nav_button("btn_welcome_nextPage", "İlerle", PRIMARY)),
    ])


def page_info():
    no_reader = html(p(b700("Takılı Akıllı Kart Okuyucu Bulunamadı! ")),
                     p("Bilgisayarınıza takılı bir kart okuyucu olduğunu kontrol ediniz ve tekrar deneyiniz."))
    return page("tabInfo", "Info", [
        label("lbl_info_title", (100, 60, 751, 41), align="centred",
              style=rule("QLabel", "color: #000000;", SEGOE_STACK, "font-size: 24px;"),
              text=CHECK_TITLE),
        label("label_8", (49, 120, 821, 351),
              style=rule("QLabel", "background-color: #000000;", "border-style: none;", "border-radius: 15px;")),
        navigator("pageNavigator_2", "horizontalLayout_2", (40, 550, 841, 80),
                  nav_button("btn_info_back", "Geri", SECONDARY),
                  nav_button("btn_info_nextPage", "Kontrol\nEt", PRIMARY)),
        container("QWidget", "verticalWidget", (380, 180, 440, 241), layout("QVBoxLayout", "verticalLayout_2", [
            label("lbl_info_description", font=ARIAL, format="RichText", wrap=True,
                  style=rule("#lbl_info_description", "color: #ffffff;", "font-family: 'Arial';",
                             "font-size: 18px;"),
                  text="Şimdi bilgisayaranızda takılı olan akıllı kartlar ve su\u0308ru\u0308cu\u0308ler kontrol "
                       "edilecektir. Lu\u0308tfen kullanmak istediğiniz akıllı kart okuyucuları bilgisayarınıza takınız ve İleri "
                       "tuşuna basınız."),
            vspacer(),
            label("lblNoSmartcardReader", max=(UNLIMITED, 96), font=ARIAL, wrap=True,
                  style=rule("#lblNoSmartcardReader", "font-family: 'Arial';", "font-size: 16px;",
                             "color: rgb(231, 123, 229)"),
                  text=no_reader)])),
        label("lbl_info_video", (120, 180, 240, 240)),
        label("img_info_ListSCC", (870, 570, 42, 42), policy=("fixed", "fixed"), min=(42, 22), max=(42, 42)),
    ])


def page_listing():
    progress_style = sheet(
        rule("QProgressBar", "background-color: #cccccc;", "border: none;", "border-radius: 8px;",
             "min-height: 16px;", "max-height: 16px;"),
        rule("QProgressBar::chunk", "background-color: rgb(112, 55, 218);", "border-radius: 0px;"))
    busy = container("QWidget", "widget", None, layout("QVBoxLayout", "verticalLayout_6", [
        widget("QProgressBar", "pb_listSmartcardsCertificates", style=progress_style),
        label("label_25", align="centred", style=rule("QLabel", "font-size: 16px;", "color: #333333;"),
              text="Takılı Kart Okuyucularınız Listeleniyor")]), fixed=(500, 100))
    panel = container("QFrame", "frame_ListSmartcardsCertificates", (50, 120, 761, 481), layout(
        "QVBoxLayout", "verticalLayout_5", [
            vspacer(h=123),
            container("QWidget", "horizontalWidget1", None, layout(
                "QHBoxLayout", "horizontalLayout_39", [hspacer(), busy, hspacer()]), min=(0, 200)),
            vspacer(h=122)]),
        style=rule("QFrame", "background-color: #FFFFFF;", "border-style: none;", "border-radius: 15px;"),
        shape="StyledPanel", shadow="Raised")
    return page("tabListSmartcardsCertificates", "Listing Smartcards", [
        label("lbl_notactive_title_6", (100, 60, 751, 41), align="centred", style=PAGE_TITLE, text=CHECK_TITLE),
        panel,
    ], ["frame_ListSmartcardsCertificates", "lbl_notactive_title_6"])


def frame_widgets():
    exit_style = sheet(
        rule("QPushButton", "border: 2px solid black;", "border-radius: 16px;", "color: black;",
             "font-family: 'Arial';", "font-size: 16px;", "font-weight: light;"),
        rule("QPushButton:hover:!pressed", "background-color: rgba(227, 192, 233, 40%);", "color: #333333;"),
        rule("QPushButton:hover:pressed", "background-color: rgba(177, 142, 183, 40%);", "color: #888888;"))
    white_text = lambda *d: rule("QLabel", *d)  # noqa: E731
    help_box = container("QFrame", "frame_helpContainer", None, layout(
        "QVBoxLayout", "verticalLayout_10", [
            container("QWidget", "widget_5", None, layout("QHBoxLayout", "horizontalLayout_46", [
                container("QWidget", "widget_4", None, layout("QVBoxLayout", "verticalLayout_4", [
                    vspacer(),
                    label("label_36", text="Destek", style=white_text(
                        SEGOE_STACK, "font-size: 18px;", "font-weight: bold;", "color: white;")),
                    label("label_37", text="Çağrı Merkezi", style=white_text(
                        SEGOE_STACK, "font-size: 16px;", "font-weight: normal;", "color: white;")),
                    label("label_91", text="0850 123 45 67", style=white_text(
                        SEGOE_STACK, "font-size: 20px;", "font-weight: bold;", "color: white;")),
                    vspacer()], spacing=4, margins=0), policy=("expanding", "preferred"))]),
                policy=("preferred", "preferred", 1)),
            label("label_31", wrap=True,
                  text="Kurulum, aktivasyon, PIN işlemleri ve sertifika kullanımıyla ilgili destek alın",
                  style=white_text(SEGOE_STACK, "font-size: 12px;", "font-weight: normal;", "color: white;",
                                   "margin: 4px;")),
            vspacer()], spacing=0, margins=0),
        policy=("minimum", "minimum"), min=(0, 180), max=(UNLIMITED, 180),
        style=rule("QFrame#frame_helpContainer", "background-color: rgba(255, 255, 255, 0.12);",
                   "box-shadow: 0 8px 24px rgba(0,0,0,0.12);", "border: 1px solid rgba(255,255,255,0.25);",
                   "border-radius: 20px;"))
    sidebar = container("QFrame", "sidebarFrame", (0, 0, 211, 661), layout("QVBoxLayout", "verticalLayout_9", [
        picture("lblFooterBrand", None, "://resources/tolvane-logo-180x17.png", fixed=(180, 17), style=""),
        label("label_17", wrap=True, text="Güvenli dijital kimlik ve elektronik imza işlemleri",
              style=rule("QLabel", "color: white;", SEGOE_STACK, "font-size: 14px;", "margin-top: 14px;")),
        vspacer(),
        label("lblTestProd", font=DEFAULT_FONT, style=rule("QLabel", "font-size: 14px;", "color: white;")),
        widget("QWidget", "widget_2"),
        vspacer(),
        help_box,
        vspacer(h=14, fixed=True)]),
        fixed=(211, 661), shape="StyledPanel", shadow="Raised",
        style=rule("QFrame#sidebarFrame",
                   "border-image: url(://resources/left-bar-no-radius-v2-211x681.png) 0 0 0 0 stretch stretch;",
                   "padding: 8px;"))
    return [
        button("btn_exit", (1050, 10, 32, 32), font=ARIAL, style=exit_style, text="X"),
        label("lblBackgroundAnimation", (212, 0, 972, 660), fixed=(972, 660)),
        sidebar,
    ]
