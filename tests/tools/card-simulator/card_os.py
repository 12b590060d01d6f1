"""An ISO 7816-4 card: file tree, PIN objects, security environment and the command set.

One CardOS instance is one card. It is driven from a single thread at a time (its reader's
link); the control server reads it under the reader's lock.
"""

import logging
import os
import time

import signing
from signing import ALG_ECDSA, ALG_RSA_PKCS1

log = logging.getLogger("card")

SW_OK = 0x9000
SW_EOF_WARNING = 0x6282            # end of file reached before Ne bytes
SW_WRONG_LENGTH = 0x6700
SW_CHANNEL_UNSUPPORTED = 0x6881
SW_SM_UNSUPPORTED = 0x6882
SW_CHAINING_UNSUPPORTED = 0x6884
SW_SECURITY_NOT_SATISFIED = 0x6982
SW_AUTH_BLOCKED = 0x6983
SW_CONDITIONS_NOT_SATISFIED = 0x6985
SW_NO_CURRENT_EF = 0x6986
SW_WRONG_DATA = 0x6A80
SW_FUNCTION_UNSUPPORTED = 0x6A81
SW_FILE_NOT_FOUND = 0x6A82
SW_FILE_FULL = 0x6A84
SW_WRONG_P1P2 = 0x6A86
SW_LC_INCONSISTENT = 0x6A87
SW_REF_NOT_FOUND = 0x6A88
SW_OFFSET_OUTSIDE = 0x6B00
SW_INS_UNSUPPORTED = 0x6D00
SW_CLA_UNSUPPORTED = 0x6E00
SW_UNKNOWN = 0x6F00



class CardError(Exception):
    def __init__(self, sw):
        super().__init__("SW %04X" % sw)
        self.sw = sw


class Apdu:
    """A parsed command APDU. ne is None when the command carries no Le field."""

    def __init__(self, raw):
        if len(raw) < 4:
            raise CardError(SW_WRONG_LENGTH)
        self.cla, self.ins, self.p1, self.p2 = raw[0], raw[1], raw[2], raw[3]
        body = raw[4:]
        self.data = b""
        self.ne = None
        if not body:
            return
        if len(body) == 1:
            self.ne = body[0] or 256
            return
        if body[0] == 0 and len(body) >= 3:  # extended length
            if len(body) == 3:
                self.ne = ((body[1] << 8) | body[2]) or 65536
                return
            lc = (body[1] << 8) | body[2]
            self.data = bytes(body[3:3 + lc])
            rest = body[3 + lc:]
            if lc == 0 or len(self.data) != lc or len(rest) not in (0, 2):
                raise CardError(SW_WRONG_LENGTH)
            if rest:
                self.ne = ((rest[0] << 8) | rest[1]) or 65536
            return
        lc = body[0]
        self.data = bytes(body[1:1 + lc])
        rest = body[1 + lc:]
        if len(self.data) != lc or len(rest) > 1:
            raise CardError(SW_WRONG_LENGTH)
        if rest:
            self.ne = rest[0] or 256


class Pin:
    """Reference data with a retry counter. The verified flag is security state, lost at reset."""

    def __init__(self, name, value, max_tries):
        self.name = name
        self.value = bytes(value)
        self.max_tries = max_tries
        self.tries_left = max_tries
        self.verified = False
        self.owner = None   # the DF whose selection keeps the flag alive; None for global PINs

    @property
    def blocked(self):
        return self.tries_left <= 0

    def check(self, candidate):
        """Compares and counts; returns the status word of a VERIFY-like command."""
        if self.blocked:
            self.verified = False
            return SW_AUTH_BLOCKED
        if bytes(candidate) == self.value:
            self.tries_left = self.max_tries
            self.verified = True
            return SW_OK
        self.tries_left -= 1
        self.verified = False
        return 0x63C0 | min(self.tries_left, 15)


class Key:
    def __init__(self, private_key, algorithms, pin):
        self.private_key = private_key
        self.algorithms = set(algorithms)
        self.pin = pin

    def default_algorithm(self):
        return ALG_ECDSA if signing.is_ec(self.private_key) else ALG_RSA_PKCS1


