"""Builders for the certificate wizard's Designer form: widgets, layouts, fonts and the
named styles several pages share. make-certificateinfomodal-ui.py assembles the pages."""
import xml.etree.ElementTree as ET

UNLIMITED = 16777215


def rule(selector, *declarations):
    body = "\n".join("\t" + d for d in declarations)
    return selector + " {\n" + body + "\n}"


def sheet(*rules):
    return "\n".join(rules)


# ---- fonts -------------------------------------------------------------------------
def font(family=None, point=None, bold=None, italic=None, underline=None, strike=None):
    return dict(family=family, point=point, bold=bold, italic=italic, underline=underline,
                strike=strike)


ARIAL = font("Arial")
ARIAL_BOLD = font("Arial", bold=True)
ARIAL_NOT_BOLD = font("Arial", bold=False)
ARIAL_PLAIN = font("Arial", bold=False, underline=False, strike=False)
ARIAL_BOLD_PLAIN = font("Arial", bold=True, underline=False, strike=False)
ARIAL_UPRIGHT = font("Arial", bold=False, italic=False)
ARIAL_UPRIGHT_PLAIN = font("Arial", bold=False, italic=False, underline=False, strike=False)
ARIAL_BOLD_UPRIGHT_PLAIN = font("Arial", bold=True, italic=False, underline=False, strike=False)
ARIAL_STRUCK = font("Arial", bold=False, strike=True)
ARIAL_10 = font("Arial", point=10)
ARIAL_12 = font("Arial", point=12)
ARIAL_14 = font("Arial", point=14)
ARIAL_16 = font("Arial", point=16)
POPPINS = font("Poppins")
POPPINS_BOLD = font("Poppins", bold=True)
POPPINS_NOT_BOLD = font("Poppins", bold=False)
SEGOE = font("Segoe UI")
BOLD = font(bold=True)
DEFAULT_FONT = font()

# ---- shared styles -----------------------------------------------------------------
SEGOE_STACK = 'font-family: "Segoe UI", "Noto Sans", Arial, sans-serif;'
GRADIENT = "qlineargradient(x1: 0, y1: 0, x2: 1 y2: 1, stop: 0 #ba43fc, stop: 1 #6852ed)"
HOVER_GRADIENT = "qlineargradient(x1: 1, y1: 1, x2: 0 y2: 0, stop: 0 #ba43fc, stop: 1 #6852ed)"
WAVE = ["background-repeat: no-repeat;", "background-position: left top;",
        "background-origin: content;", "background-image: url(://resources/button-wave-148x45.png);"]
DISABLED_GREY = rule("QPushButton::disabled", "background-color: #999999;")


def primary_decls(height="46px", radius="10px"):
    return ["font-family: 'Arial';", "font-size: 16px;", "color: #FFFFFF;", "border-style: none;",
            "border-radius: %s;" % radius, "height: %s;" % height,
            "background: %s;" % GRADIENT] + WAVE


def primary_style(decls):
    return sheet(rule("QPushButton", *decls),
                 rule("QPushButton::hover", "background: %s;" % HOVER_GRADIENT, *WAVE))


def insert_after(decls, anchor, *added):
    i = decls.index(anchor) + 1
    return decls[:i] + list(added) + decls[i:]


def replaced(decls, old, new):
    return [new if d == old else d for d in decls]


PRIMARY = primary_style(primary_decls())
TALL_PRIMARY = primary_style(primary_decls("56px"))
TALL_PRIMARY_DISABLED = sheet(TALL_PRIMARY, DISABLED_GREY)
LEFT_PRIMARY = sheet(primary_style(insert_after(primary_decls("56px"), "color: #FFFFFF;",
                                                "text-align: left;", "padding-left: 24px;")),
                     DISABLED_GREY)
RENEW = primary_style(primary_decls("42px", "12px"))

BORDER_GRADIENT = "border: 2px solid %s;" % GRADIENT
SECONDARY = sheet(rule("QPushButton", "background-color: #FFFFFF;", "color: #555555;", BORDER_GRADIENT,
                       "border-radius: 12px;", "font-family: 'Arial';", "font-size: 16px;", "height: 42px;"),
                  rule("QPushButton::hover", "background-color: #f5ebf2;"))
RETRY_DECLS = ["background-color: #FFFFFF;", BORDER_GRADIENT, "border-radius: 18px;", "color: #555555;",
               "font-family: 'Arial';", "font-size: 16px;"]


def retry_style(decls=RETRY_DECLS):
    return sheet(rule("QPushButton", *decls), rule("QPushButton::hover", "background-color: #f5ebf2;"))


