#!/usr/bin/env python3
"""The host of one build against the hosts of others, side by side.

    bench/compare-host.py OLD_BUILD [OLD_BUILD...] NEW_BUILD [--rounds N] [--rows cades,pretty,...]

Builds nothing: every tree must hold browser-host/tolvane-bes-macosx (configured with
-DTOLVANE_TEST_SMARTCARD_CONFIG=ON, so that "softhsm2" names the SoftHSM2 module), and the new
one bench/bench-host. bench-host makes the SoftHSM2 token and the inputs (an attached CAdES-BES
of 32 MiB, enveloped XAdES-BES of three 20 MB UBL invoices), then starts the hosts in turn,
each for one message, round after round, beside `openssl cms -sign` and `xmlsec1 --sign` with
the signer's key (`openssl` twice a round, the second run an A/A row: how far the tool moves from
itself), and the floor: a program that does the host's least work on the message, each step once
and read as the host reads it (a chunk at a time, its two Base64 layers decoded as they arrive,
the data hashed, the data's Base64 written). Every whole process is measured alike: started with
its input file as its standard input (`openssl` the data's), its output discarded, from its start
to its end. Prints bench-host's tables,
then per row one line a build: the medians of the time in the host and its processor time (user
and system) from the message to its reply, the new build's paired ratio to it of both, the minor
faults while the message was answered, the whole process's processor time and peak resident size
over the input, and the whole process against the reference tool and against the floor; then
the tool against the floor.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

ROWS = [
    ("pretty", "BM_HostXadesEnveloped20MBAgainstXmlsec/pretty", "XAdES, pretty-printed 20 MB", "xmlsec1"),
    ("compact", "BM_HostXadesEnveloped20MBAgainstXmlsec/compact", "XAdES, compact 20 MB", "xmlsec1"),
    ("mixed", "BM_HostXadesEnveloped20MBAgainstXmlsec/mixed", "XAdES, mixed content 20 MB", "xmlsec1"),
    ("cades", "BM_HostCadesAttached32MiBAgainstOpensslCms", "CAdES attached 32 MiB", "openssl cms"),
]


def host_of(tree):
    return os.path.join(tree, "browser-host", "tolvane-bes-macosx")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("trees", nargs="+", help="the build trees to compare against, then the one measured")
    parser.add_argument("--rounds", type=int, default=10, help="alternating rounds (default 10)")
    parser.add_argument("--rows", default=",".join(key for key, _, _, _ in ROWS),
                        help="the rows to run, of " + ", ".join(key for key, _, _, _ in ROWS))
    arguments = parser.parse_args()
    if len(arguments.trees) < 2:
        parser.error("give at least one tree to compare against and the tree measured")
    olds, new = arguments.trees[:-1], arguments.trees[-1]
    rows = [row for row in ROWS if row[0] in arguments.rows.split(",")]

    bench = os.path.join(new, "bench", "bench-host")
    for program in [host_of(tree) for tree in arguments.trees] + [bench]:
        if not os.access(program, os.X_OK):
            sys.exit("missing: " + program)

    environment = dict(os.environ, TOLVANE_OTHER_HOST=":".join(os.path.abspath(host_of(tree)) for tree in olds),
                       TOLVANE_HOST_ROUNDS=str(arguments.rounds))
    pattern = "^(" + "|".join(name for _, name, _, _ in rows) + ")/"
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "bench-host.json")
        subprocess.run([bench, "--benchmark_filter=" + pattern, "--benchmark_out=" + out,
                        "--benchmark_out_format=json"], env=environment, check=True)
        with open(out) as results:
            # Google Benchmark names a row "<name>/iterations:1/real_time".
            runs = {run["name"].split("/iterations:")[0]: run for run in json.load(results)["benchmarks"]}

    print("\n%d alternating rounds, medians; paired: the new build over the one in the line" % arguments.rounds)
    print("%-28s %-34s %9s %7s %7s %7s %8s %9s %9s %12s %13s" % (
        "", "build", "in host s", "paired", "cpu s", "paired", "faults", "whole cpu", "peak x in", "whole x tool",
        "whole x floor"))
    for _, name, label, tool in rows:
        run = runs.get(name)
        if run is None or "host0_in_host_s" not in run:
            print("%-28s did not run%s" % (label, ": " + run["error_message"] if run and "error_message" in run else ""))
            continue
        for at, tree in enumerate([new] + olds):
            key = "host%d_" % at
            paired = "%7.2f %7s %7.2f" % (run[key + "ours_paired_x"], "%.2f" % run[key + "cpu_s"],
                                          run[key + "ours_cpu_paired_x"]) if at else "%7s %7.2f %7s" % (
                                              "-", run[key + "cpu_s"], "-")
            print("%-28s %-34s %9.3f %s %8.0f %9.2f %9.2f %12.2f %13.2f" % (
                label if at == 0 else "", tree[-34:], run[key + "in_host_s"], paired, run[key + "minor_faults"],
                run[key + "whole_cpu_s"], run[key + "peak_x_input"], run[key + "whole_x_peer"],
                run[key + "whole_x_floor"]))
        print("%-28s %-34s %.2f" % ("", "whole " + tool + " x floor", run["peer_x_floor"]))
        if "peer_a_a_x" in run:
            print("%-28s %-34s %.2f (%.2f to %.2f)" % ("", tool + " against itself, paired", run["peer_a_a_x"],
                                                      run["peer_a_a_lowest_x"], run["peer_a_a_highest_x"]))


if __name__ == "__main__":
    main()
