"""The control socket (a file socket): one JSON object per line in, one JSON object per line out.

Requests carry "command" and, where it applies, "reader" (0-based index):
  ping                                   -> {}
  insert {reader, card}                  -> {"atr": hex}
  remove {reader}
  log {reader}                           -> {"log": [{"c": hex, "r": hex}, ...]}
  clearLog {reader}
  state {reader}                         -> {"state": {"present", "personality", "pinTries", "soPinTries",
                                                        "pin", "soPin", "pinVerified"}}
  readFile {reader, path}                -> {"data": hex}   path "3F00/3D00/2F11"
  resetAll                               remove every card, forget them, clear the logs
Every reply carries "ok": true, or "ok": false and "error".
"""

import json
import logging
import os
import socketserver

import personalities

log = logging.getLogger("control")
MAX_REQUEST = 1 << 20


class ControlError(Exception):
    pass


class Controller:
    def __init__(self, slots):
        self.slots = slots

    def slot(self, request):
        index = request.get("reader")
        if not isinstance(index, int) or isinstance(index, bool) or not 0 <= index < len(self.slots):
            raise ControlError("reader must be 0..%d" % (len(self.slots) - 1))
        return self.slots[index]

    def handle(self, request):
        if not isinstance(request, dict):
            raise ControlError("a request is a JSON object")
        command = request.get("command")
        handler = getattr(self, "cmd_" + command, None) if isinstance(command, str) else None
        if handler is None:
            raise ControlError("unknown command %r" % command)
        return handler(request) or {}

    def cmd_ping(self, request):
        return {"readers": len(self.slots)}

    def cmd_insert(self, request):
        slot = self.slot(request)
        try:
            card = personalities.build_card(request.get("card"))
        except personalities.CardSpecError as error:
            raise ControlError(str(error))
        try:
            slot.insert(card)
        except OSError as error:
            raise ControlError("cannot reach vpcd on port %d: %s" % (slot.port, error))
        return {"atr": card.atr.hex().upper()}

    def cmd_remove(self, request):
        self.slot(request).remove()

    def cmd_log(self, request):
        return {"log": self.slot(request).log_entries()}

    def cmd_clearLog(self, request):
        self.slot(request).clear_log()

    def cmd_state(self, request):
        slot = self.slot(request)
        with slot.lock:
            card = slot.card
            state = {"present": slot.present}
            if card is not None:
                state["personality"] = card.personality
                state["atr"] = card.atr.hex().upper()
                for name, pin in (("pin", card.user_pin), ("soPin", card.so_pin)):
                    if pin is not None:
                        state[name + "Tries"] = pin.tries_left
                        state[name] = pin.value.decode("utf-8", "replace")
                        state[name + "Verified"] = pin.verified
        return {"state": state}

    def cmd_readFile(self, request):
        slot = self.slot(request)
        path = request.get("path")
        if not isinstance(path, str):
            raise ControlError("path must be a string")
        with slot.lock:
            if slot.card is None:
                raise ControlError("no card in reader %d" % slot.index)
            try:
                node = slot.card.find(path)
            except ValueError:
                node = None
            if node is None or node.is_df():
                raise ControlError("no elementary file at %s" % path)
            return {"data": bytes(node.data).hex().upper()}

    def cmd_resetAll(self, request):
        for slot in self.slots:
            slot.remove()
            with slot.lock:
                slot.card = None
                slot.apdu_log.clear()


class _Handler(socketserver.StreamRequestHandler):
    def handle(self):
        controller = self.server.controller
        while True:
            line = self.rfile.readline(MAX_REQUEST)
            if not line:
                return
            if not line.strip():
                continue
            try:
                reply = controller.handle(json.loads(line))
                reply["ok"] = True
            except (ControlError, ValueError) as error:
                reply = {"ok": False, "error": str(error)}
            except Exception as error:
                log.exception("control request failed")
                reply = {"ok": False, "error": "internal error: %s" % error}
            self.wfile.write(json.dumps(reply).encode("utf-8") + b"\n")
            self.wfile.flush()


class ControlServer(socketserver.ThreadingUnixStreamServer):
    """A file socket: tests in network namespaces of their own reach it all the same."""
    daemon_threads = True

    def __init__(self, path, controller):
        self.controller = controller
        # A socket left by a simulator that was killed would refuse the bind.
        if os.path.exists(path):
            os.unlink(path)
        super().__init__(path, _Handler)
        os.chmod(path, 0o666)