RETRY = retry_style()
RADIUS_12_RETRY = retry_style(replaced(RETRY_DECLS, "border-radius: 18px;", "border-radius: 12px;"))
ROUNDED_SECONDARY = retry_style(replaced(RETRY_DECLS, "border-radius: 18px;", "border-radius: 16px;"))
VIDEO_BUTTON = retry_style(replaced(RETRY_DECLS, "border-radius: 18px;", "border-radius: 12px;")
                           + ["text-align: right;", "padding-right: 12px;"])
METHOD_BUTTON = retry_style(RETRY_DECLS + ["text-align: center;", "padding-right: 12px;"])

QUICK_TASK = sheet(
    rule("QPushButton", "border: 1px solid rgb(227, 192, 233);", "border-radius: 16px;", "color: black;",
         "font-family: 'Arial';", "font-size: 12px;", "font-weight: bold;", "padding: 6px 8px 6px 8px;",
         "text-align: left;"),
    rule("QPushButton::hover", "background-color: rgb(248, 243, 255);", "border: 1px solid rgb(210, 170, 240);"),
    rule("QPushButton::pressed", "background-color: rgb(230, 210, 255);"))
CAROUSEL_ARROW = sheet(
    rule("QPushButton", "border: 1px solid #888888;", "border-radius: 16px;"),
    rule("QPushButton:hover:!pressed", "background-color: rgb(227, 192, 233);", "color: white;"),
    rule("QPushButton:hover:pressed", "background-color: rgb(177, 142, 183);", "color: white;"),
    rule("QPushButton::disabled", "background-color: #eeeeee;", "color: #aaaaaa;"))
STEP_REACHED = rule("QLabel", "border-radius: 16px;", "border: 3px solid white;", "font-family: 'Arial';",
                    "font-size: 16px;", "font-weight: bold;", "background-color: rgb(112, 55, 218);",
                    "color: #FFFFFF;")
STEP_PENDING = rule("QLabel", "border-radius: 16px;", "border: 4px solid white;", "font-family: 'Arial';",
                    "font-size: 16px;", "background-color: #cccccc;", "color: rgb(151, 43, 149);")
DIVIDER = "background-color: rgb(227, 192, 233);"
WHITE_CARD = rule("QLabel", "background-color: #FFFFFF;", "border-style: none;", "border-radius: 15px;")
GREY_CARD = rule("QLabel", "background-color: #EEEEEE;", "border-style: none;", "border-radius: 15px;")
LILAC_CARD = rule("QLabel", "background-color: #FFFFFF;", "border: 1px solid rgb(227, 192, 233);",
                  "border-radius: 15px;")
PURPLE_CARD = rule("QLabel", "background-color: #FFFFFF;", "border: 1px solid rgb(112, 55, 218);",
                   "border-radius: 15px;")
LARGE_CARD = rule("QLabel", "background-color: rgb(255,255,255);", "border: 1px solid rgb(227, 192, 233);",
                  "border-radius: 21px;")


def card_picture_panel(selector="QLabel"):
    return sheet(rule(selector, "border: 1px solid #E6E0F0;", "border-radius: 21px;",
                      "background-image: url(://resources/card-2-681x321.png);",
                      "background-position: right center;", "background-repeat: no-repeat;", "padding: 0px;"),
                 rule("QWidget", "padding: 0px;"))


TITLE_BAND_DECLS = ["border-radius: 15px;", "border: 3px solid #cccccc;", "font-family: 'Arial';",
                    "font-size: 18px;", "font-weight: normal;", "background-color: rgb(112, 55, 218);",
                    "color: #FFFFFF;"]
TITLE_BAND = rule("QLabel", *TITLE_BAND_DECLS)
TITLE_BAND_POPPINS = rule("QLabel", *replaced(TITLE_BAND_DECLS, "font-family: 'Arial';", "font-family: 'Poppins';"))
TITLE_BAND_15 = rule("QLabel", *replaced(TITLE_BAND_DECLS, "font-size: 18px;", "font-size: 15px;"))
PAGE_TITLE = rule("QLabel", "color: #000000;", "font-family: 'Poppins';", "font-size: 24px;")
READER_NAME = rule("QLabel", "font-family: 'Arial';", "font-size: 16px;")
CERT_LINE = rule("QLabel", "font-family: 'Arial';", "font-size: 14px;", "color: #555555;")
GREY_NOTE = rule("QLabel", "color: #666666;", "font-size: 14px;", "font-family: 'Arial';")
BLACK_CAPTION = rule("QLabel", "font-family: 'Arial';", "font-size: 14px;", "color: black;")
FIELD_CAPTION = rule("QLabel", "font-family: 'Poppins';", "font-size: 14px;", "color: #000000;")
PURPLE_VALUE = rule("QLabel", "font-family: 'Poppins';", "font-size: 14px;", "color: rgb(112, 55, 218);")
PURPLE_BODY = rule("QLabel", "font-family: 'Arial';", "font-size: 18px;", "color: rgb(112, 55, 218);")
PROGRESS_CAPTION = rule("QLabel", "color: #555555;", "font-family: 'Arial';", "font-size: 18px;")
RED_WARNING = rule("QLabel", "color: #ff0000;", "font-size: 14px;", "font-family: 'Arial';")
BANNER_DECLS = ["color: white;", "background-color: #999999;", "border-radius: 18px;", "border: 1px solid white;",
                "padding-left: 10px;", "font-family: 'Arial';", "font-size: 12pt;"]
