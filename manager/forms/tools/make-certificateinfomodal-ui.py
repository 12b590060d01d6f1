#!/usr/bin/env python3
"""Writes the certificate wizard's Designer form (certificateinfomodal.ui) to standard output.

The form is large and repeats a small set of styles and blocks; they are written once here.
Regenerate after a change:  python3 make-certificateinfomodal-ui.py > ../certificateinfomodal.ui
"""
import sys
import xml.etree.ElementTree as ET

from wizardui import add, widget
import pages_activation as activation
import pages_carousel as carousel
import pages_entry as entry
import pages_pin as pin
import pages_renewal as renewal
import pages_storing as storing

# The wizard switches pages by these indices: keep the order.
PAGES = [
    entry.page_welcome, entry.page_info, entry.page_listing, activation.page_not_personalized,
    renewal.page_expired, renewal.page_almost_expired, renewal.page_channel, renewal.page_prices,
    renewal.page_customer_info, carousel.page_carousel, pin.page_change_pin, pin.page_change_pin_done,
    pin.page_reset_otp, pin.page_reset_pin, activation.page_check_tckn, activation.page_verification_methods,
    activation.page_mobile_kyc, activation.page_mobile_app, activation.page_show_qr, activation.page_otp,
    pin.page_set_pin, pin.page_delete_certificate, storing.page_verify_pin, storing.page_key_pair,
    storing.page_key_pair_done, storing.page_store_certificate, storing.page_store_certificate_done,
]

FOCUS_CHAIN = [
    "itxtCurrentPin", "itxtNewPin1", "itxtNewPin2", "btnChangePin", "itxt_otp_cell_5", "itxt_otp_cell_6",
    "btn_otp_verify", "itxt_otp_cell_3", "itxt_otp_cell_4", "btn_chpin_back", "btn_chpinsucc_back",
    "btn_showqrcode_back", "btn_showqrcode_nextPage", "btn_setpin_SetPIN", "itxt_setpin_NewPin1",
    "itxt_setpin_NewPin2", "btn_info_back", "btn_info_nextPage", "itxt_otp_cell_2", "itxt_otp_cell_1",
    "tabContainer", "btn_conn_back", "btn_conn_forward", "btn_storeCert_Retry", "btn_conn_Refresh",
]


def build():
    ui = ET.Element("ui", version="4.0")
    ET.SubElement(ui, "class").text = "CertificateInfoModal"
    dialog = widget("QDialog", "CertificateInfoModal", (0, 0, 1100, 660), style="", no_text=True)
    ET.SubElement(ET.SubElement(dialog, "property", name="windowTitle"), "string")
    tabs = widget("QTabWidget", "tabContainer", (210, 0, 890, 660), policy=("fixed", "expanding"), style="")
    for name, kind, value in (("tabPosition", "enum", "QTabWidget::North"), ("currentIndex", "number", "9"),
                              ("documentMode", "bool", "true")):
        ET.SubElement(ET.SubElement(tabs, "property", name=name), kind).text = value
    add(tabs, *[make() for make in PAGES])
    add(dialog, tabs, *entry.frame_widgets())
    for name in ("lblBackgroundAnimation", "tabContainer", "btn_exit", "sidebarFrame"):
        ET.SubElement(dialog, "zorder").text = name
    ui.append(dialog)
    ET.SubElement(ui, "resources")
    ET.SubElement(ui, "connections")
    stops = ET.SubElement(ui, "tabstops")
    for name in FOCUS_CHAIN:
        ET.SubElement(stops, "tabstop").text = name
    ET.indent(ui, space=" ")
    return '<?xml version="1.0" encoding="UTF-8"?>\n' + ET.tostring(ui, encoding="unicode") + "\n"


if __name__ == "__main__":
    sys.stdout.write(build())
