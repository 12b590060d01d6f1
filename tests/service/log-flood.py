#!/usr/bin/env python3
"""Floods the service with requests whose Referer is long: each connection is a keep-alive TLS
connection of its own process that sends "GET /?callback=cb&parameters=" with a Referer of the
given size, naming the connection and the request's number, for the given time. Prints one JSON
object: per connection, the number of the last request answered, and any error."""
import argparse
import http.client
import json
import multiprocessing
import ssl
import time


def referer(connection, number, size):
    head = b"https://flood.example/c%d/n%d/" % (connection, number)
    filler = (b"a" * 98 + b"\xc3\xa7") * (size // 100 + 1)
    return (head + filler)[:size]


def flood(connection, port, cafile, seconds, size, results):
    context = ssl.create_default_context(cafile=cafile)
    last, error = -1, ""
    end = time.monotonic() + seconds
    try:
        client = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=20)
        number = 0
        while time.monotonic() < end:
            client.request("GET", "/?callback=cb&parameters=",
                           headers={"Referer": referer(connection, number, size)})
            response = client.getresponse()
            response.read()
            if response.status != 200:
                raise RuntimeError("status %d" % response.status)
            last = number
            number += 1
        client.close()
    except (OSError, ssl.SSLError, http.client.HTTPException, RuntimeError) as problem:
        error = "%s: %s" % (type(problem).__name__, problem)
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
    workers = [multiprocessing.Process(target=flood, args=(c, args.port, args.cafile, args.seconds,
                                                           args.referer_size, results))
               for c in range(args.connections)]
    for worker in workers:
        worker.start()
    answered = {}
    for _ in workers:
        connection, last, error = results.get(timeout=args.seconds + 60)
        answered[connection] = {"last": last, "error": error}
    for worker in workers:
        worker.join()
    print(json.dumps({"connections": [answered[c] for c in sorted(answered)]}))


if __name__ == "__main__":
    main()
