#!/usr/bin/env python3
"""Prints, from Python's Unicode data, which characters a log value keeps and which it writes as
escapes: one line "FIRST LAST kept|escaped" (hexadecimal code points) a run of alike characters.
Only characters whose category the Unicode 3.2 data and the current data give alike are named, so
that a program built with another Unicode version agrees on them. Escaped: controls, format,
private-use and unassigned characters, line and paragraph separators, and the backslash."""
import sys
import unicodedata

ESCAPED = {"Cc", "Cf", "Co", "Cn", "Zl", "Zp"}


def expectation(code_point):
    if 0xD800 <= code_point <= 0xDFFF:
        return None  # no UTF-8 form
    character = chr(code_point)
    category = unicodedata.category(character)
    if unicodedata.ucd_3_2_0.category(character) != category:
        return None
    return "escaped" if category in ESCAPED or character == "\\" else "kept"


def main():
    run = None
    for code_point in range(0x110000):
        kind = expectation(code_point)
        if run and kind == run[2] and code_point == run[1] + 1:
            run[1] = code_point
            continue
        if run:
            sys.stdout.write("%X %X %s\n" % tuple(run))
        run = [code_point, code_point, kind] if kind else None
    if run:
        sys.stdout.write("%X %X %s\n" % tuple(run))


if __name__ == "__main__":
    main()
