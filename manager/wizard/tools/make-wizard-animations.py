#!/usr/bin/env python3
"""Draws the wizard's animations as small looping GIFs (our own simple shapes), written into
the folder given as the argument:
    python3 manager/wizard/tools/make-wizard-animations.py resources/wizard-animations
"""
import math
import os
import struct
import sys


def lzw(pixels, min_code_size):
    """GIF LZW: the pixel indices as the packed code stream."""
    clear = 1 << min_code_size
    end = clear + 1
    table = {bytes([i]): i for i in range(clear)}
    next_code = end + 1
    width = min_code_size + 1
    out = bytearray()
    acc = 0
    bits = 0

    def emit(code):
        nonlocal acc, bits
        acc |= code << bits
        bits += width
        while bits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            bits -= 8

    emit(clear)
    current = b""
    for p in pixels:
        candidate = current + bytes([p])
        if candidate in table:
            current = candidate
            continue
        emit(table[current])
        if next_code < 4096:
            table[candidate] = next_code
            next_code += 1
            if next_code > (1 << width) and width < 12:
                width += 1
        else:
            emit(clear)
            table = {bytes([i]): i for i in range(clear)}
            next_code = end + 1
            width = min_code_size + 1
        current = bytes([p])
    if current:
        emit(table[current])
    emit(end)
    if bits:
        out.append(acc & 0xFF)
    return bytes(out)


def write_gif(path, width, height, palette, frames, delay_cs):
    """palette: 16 (r, g, b); frames: lists of width*height indices."""
    data = bytearray(b"GIF89a")
    data += struct.pack("<HHBBB", width, height, 0xF3, 0, 0)  # global table of 16 colours
    for r, g, b in palette:
        data += bytes([r, g, b])
    data += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"  # loop for ever
    for frame in frames:
        data += b"\x21\xF9\x04\x04" + struct.pack("<H", delay_cs) + b"\x00\x00"
        data += b"\x2C" + struct.pack("<HHHHB", 0, 0, width, height, 0)
        min_code_size = 4
        data.append(min_code_size)
        stream = lzw(frame, min_code_size)
        for i in range(0, len(stream), 255):
            chunk = stream[i:i + 255]
            data.append(len(chunk))
            data += chunk
        data.append(0)
    data.append(0x3B)
    with open(path, "wb") as f:
        f.write(data)


PURPLE = [(138, 66, 213), (118, 52, 190), (98, 40, 170), (80, 30, 150), (160, 96, 228), (186, 136, 238),
          (214, 186, 246), (245, 240, 252), (255, 255, 255), (60, 20, 120), (40, 12, 90), (230, 220, 250),
          (200, 160, 240), (150, 80, 220), (20, 10, 40), (255, 255, 255)]


def canvas(w, h, colour):
    return [colour] * (w * h)


def disc(pixels, w, cx, cy, r, colour):
    h = len(pixels) // w
    for y in range(max(0, int(cy - r)), min(h, int(cy + r) + 1)):
        dy = y - cy
        span = r * r - dy * dy
        if span < 0:
            continue
        dx = math.sqrt(span)
        for x in range(max(0, int(cx - dx)), min(w, int(cx + dx) + 1)):
            pixels[y * w + x] = colour


def rect(pixels, w, x0, y0, x1, y1, colour):
    for y in range(y0, y1):
        pixels[y * w + x0:y * w + x1] = [colour] * (x1 - x0)


