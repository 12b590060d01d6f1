#!/usr/bin/env python3
"""Floods the service with requests whose Referer is long: each connection is a keep-alive TLS
connection of its own process that sends "GET /?callback=cb&parameters=" with a Referer of the
given size, naming the connection and the request's number, for the given time, then one more
once every connection has stopped. Prints one JSON object: per connection, the number of the last
request answered, and any error."""
import argparse
import http.client
import json
import multiprocessing
import ssl
import threading
import time


def referer(connection, number, size):
    head = b"https://flood.example/c%d/n%d/" % (connection, number)
    filler = (b"a" * 98 + b"\xc3\xa7") * (size // 100 + 1)
    return (head + filler)[:size]


def ask(client, referer_value):
    client.request("GET", "/?callback=cb&parameters=", headers={"Referer": referer_value})
    response = client.getresponse()
    response.read()
    if response.status != 200:
        raise RuntimeError("status %d" % response.status)


def flood(connection, port, cafile, seconds, size, stopped, results):
    context = ssl.create_default_context(cafile=cafile)
    last, error = -1, ""
    end = time.monotonic() + seconds
    try:
        client = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=20)
        number = 0
        while time.monotonic() < end:
            ask(client, referer(connection, number, size))
            last = number
            number += 1
        # The last request waits until every connection has stopped: each began, and so ends, at
        # its own time, and one that ended early would otherwise have others' records after its
        # last, however many the machine's pace allows.
        stopped.wait(timeout=seconds + 60)
        ask(client, referer(connection, number, size))
        last = number
        client.close()
    except (OSError, ssl.SSLError, http.client.HTTPException, RuntimeError, threading.BrokenBarrierError) as problem:
        error = "%s: %s" % (type(problem).__name__, problem)
        stopped.abort()
    results.put((connection, last, error))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cafile", required=True)
    parser.add_argument("--connections", type=int, required=True)
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("--referer-size", type=int, required=True)
    args = parser.parse_args()

    results = multiprocessing.Queue()
    stopped = multiprocessing.Barrier(args.connections)
    workers = [multiprocessing.Process(target=flood, args=(c, args.port, args.cafile, args.seconds,
                                                           args.referer_size, stopped, results))
               for c in range(args.connections)]
    for worker in workers:
        worker.start()
    answered = {}
    for _ in workers:
        connection, last, error = results.get(timeout=2 * args.seconds + 120)
        answered[connection] = {"last": last, "error": error}
    for worker in workers:
        worker.join()
    print(json.dumps({"connections": [answered[c] for c in sorted(answered)]}))


if __name__ == "__main__":
    main()
