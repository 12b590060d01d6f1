#!/usr/bin/env python3
"""Pages that poll the service while others sign: LISTERS keep-alive connections each ask the
listing again and again, while SIGNERS connections each ask for one signature as the page
helper does (a 72 asked again after 200 ms, 400 ms, ... with jitter, until about 10 s have gone,
which is TRIES tries at most). The listers go on until every signer is done. Prints one JSON
object: each signer's last code and its tries, and the listings' codes."""
import argparse
import http.client
import json
import random
import re
import ssl
import threading
import time

REPLY = re.compile(rb"^cb\((\[.*\])\)$", re.S)


def arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cafile", required=True)
    parser.add_argument("--listing", required=True, help="the listing's parameters, URL-encoded")
    parser.add_argument("--signing", required=True, help="the signature's parameters, URL-encoded")
    parser.add_argument("--listers", type=int, default=4)
    parser.add_argument("--signers", type=int, default=4)
    parser.add_argument("--tries", type=int, default=7, help="the helper's tries within its 10 s")
    return parser.parse_args()


class Client:
    """One keep-alive connection to the service."""

    def __init__(self, args):
        context = ssl.create_default_context(cafile=args.cafile)
        self.connection = http.client.HTTPSConnection("127.0.0.1", args.port, context=context, timeout=300)

    def code(self, parameters):
        self.connection.request("GET", "/?callback=cb&parameters=" + parameters)
        body = self.connection.getresponse().read()
        match = REPLY.match(body)
        if not match:
            return "unreadable reply: %r" % body[:200]
        reply = json.loads(match.group(1))
        return reply[0].get("responseCode", "") if reply else ""


def main():
    args = arguments()
    signers_done = threading.Event()
    listers_started = threading.Barrier(args.listers + 1)
    listings = {}
    listings_lock = threading.Lock()
    signers = [None] * args.signers

    def lister():
        client = Client(args)
        started = False
        while True:
            code = client.code(args.listing)
            with listings_lock:
                listings[code] = listings.get(code, 0) + 1
            if not started:
                started = True
                listers_started.wait()
            if signers_done.is_set():
                return

    def signer(index):
        client = Client(args)
        wait = 0.2
        tries = 0
        while True:
            tries += 1
            code = client.code(args.signing)
            if code != "72" or tries >= args.tries:
                break
            time.sleep(wait * random.uniform(0.5, 1.5))
            wait *= 2
        signers[index] = {"code": code, "tries": tries}

    listing_threads = [threading.Thread(target=lister) for _ in range(args.listers)]
    for thread in listing_threads:
        thread.start()
    listers_started.wait()
    signing_threads = [threading.Thread(target=signer, args=(index,)) for index in range(args.signers)]
    for thread in signing_threads:
        thread.start()
    for thread in signing_threads:
        thread.join()
    signers_done.set()
    for thread in listing_threads:
        thread.join()
    print(json.dumps({"signers": signers, "listings": listings}))


if __name__ == "__main__":
    main()
