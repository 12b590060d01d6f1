#!/usr/bin/python3
"""Virtual smart cards for the test rig: one card slot per vpcd reader, driven over a control socket.

    card_simulator.py --control-socket /tmp/tolvane-card-simulator.sock --vpcd-port-base 35963 --readers 6 [--verbose]
"""

import argparse
import logging
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from control_server import ControlServer, Controller  # noqa: E402
from vpcd_link import ReaderSlot  # noqa: E402


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--control-socket",
                        default=os.environ.get("TOLVANE_SIMULATOR_SOCKET", "/tmp/tolvane-card-simulator.sock"))
    parser.add_argument("--vpcd-port-base", type=int, default=35963)
    parser.add_argument("--readers", type=int, default=6)
    parser.add_argument("--vpcd-host", default="127.0.0.1")
    parser.add_argument("--verbose", action="store_true", help="log every APDU")
    args = parser.parse_args(argv)

    logging.basicConfig(stream=sys.stderr, level=logging.DEBUG if args.verbose else logging.INFO,
                        format="%(asctime)s %(name)s %(levelname)s %(message)s")
    log = logging.getLogger("simulator")

    slots = [ReaderSlot(i, args.vpcd_port_base + i, args.vpcd_host) for i in range(args.readers)]
    server = ControlServer(args.control_socket, Controller(slots))
    stopping = threading.Event()

    def stop(signum, _frame):
        if not stopping.is_set():
            stopping.set()
            log.info("signal %d: stopping", signum)
            threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    log.info("control socket %s, %d readers on vpcd ports %d..%d", args.control_socket, args.readers,
             args.vpcd_port_base, args.vpcd_port_base + args.readers - 1)
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
        try:
            os.unlink(args.control_socket)
        except OSError:
            pass
        for slot in slots:
            slot.remove()
        log.info("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