class EF:
    """A transparent EF. A growable EF reports the bytes written so far as its size and
    takes writes that extend it, up to its capacity; a fixed EF has a fixed size."""

    def __init__(self, fid, data=b"", read_pin=None, write_pin=None, writable=False,
                 growable=False, capacity=None):
        self.fid = fid
        self.data = bytearray(data)
        self.read_pin = read_pin
        self.write_pin = write_pin
        self.writable = writable
        self.growable = growable
        self.capacity = capacity if capacity is not None else len(data)
        self.parent = None

    def is_df(self):
        return False

    def fcp(self):
        size = len(self.data)
        body = (b"\x80\x02" + size.to_bytes(2, "big") + b"\x82\x01\x01"
                + b"\x83\x02" + self.fid.to_bytes(2, "big") + b"\x8A\x01\x05")
        return b"\x62" + bytes([len(body)]) + body


class DF:
    def __init__(self, fid, name=None):
        self.fid = fid
        self.name = name
        self.children = []
        self.pins = {}
        self.keys = {}
        # (key, mechanism) that becomes the current security environment when the DF is
        # selected, for cards that sign without a MANAGE SECURITY ENVIRONMENT first
        self.default_environment = None
        self.parent = None

    def is_df(self):
        return True

    def add(self, node):
        node.parent = self
        self.children.append(node)
        return node

    def add_pin(self, reference, pin, own=True):
        self.pins[reference] = pin
        if own:
            pin.owner = self if reference & 0x80 else None
        return pin

    def child(self, fid):
        for node in self.children:
            if node.fid == fid:
                return node
        return None

    def walk(self):
        yield self
        for node in self.children:
            if node.is_df():
                yield from node.walk()

    def contains(self, df):
        while df is not None:
            if df is self:
                return True
            df = df.parent
        return False

    def fcp(self):
        body = b"\x82\x01\x38" + b"\x83\x02" + self.fid.to_bytes(2, "big")
        if self.name:
            body += b"\x84" + bytes([len(self.name)]) + self.name
        body += b"\x8A\x01\x05"
        return b"\x62" + bytes([len(body)]) + body


# A signature held by the test answers at the latest after this, with a failure.
HOLD_LIMIT_SECONDS = 60.0


def wait_for_release(path):
    """True once the file at path is gone; False when it is still there at HOLD_LIMIT_SECONDS."""
    deadline = time.monotonic() + HOLD_LIMIT_SECONDS
    while os.path.exists(path):
        if time.monotonic() >= deadline:
            log.warning("signature hold %s not released in %.0f s", path, HOLD_LIMIT_SECONDS)
            return False
        time.sleep(0.01)
    return True