ERROR_BANNER = rule("QLabel", *BANNER_DECLS)
LARGE_ERROR_BANNER = rule("QLabel", *replaced(BANNER_DECLS, "font-size: 12pt;", "font-size: 14pt;"))
FIELD_ERROR_BANNER = rule("QLabel", *replaced(BANNER_DECLS, "border-radius: 18px;", "border-radius: 16px;"))
CELL_DECLS = ["font-family: 'Arial';", "font-size: 16px;", "border: 1px solid rgb(236, 218, 237);",
              "border-radius: 10px;", "color: rgb(108,108,108);"]
CELL_FOCUS = rule("QLineEdit:focus", "border: 1px solid rgb(147,0,136);", "border-radius: 10px;")
CODE_CELL = sheet(rule("QLineEdit", *CELL_DECLS), CELL_FOCUS)
PIN_FIELD = sheet(rule("QLineEdit", *(CELL_DECLS + ["padding-left: 12px;"])), CELL_FOCUS)
PROGRESS = sheet(rule("QProgressBar", "background-color: white;", "border-radius: 6px;"),
                 rule("QProgressBar::chunk", "background-color: rgb(112, 55, 218);", "border-radius: 6px;"))
THIN_PROGRESS = sheet(rule("QProgressBar", "background-color: #cccccc;", "border-radius: 3px;"),
                      rule("QProgressBar::chunk", "background-color: rgb(112, 55, 218);", "border-radius: 3px;"))

READER_ICON = "://resources/smart-reader-64x64.png"
SAND_CLOCK = ":/images/sand-clock-64x64.png"
CHECKMARK = "://resources/checkmark-circle-22x22.png"
SUCCESS = "://resources/success-158x158.png"
VIDEO_PICTURE = "://resources/dunvale-video-340x207.png"


def dots(n):
    return "." * n


# ---- rich text -----------------------------------------------------------------------
HTML_HEAD = ('<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.0//EN" "http://www.w3.org/TR/REC-html40/strict.dtd">\n'
             '<html><head><meta name="qrichtext" content="1" /></head><body>\n')


def html(*blocks):
    return HTML_HEAD + "\n".join(blocks) + "</body></html>"


def p(*inline, style=None):
    attr = ' style="%s"' % style if style else ""
    return "<p%s>%s</p>" % (attr, "".join(inline))


def span(text, style):
    return '<span style=" %s">%s</span>' % (style, text)


def b700(text):
    return span(text, "font-weight:700;")


EMPTY_P = '<p style="-qt-paragraph-type:empty;"><br /></p>'
LIST_OPEN = ('<ul style="margin-top: 0px; margin-bottom: 0px; margin-left: 0px; margin-right: 0px; '
             '-qt-list-indent: 1;">')


def ul(*items):
    return LIST_OPEN + "".join(items) + "</ul>"


def li(*inline, style=None):
    attr = ' style="%s"' % style if style else ""
    return "<li%s>%s</li>" % (attr, "".join(inline))


# ---- widgets -----------------------------------------------------------------------
class Form:
    """Collects the form's widgets and names its unnamed spacers the way Designer does."""

    def __init__(self):
        self.spacers = {"horizontal": 0, "vertical": 0}

    def spacer_name(self, orientation):
        self.spacers[orientation] += 1
        n = self.spacers[orientation]
        return "%sSpacer" % orientation + ("" if n == 1 else "_%d" % n)


FORM = Form()


def _prop(parent, name, stdset=True):
    e = ET.SubElement(parent, "property", name=name)
    if not stdset:
        e.set("stdset", "0")
    return e