def background(w, h, count):
    frames = []
    for f in range(count):
        p = []
        for y in range(h):
            band = (y * 4 // h + f) % 4
            p.extend([band] * w)
        disc(p, w, w * 0.75, h * 0.3 + 20 * math.sin(f * math.pi / 2), 90, 4)
        frames.append(p)
    return frames


def pulse(w, h, count, inner):
    frames = []
    for f in range(count):
        p = canvas(w, h, 7)
        r = w * (0.30 + 0.08 * math.sin(2 * math.pi * f / count))
        disc(p, w, w / 2, h / 2, r, 0)
        disc(p, w, w / 2, h / 2, r * 0.6, inner)
        frames.append(p)
    return frames


def token(w, h, count):
    frames = []
    for f in range(count):
        p = canvas(w, h, 7)
        rect(p, w, w // 4, h // 3, w * 3 // 4, h * 2 // 3, 0)      # the reader
        top = h // 8 + (f * h // 16)
        rect(p, w, w * 3 // 8, top, w * 5 // 8, top + h // 5, 5)     # the card going in
        rect(p, w, w * 7 // 16, top + h // 20, w * 9 // 16, top + h // 9, 8)
        frames.append(p)
    return frames


def spinner(w, h, count, ground=0, lit=8):
    """Eight dots, one lit in turn; white on purple, or purple on white for light buttons."""
    frames = []
    for f in range(count):
        p = canvas(w, h, ground)
        for k in range(8):
            angle = 2 * math.pi * k / 8
            colour = lit if k == f % 8 else 6
            disc(p, w, w / 2 + w * 0.33 * math.cos(angle), h / 2 + h * 0.33 * math.sin(angle), w * 0.08, colour)
        frames.append(p)
    return frames


def phone(p, w, h):
    """A handset in the middle: its body and its screen; returns the screen's box."""
    x0, y0, x1, y1 = w * 3 // 8, h // 6, w * 5 // 8, h * 5 // 6
    rect(p, w, x0, y0, x1, y1, 9)
    box = (x0 + w // 40, y0 + h // 16, x1 - w // 40, y1 - h // 16)
    rect(p, w, *box, 8)
    return box


def pin_entry(w, h, count):
    """Four PIN dots filling one after another under a padlock."""
    frames = []
    for f in range(count):
        p = canvas(w, h, 7)
        rect(p, w, w * 5 // 16, h * 3 // 8, w * 11 // 16, h * 5 // 8, 0)     # the lock's body
        disc(p, w, w / 2, h * 3 / 8, w * 0.12, 0)
        disc(p, w, w / 2, h * 3 / 8, w * 0.07, 7)                           # its shackle
        for k in range(4):
            colour = 0 if k < f % 5 else 6
            disc(p, w, w * (0.29 + 0.14 * k), h * 0.77, w * 0.04, colour)
        frames.append(p)
    return frames


def message(w, h, count):
    """A handset whose screen receives a message bubble."""
    frames = []
    for f in range(count):
        p = canvas(w, h, 7)
        x0, y0, x1, y1 = phone(p, w, h)
        grown = (f % count + 1) / count
        rect(p, w, x0 + 6, y0 + 20, x0 + 6 + int((x1 - x0 - 12) * grown), y0 + 20 + h // 10, 5)
        for k in range(3):
            disc(p, w, x0 + (x1 - x0) * (0.3 + 0.2 * k), y1 - h // 8, w * 0.015, 0 if k <= f % 3 else 6)
        frames.append(p)
    return frames


def qr_scan(w, h, count):
    """A handset over a square code, a scan line running down it."""
    frames = []
    cells = 7
    for f in range(count):
        p = canvas(w, h, 7)
        x0, y0, x1, y1 = phone(p, w, h)
        size = (x1 - x0) * 3 // 4
        left, top = x0 + (x1 - x0 - size) // 2, y0 + (y1 - y0 - size) // 2
        step = size // cells
        for i in range(cells):
            for j in range(cells):
                if (i * 3 + j * 5 + i * j) % 3 == 0 or i in (0, cells - 1) and j in (0, cells - 1):
                    rect(p, w, left + j * step, top + i * step, left + (j + 1) * step, top + (i + 1) * step, 10)
        line = top + size * (f % count) // count
        rect(p, w, left - 4, line, left + size + 4, line + 3, 13)
        frames.append(p)
    return frames


def mobile_app(w, h, count):
    """A handset whose screen shows the application's mark, pulsing."""
    frames = []
    for f in range(count):
        p = canvas(w, h, 7)
        x0, y0, x1, y1 = phone(p, w, h)
        r = (x1 - x0) * (0.22 + 0.05 * math.sin(2 * math.pi * f / count))
        disc(p, w, (x0 + x1) / 2, (y0 + y1) / 2, r, 0)
        disc(p, w, (x0 + x1) / 2, (y0 + y1) / 2, r * 0.5, 8)
        frames.append(p)
    return frames


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    write_gif(os.path.join(out, "dunvale-arkaplan-v2-972x660.gif"), 972, 660, PURPLE, background(972, 660, 4), 50)
    write_gif(os.path.join(out, "dunvale-animation-480x480.gif"), 480, 480, PURPLE, pulse(480, 480, 6, 8), 12)
    write_gif(os.path.join(out, "token-240x240.gif"), 240, 240, PURPLE, token(240, 240, 6), 15)
    write_gif(os.path.join(out, "rolling-white-v2-44x44.gif"), 44, 44, PURPLE, spinner(44, 44, 8), 8)
    write_gif(os.path.join(out, "quellor-mini-esim-400x400.gif"), 400, 400, PURPLE, pulse(400, 400, 6, 5), 12)
    write_gif(os.path.join(out, "pin-yeni-400x400.gif"), 400, 400, PURPLE, pin_entry(400, 400, 5), 40)
    write_gif(os.path.join(out, "sms-bildirim-400x400.gif"), 400, 400, PURPLE, message(400, 400, 6), 25)
    write_gif(os.path.join(out, "qr-animasyon-400x400.gif"), 400, 400, PURPLE, qr_scan(400, 400, 8), 12)
    write_gif(os.path.join(out, "mobil-animasyon-400x400.gif"), 400, 400, PURPLE, mobile_app(400, 400, 6), 12)
    write_gif(os.path.join(out, "loading-indicator-purple-44x44.gif"), 44, 44, PURPLE, spinner(44, 44, 8, ground=8, lit=0), 8)


if __name__ == "__main__":
    main()