class CardOS:
    def __init__(self, personality, atr, mf, options=None):
        options = options or {}
        self.personality = personality
        self.atr = bytes(atr)
        self.mf = mf
        self.user_pin = options.get("user_pin")
        self.so_pin = options.get("so_pin")
        self.signature_failure = options.get("signature_failure")
        self.signature_fault = options.get("signature_fault")
        self.signature_delay = options.get("signature_delay", 0.0)
        self.signature_hold = options.get("signature_hold")
        self.pso_chunk = options.get("pso_chunk")
        self.mse_restore = options.get("mse_restore", False)
        self.card_serial = options.get("card_serial", b"")
        self.pin_pad_input = options.get("pin_pad_input")
        self.pin_pad = False     # set by the reader: VERIFY data of all FF is taken from its keypad
        self.reset()

    # --- state -------------------------------------------------------------------------
    def reset(self):
        """Cold or warm reset: security state, selection and pending data are lost."""
        self.current_df = self.mf
        self.current_ef = None
        self.environment = self.mf.default_environment
        self.pending = b""
        for df in self.mf.walk():
            for pin in df.pins.values():
                pin.verified = False

    def find(self, path):
        """Node at a path of FIDs below the MF ('3F00/3D00/2F11'); None when absent."""
        parts = [p for p in path.replace("\\", "/").split("/") if p]
        if not parts or int(parts[0], 16) != 0x3F00:
            return None
        node = self.mf
        for part in parts[1:]:
            if not node.is_df():
                return None
            node = node.child(int(part, 16))
            if node is None:
                return None
        return node

    # --- dispatch ------------------------------------------------------------------------
    def process(self, raw):
        try:
            apdu = Apdu(raw)
            if apdu.ins != 0xC0:
                self.pending = b""
            return self.dispatch(apdu)
        except CardError as error:
            self.pending = b""
            return error.sw.to_bytes(2, "big")
        except Exception:  # a faulty command must never stop the card
            log.exception("command %s failed", bytes(raw).hex().upper())
            self.pending = b""
            return SW_UNKNOWN.to_bytes(2, "big")

    def dispatch(self, apdu):
        if apdu.cla == 0x80:
            handler = {0x1B: self.cmd_card_serial, 0x1F: self.cmd_key_table}.get(apdu.ins)
            if handler is None or self.personality != "akis":
                raise CardError(SW_INS_UNSUPPORTED)
            return handler(apdu)
        handler = {
            0xA4: self.cmd_select, 0xB0: self.cmd_read_binary, 0xD6: self.cmd_update_binary,
            0x20: self.cmd_verify, 0x24: self.cmd_change_reference_data,
            0x2C: self.cmd_reset_retry_counter, 0x22: self.cmd_mse, 0x2A: self.cmd_pso,
            0xC0: self.cmd_get_response, 0x84: self.cmd_get_challenge, 0xCA: self.cmd_get_data,
        }.get(apdu.ins)
        if apdu.cla == 0xFF or apdu.cla & 0x80:
            raise CardError(SW_CLA_UNSUPPORTED)
        if apdu.cla & 0x03:
            raise CardError(SW_CHANNEL_UNSUPPORTED)
        if apdu.cla & 0x0C:
            raise CardError(SW_SM_UNSUPPORTED)
        if apdu.cla & 0x10:
            raise CardError(SW_CHAINING_UNSUPPORTED)
        if apdu.cla != 0x00:
            raise CardError(SW_CLA_UNSUPPORTED)
        if handler is None:
            raise CardError(SW_INS_UNSUPPORTED)
        return handler(apdu)

    def respond(self, data, ne, first_chunk=None):
        """Sends what fits in Ne; the rest waits for GET RESPONSE behind 61xx."""
        data = bytes(data)
        limit = 0 if ne is None else ne
        if first_chunk is not None:
            limit = min(limit, first_chunk)
        if len(data) <= limit:
            return data + b"\x90\x00"
        self.pending = data[limit:]
        return data[:limit] + bytes([0x61, min(len(self.pending), 256) & 0xFF])

    # --- file selection ------------------------------------------------------------------
    def select_node(self, node):
        if node.is_df():
            new_df, ef = node, None
        else:
            new_df, ef = node.parent, node
        if new_df is not self.current_df:
            self.environment = new_df.default_environment
            for df in self.mf.walk():
                for pin in df.pins.values():
                    if pin.owner is not None and not pin.owner.contains(new_df):
                        pin.verified = False
        self.current_df, self.current_ef = new_df, ef

    def lookup_fid(self, fid):
        if fid == 0x3F00:
            return self.mf
        df = self.current_df
        if fid == df.fid:
            return df
        node = df.child(fid)
        if node is not None:
            return node
        parent = df.parent
        if parent is not None:
            if parent.fid == fid:
                return parent
            node = parent.child(fid)
            if node is not None:
                return node
        return None

    def lookup_path(self, start, path):
        if len(path) % 2 or not path:
            raise CardError(SW_LC_INCONSISTENT)
        node = start
        for i in range(0, len(path), 2):
            fid = int.from_bytes(path[i:i + 2], "big")
            if not node.is_df():
                return None
            node = node.child(fid)
            if node is None:
                return None
        return node

    def lookup_name(self, name, occurrence):
        matches = [df for df in self.mf.walk() if df.name and df.name.startswith(name)]
        if occurrence == 0x00:
            return matches[0] if matches else None
        # next occurrence: the match after the current DF
        if self.current_df in matches:
            index = matches.index(self.current_df) + 1
            return matches[index] if index < len(matches) else None
        return matches[0] if matches else None

    def cmd_select(self, apdu):
        if apdu.p2 & 0xF0 or apdu.p2 & 0x03 not in (0x00, 0x02):
            raise CardError(SW_WRONG_P1P2)
        if apdu.p2 & 0x03 and apdu.p1 != 0x04:
            raise CardError(SW_WRONG_P1P2)
        answer = apdu.p2 & 0x0C
        data = apdu.data
        if apdu.p1 == 0x00:
            if not data:
                node = self.mf
            elif len(data) == 2:
                node = self.lookup_fid(int.from_bytes(data, "big"))
            else:
                raise CardError(SW_LC_INCONSISTENT)
        elif apdu.p1 in (0x01, 0x02):
            if len(data) != 2:
                raise CardError(SW_LC_INCONSISTENT)
            node = self.current_df.child(int.from_bytes(data, "big"))
            if node is not None and node.is_df() != (apdu.p1 == 0x01):
                node = None
        elif apdu.p1 == 0x03:
            if data:
                raise CardError(SW_LC_INCONSISTENT)
            node = self.current_df.parent
        elif apdu.p1 == 0x04:
            node = self.lookup_name(data, apdu.p2 & 0x03) if data else self.mf
        elif apdu.p1 == 0x08:
            node = self.lookup_path(self.mf, data)
        elif apdu.p1 == 0x09:
            node = self.lookup_path(self.current_df, data)
        else:
            raise CardError(SW_WRONG_P1P2)
        if node is None:
            raise CardError(SW_FILE_NOT_FOUND)
        self.select_node(node)
        if answer == 0x0C:
            return b"\x90\x00"
        if answer == 0x08:
            return self.respond(b"\x64\x00", apdu.ne)
        return self.respond(node.fcp(), apdu.ne)

    # --- transparent files ---------------------------------------------------------------
    def current_file(self, apdu):
        if apdu.p1 & 0x80:
            # short EF identifiers: none of our EFs carries one
            raise CardError(SW_FILE_NOT_FOUND)
        if self.current_ef is None:
            raise CardError(SW_NO_CURRENT_EF)
        return self.current_ef, ((apdu.p1 & 0x7F) << 8) | apdu.p2

    @staticmethod
    def require(pin):
        if pin is not None and not pin.verified:
            raise CardError(SW_SECURITY_NOT_SATISFIED)

    def cmd_read_binary(self, apdu):
        ef, offset = self.current_file(apdu)
        if apdu.data or apdu.ne is None:
            raise CardError(SW_WRONG_LENGTH)
        self.require(ef.read_pin)
        size = len(ef.data)
        if offset >= size:
            raise CardError(SW_OFFSET_OUTSIDE)
        ne = min(apdu.ne, 0xFFF0)
        chunk = bytes(ef.data[offset:offset + ne])
        if len(chunk) < apdu.ne:
            return chunk + SW_EOF_WARNING.to_bytes(2, "big")
        return chunk + b"\x90\x00"

    def cmd_update_binary(self, apdu):
        ef, offset = self.current_file(apdu)
        if not apdu.data:
            raise CardError(SW_WRONG_LENGTH)
        if not ef.writable:
            raise CardError(SW_SECURITY_NOT_SATISFIED)
        self.require(ef.write_pin)
        size = len(ef.data)
        end = offset + len(apdu.data)
        if ef.growable:
            if offset > size:
                raise CardError(SW_OFFSET_OUTSIDE)
            if end > ef.capacity:
                raise CardError(SW_FILE_FULL)
            if end > size:
                ef.data.extend(b"\x00" * (end - size))
        else:
            if offset >= size:
                raise CardError(SW_OFFSET_OUTSIDE)
            if end > size:
                raise CardError(SW_FILE_FULL)
        ef.data[offset:end] = apdu.data
        return b"\x90\x00"

    # --- PINs ----------------------------------------------------------------------------
    def find_pin(self, reference):
        df = self.current_df if reference & 0x80 else self.mf
        pin = df.pins.get(reference)
        if pin is None:
            raise CardError(SW_REF_NOT_FOUND)
        return pin

    def keypad(self, data):
        if self.pin_pad and data and all(b == 0xFF for b in data) and self.pin_pad_input is not None:
            return self.pin_pad_input
        return data

    def cmd_verify(self, apdu):
        if apdu.p1 == 0xFF:
            if apdu.data:
                raise CardError(SW_LC_INCONSISTENT)
            self.find_pin(apdu.p2).verified = False
            return b"\x90\x00"
        if apdu.p1 != 0x00:
            raise CardError(SW_WRONG_P1P2)
        pin = self.find_pin(apdu.p2)
        if not apdu.data:
            # no reference data: the card only tells the state
            if pin.blocked:
                raise CardError(SW_AUTH_BLOCKED)
            if pin.verified:
                return b"\x90\x00"
            return (0x63C0 | min(pin.tries_left, 15)).to_bytes(2, "big")
        return pin.check(self.keypad(apdu.data)).to_bytes(2, "big")

    @staticmethod
    def valid_new_pin(value):
        if not 1 <= len(value) <= 32:
            raise CardError(SW_WRONG_DATA)
        return value

    def cmd_change_reference_data(self, apdu):
        if apdu.p1 not in (0x00, 0x01):
            raise CardError(SW_WRONG_P1P2)
        pin = self.find_pin(apdu.p2)
        if not apdu.data:
            raise CardError(SW_WRONG_LENGTH)
        if pin.blocked:
            raise CardError(SW_AUTH_BLOCKED)
        if apdu.p1 == 0x01:
            self.require(pin)
            new = apdu.data
        else:
            old_length = len(pin.value)
            if len(apdu.data) <= old_length:
                raise CardError(SW_WRONG_LENGTH)
            sw = pin.check(apdu.data[:old_length])
            if sw != SW_OK:
                return sw.to_bytes(2, "big")
            new = apdu.data[old_length:]
        pin.value = bytes(self.valid_new_pin(new))
        pin.tries_left = pin.max_tries
        pin.verified = True
        return b"\x90\x00"

    def cmd_reset_retry_counter(self, apdu):
        if apdu.p1 > 0x03:
            raise CardError(SW_WRONG_P1P2)
        pin = self.find_pin(apdu.p2)
        unblocker = self.so_pin
        if unblocker is None:
            raise CardError(SW_CONDITIONS_NOT_SATISFIED)
        data = apdu.data
        if apdu.p1 in (0x00, 0x01):
            # the resetting code (the security officer PIN) comes in the data
            code_length = len(unblocker.value)
            if len(data) < code_length or (apdu.p1 == 0x00) == (len(data) == code_length):
                raise CardError(SW_WRONG_LENGTH)
            sw = unblocker.check(data[:code_length])
            if sw != SW_OK:
                return sw.to_bytes(2, "big")
            new = data[code_length:]
        else:
            self.require(unblocker)
            if (apdu.p1 == 0x02) != bool(data):
                raise CardError(SW_WRONG_LENGTH)
            new = data
        if new:
            pin.value = bytes(self.valid_new_pin(new))
        pin.tries_left = pin.max_tries
        pin.verified = False
        return b"\x90\x00"

    # --- signing -------------------------------------------------------------------------
    def find_key(self, reference):
        df = self.current_df if reference & 0x80 else self.mf
        key = df.keys.get(reference)
        if key is None:
            raise CardError(SW_REF_NOT_FOUND)
        return key

    def cmd_mse(self, apdu):
        operation = apdu.p1 & 0x0F
        if operation == 0x03:  # RESTORE
            key = self.current_df.keys.get(0x80 | apdu.p2) if self.mse_restore else None
            if apdu.data or key is None:
                raise CardError(SW_REF_NOT_FOUND)
            self.environment = (key, key.default_algorithm())
            return b"\x90\x00"
        if operation != 0x01 or apdu.p1 != 0x41 or apdu.p2 != 0xB6:
            raise CardError(SW_WRONG_P1P2)
        objects = {}
        data = apdu.data
        i = 0
        while i < len(data):
            if i + 2 > len(data):
                raise CardError(SW_WRONG_DATA)
            tag, size = data[i], data[i + 1]
            if size > 0x7F or i + 2 + size > len(data) or tag not in (0x80, 0x84):
                raise CardError(SW_WRONG_DATA)
            objects[tag] = data[i + 2:i + 2 + size]
            i += 2 + size
        if len(objects.get(0x84, b"")) != 1 or (0x80 in objects and len(objects[0x80]) != 1):
            raise CardError(SW_WRONG_DATA)
        key = self.find_key(objects[0x84][0])
        algorithm = objects[0x80][0] if 0x80 in objects else key.default_algorithm()
        if algorithm not in key.algorithms:
            raise CardError(SW_WRONG_DATA)
        self.environment = (key, algorithm)
        return b"\x90\x00"

    def cmd_pso(self, apdu):
        if (apdu.p1, apdu.p2) != (0x9E, 0x9A):
            raise CardError(SW_WRONG_P1P2)
        if self.environment is None:
            raise CardError(SW_CONDITIONS_NOT_SATISFIED)
        key, algorithm = self.environment
        self.require(key.pin)
        if self.signature_failure is not None:
            raise CardError(self.signature_failure)
        if self.signature_delay:
            time.sleep(self.signature_delay)
        if self.signature_hold and not wait_for_release(self.signature_hold):
            raise CardError(SW_UNKNOWN)
        if not apdu.data:
            raise CardError(SW_WRONG_DATA)
        try:
            signature = signing.sign(key.private_key, algorithm, apdu.data)
        except signing.BadInput:
            raise CardError(SW_WRONG_DATA)
        signature = signing.faulty(signature, self.signature_fault)
        return self.respond(signature, apdu.ne, self.pso_chunk)

    def cmd_get_response(self, apdu):
        if apdu.p1 or apdu.p2:
            raise CardError(SW_WRONG_P1P2)
        if not self.pending:
            raise CardError(SW_CONDITIONS_NOT_SATISFIED)
        if apdu.data:
            raise CardError(SW_WRONG_LENGTH)
        pending, self.pending = self.pending, b""
        return self.respond(pending, apdu.ne if apdu.ne is not None else 256)

    # --- miscellany ----------------------------------------------------------------------
    def cmd_get_challenge(self, apdu):
        if apdu.p1 or apdu.p2:
            raise CardError(SW_WRONG_P1P2)
        if apdu.ne is None or apdu.data or apdu.ne > 256:
            raise CardError(SW_WRONG_LENGTH)
        return os.urandom(apdu.ne) + b"\x90\x00"

    def cmd_get_data(self, apdu):
        if self.personality == "akis" and (apdu.p1, apdu.p2) == (0x01, 0x04):
            # free and total memory, as the card's own data object
            return self.respond(bytes.fromhex("0104" "04" "00008000"), apdu.ne)
        raise CardError(SW_REF_NOT_FOUND)

    def cmd_card_serial(self, apdu):
        if (apdu.p1, apdu.p2) != (0x00, 0x11):
            raise CardError(SW_WRONG_P1P2)
        return self.respond(self.card_serial, apdu.ne)

    def cmd_key_table(self, apdu):
        if apdu.p1 or apdu.p2:
            raise CardError(SW_WRONG_P1P2)
        app = self.current_df
        records = b""
        for reference in sorted(app.keys):
            records += bytes([0x00, reference & 0x7F, 0x00, 0x1F])
        table = bytes([0x00, 0x00, len(app.keys), 0x00]) + records
        if apdu.ne is None:
            raise CardError(SW_WRONG_LENGTH)
        if apdu.ne < len(table):
            raise CardError(0x6C00 | len(table))
        return table + b"\x90\x00"