def _rect(parent, x, y, w, h):
    r = ET.SubElement(_prop(parent, "geometry"), "rect")
    for tag, v in zip(("x", "y", "width", "height"), (x, y, w, h)):
        ET.SubElement(r, tag).text = str(v)


def _size(parent, prop, w, h, stdset=True):
    s = ET.SubElement(_prop(parent, prop, stdset), "size")
    ET.SubElement(s, "width").text = str(w)
    ET.SubElement(s, "height").text = str(h)


def _simple(parent, prop, kind, value):
    ET.SubElement(_prop(parent, prop), kind).text = value


def _string(parent, prop, value, translate=True):
    s = ET.SubElement(_prop(parent, prop), "string")
    if not translate:
        s.set("notr", "true")
    if value:
        s.text = value


def _font(parent, f):
    fe = ET.SubElement(_prop(parent, "font"), "font")
    if f["family"]:
        ET.SubElement(fe, "family").text = f["family"]
    if f["point"]:
        ET.SubElement(fe, "pointsize").text = str(f["point"])
    if f["bold"] is not None:
        ET.SubElement(fe, "weight").text = "75" if f["bold"] else "50"
    if f["italic"] is not None:
        ET.SubElement(fe, "italic").text = "true" if f["italic"] else "false"
    if f["bold"] is not None:
        ET.SubElement(fe, "bold").text = "true" if f["bold"] else "false"
    if f["underline"] is not None:
        ET.SubElement(fe, "underline").text = "true" if f["underline"] else "false"
    if f["strike"] is not None:
        ET.SubElement(fe, "strikeout").text = "true" if f["strike"] else "false"


ALIGN = {"centred": "Qt::AlignCenter", "left": "Qt::AlignLeading|Qt::AlignLeft|Qt::AlignVCenter",
         "top-left": "Qt::AlignLeading|Qt::AlignLeft|Qt::AlignTop", "hcentred": "Qt::AlignHCenter"}
POLICY = {"fixed": "Fixed", "preferred": "Preferred", "expanding": "Expanding", "minimum": "Minimum",
          "minimum-expanding": "MinimumExpanding"}


def widget(cls, name, geo=None, **o):
    """One widget; keyword settings in the order Designer writes them."""
    w = ET.Element("widget", {"class": cls, "name": name})
    if "enabled" in o:
        _simple(w, "enabled", "bool", "true" if o["enabled"] else "false")
    if geo:
        _rect(w, *geo)
    if "policy" in o:
        h, v = o["policy"][:2]
        sp = ET.SubElement(_prop(w, "sizePolicy"), "sizepolicy", hsizetype=POLICY[h], vsizetype=POLICY[v])
        ET.SubElement(sp, "horstretch").text = "0"
        ET.SubElement(sp, "verstretch").text = str(o["policy"][2] if len(o["policy"]) > 2 else 0)
    if "fixed" in o:
        o.setdefault("min", o["fixed"])
        o.setdefault("max", o["fixed"])
    if "min" in o:
        _size(w, "minimumSize", *o["min"])
    if "max" in o:
        _size(w, "maximumSize", *o["max"])
    if "font" in o:
        _font(w, o["font"])
    cursor = o.get("cursor", "PointingHandCursor" if cls == "QPushButton" else None)
    if cursor:
        ET.SubElement(_prop(w, "cursor"), "cursorShape").text = cursor
    if "autofill" in o:
        _simple(w, "autoFillBackground", "bool", "true" if o["autofill"] else "false")
    if "direction" in o:
        _simple(w, "layoutDirection", "enum", o["direction"])
    if "style" in o:
        _string(w, "styleSheet", o["style"], translate=False)
    if "shape" in o:
        _simple(w, "frameShape", "enum", "QFrame::" + o["shape"])
    if "shadow" in o:
        _simple(w, "frameShadow", "enum", "QFrame::" + o["shadow"])
    if cls in ("QLabel", "QPushButton", "QCheckBox") and "text" in o:
        _string(w, "text", o["text"])
    elif cls in ("QLabel", "QPushButton") and not o.get("no_text"):
        _string(w, "text", "")
    if "format" in o:
        _simple(w, "textFormat", "enum", "Qt::" + o["format"])
    if "pixmap" in o:
        ET.SubElement(_prop(w, "pixmap"), "pixmap").text = o["pixmap"]
    if "scaled" in o:
        _simple(w, "scaledContents", "bool", "true" if o["scaled"] else "false")
    if "icon" in o:
        iconset = ET.SubElement(_prop(w, "icon"), "iconset")
        ET.SubElement(iconset, "normaloff").text = o["icon"]
    if "icon_size" in o:
        _size(w, "iconSize", *o["icon_size"])
    if "checked" in o:
        _simple(w, "checked", "bool", "true" if o["checked"] else "false")
    if "maxlen" in o:
        _simple(w, "maxLength", "number", str(o["maxlen"]))
    if "echo" in o:
        _simple(w, "echoMode", "enum", "QLineEdit::" + o["echo"])
    if "cursor_pos" in o:
        _simple(w, "cursorPosition", "number", str(o["cursor_pos"]))
    if "align" in o:
        _simple(w, "alignment", "set", ALIGN[o["align"]])
    if o.get("wrap"):
        _simple(w, "wordWrap", "bool", "true")
    if "indent" in o:
        _simple(w, "indent", "number", str(o["indent"]))
    if "placeholder" in o:
        _string(w, "placeholderText", o["placeholder"])
    if cls == "QProgressBar":
        _simple(w, "maximum", "number", "0")
        _simple(w, "value", "number", "-1")
    return w


