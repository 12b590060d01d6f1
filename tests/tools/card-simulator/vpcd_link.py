"""One virtual reader slot: the card's TCP link to vpcd.

vpcd listens on one port per reader. A card is inserted by connecting to it and removed by
closing the connection. Every message is a 2-byte big-endian length and a payload; a 1-byte
payload is a control byte (00 power off, 01 power on, 02 reset, 04 get ATR), anything
longer is a command APDU answered by one response APDU.
"""

import logging
import socket
import struct
import threading

log = logging.getLogger("vpcd")

POWER_OFF, POWER_ON, RESET, GET_ATR = 0x00, 0x01, 0x02, 0x04
LOG_LIMIT = 20000
# readers whose name announces a keypad (TRV-320): VERIFY data of all FF comes from the keypad
PIN_PAD_READERS = {4, 5}


def _receive_exactly(sock, count):
    buffer = b""
    while len(buffer) < count:
        # vpcd writes a frame's length and body separately; without a prompt ACK Nagle holds
        # the body back until our delayed ACK fires (about 40 ms an exchange).
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        chunk = sock.recv(count - len(buffer))
        if not chunk:
            raise ConnectionError("vpcd closed the connection")
        buffer += chunk
    return buffer


def _printable(command):
    # reference data (PINs) stays out of the process log
    if len(command) > 5 and command[1] in (0x20, 0x24, 0x2C):
        return command[:5].hex().upper() + "..."
    return command.hex().upper()


class ReaderSlot:
    def __init__(self, index, port, host="127.0.0.1"):
        self.index = index
        self.port = port
        self.host = host
        self.lock = threading.RLock()
        self.operation_lock = threading.RLock()   # one insert or removal at a time
        self.card = None
        self.sock = None
        self.thread = None
        self.apdu_log = []

    @property
    def present(self):
        return self.sock is not None

    def insert(self, card):
        with self.operation_lock:
            self._insert(card)

    def _insert(self, card):
        self.remove()
        card.pin_pad = self.index in PIN_PAD_READERS
        sock = socket.create_connection((self.host, self.port), timeout=5)
        sock.settimeout(None)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self.lock:
            self.card = card
            self.sock = sock
        self.thread = threading.Thread(target=self._serve, args=(sock, card),
                                       name="reader-%d" % self.index, daemon=True)
        self.thread.start()
        log.info("reader %d: %s card inserted (ATR %s)", self.index, card.personality, card.atr.hex().upper())

    def remove(self):
        with self.operation_lock:
            self._remove()

    def _remove(self):
        with self.lock:
            sock, thread = self.sock, self.thread
            self.sock = None
            self.thread = None
        if sock is None:
            return
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        sock.close()
        if thread is not None and thread is not threading.current_thread():
            thread.join(5)
        log.info("reader %d: card removed", self.index)

    def log_entries(self):
        with self.lock:
            return list(self.apdu_log)

    def clear_log(self):
        with self.lock:
            self.apdu_log.clear()

    def _serve(self, sock, card):
        try:
            while True:
                (size,) = struct.unpack(">H", _receive_exactly(sock, 2))
                message = _receive_exactly(sock, size)
                if size == 1:
                    answer = self._control(card, message[0])
                    if answer is None:
                        continue
                else:
                    with self.lock:
                        answer = card.process(message)
                        if len(self.apdu_log) >= LOG_LIMIT:
                            del self.apdu_log[:LOG_LIMIT // 10]
                        self.apdu_log.append({"c": message.hex().upper(), "r": answer.hex().upper()})
                    if log.isEnabledFor(logging.DEBUG):
                        log.debug("reader %d: %s -> %s", self.index, _printable(message), answer.hex().upper())
                sock.sendall(struct.pack(">H", len(answer)) + answer)
        except (ConnectionError, OSError) as error:
            with self.lock:
                still_inserted = self.sock is sock
                if still_inserted:
                    self.sock = None
                    self.thread = None
            if still_inserted:
                log.warning("reader %d: link lost (%s); the card counts as removed", self.index, error)
                sock.close()

    def _control(self, card, code):
        if code == GET_ATR:
            return card.atr
        with self.lock:
            if code in (POWER_OFF, POWER_ON, RESET):
                card.reset()
            else:
                log.warning("reader %d: unknown control byte %02X", self.index, code)
        return None