def add(parent, *children):
    for c in children:
        parent.append(c)
    return parent


def label(name, geo=None, **o):
    return widget("QLabel", name, geo, **o)


def card_text(name, geo=None, **o):
    """A label the wizard fills with card, token or certificate data: never rich text."""
    o.setdefault("text", dots(129))
    return label(name, geo, format="PlainText", **o)


def error_text(name, geo=None, **o):
    """An error label: it may carry a message from the portal, so it is never rich text."""
    return label(name, geo, format="PlainText", **o)


def picture(name, geo, path, scaled=False, **o):
    return label(name, geo, pixmap=path, **({"scaled": True} if scaled else {}), **o)


def button(name, geo=None, **o):
    return widget("QPushButton", name, geo, **o)


def nav_button(name, text, style):
    return button(name, min=(128, 42), font=ARIAL, style=style, text=text)


def spacer(orientation, w=None, h=None, fixed=False):
    w = w or (40 if orientation == "horizontal" else 20)
    h = h or (20 if orientation == "horizontal" else 40)
    s = ET.Element("spacer", name=FORM.spacer_name(orientation))
    _simple(s, "orientation", "enum", "Qt::Horizontal" if orientation == "horizontal" else "Qt::Vertical")
    if fixed:
        _simple(s, "sizeType", "enum", "QSizePolicy::Fixed")
    _size(s, "sizeHint", w, h, stdset=False)
    return s


def hspacer(**o):
    return spacer("horizontal", **o)


def vspacer(**o):
    return spacer("vertical", **o)


def layout(cls, name, items, spacing=None, margins=None, constraint=None):
    lay = ET.Element("layout", {"class": cls, "name": name})
    if spacing is not None:
        _simple(lay, "spacing", "number", str(spacing))
    if constraint:
        _simple(lay, "sizeConstraint", "enum", "QLayout::" + constraint)
    if margins is not None:
        for side in ("leftMargin", "topMargin", "rightMargin", "bottomMargin"):
            _simple(lay, side, "number", str(margins))
    for it in items:
        ET.SubElement(lay, "item").append(it)
    return lay


def container(cls, name, geo, lay, **o):
    w = widget(cls, name, geo, **o)
    w.append(lay)
    return w


def navigator(name, lay_name, geo, left=None, right=None, **o):
    items = [i for i in (left, hspacer(), right) if i is not None]
    return container("QWidget", name, geo, layout("QHBoxLayout", lay_name, items), **o)


def steps(name, lay_name, first, count, reached, geo=(110, 0, 731, 51)):
    """A numbered step indicator; `first` is the number in the object name of step 1."""
    labels = []
    for i in range(count):
        done = i < reached
        labels.append(label("lblNoSmartcardReader_%d" % (first + i), fixed=(32, 32),
                            font=ARIAL_BOLD if done else ARIAL,
                            style=STEP_REACHED if done else STEP_PENDING,
                            text=str(i + 1), align="centred", wrap=True))
    return container("QWidget", name, geo, layout("QHBoxLayout", lay_name, labels))


def step_line(name, geo=(220, 27, 501, 2)):
    return label(name, geo, style=DIVIDER)


def two_steps(name, lay_name, first, reached, line_name):
    return (steps(name, lay_name, first, 2, reached, geo=(370, 0, 241, 51)),
            step_line(line_name, (440, 27, 100, 2)))


def page(name, title, children, stacking=None):
    pg = ET.Element("widget", {"class": "QWidget", "name": name})
    attr = ET.SubElement(pg, "attribute", name="title")
    ET.SubElement(attr, "string").text = title
    add(pg, *children)
    for n in stacking or ():
        ET.SubElement(pg, "zorder").text = n
    return pg
