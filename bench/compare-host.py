#!/usr/bin/env python3
"""The host of one build against the host of another, side by side.

    bench/compare-host.py OLD_BUILD NEW_BUILD [--rounds N]

Builds nothing: both trees must hold browser-host/tolvane-bes-macosx (configured with
-DTOLVANE_TEST_SMARTCARD_CONFIG=ON, so that "softhsm2" names the SoftHSM2 module), and the new
one bench/bench-host. bench-host makes the SoftHSM2 token and the inputs (an attached CAdES-BES
of 32 MiB, enveloped XAdES-BES of three 20 MB UBL invoices), then starts the two hosts in turn,
each for one message, round after round, beside `openssl cms -sign` and `xmlsec1 --sign` with
the signer's key. Prints bench-host's tables, then one line a row: the medians of the paired
times in the host (new / old), from the message to its reply and in processor time, the peak
resident size over the input, the minor faults while the message was answered (new / old),
and the whole process against the reference tool.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

ROWS = [
    ("BM_HostXadesEnveloped20MBAgainstXmlsec/pretty", "XAdES, pretty-printed 20 MB", "xmlsec1"),
    ("BM_HostXadesEnveloped20MBAgainstXmlsec/compact", "XAdES, compact 20 MB", "xmlsec1"),
    ("BM_HostXadesEnveloped20MBAgainstXmlsec/mixed", "XAdES, mixed content 20 MB", "xmlsec1"),
    ("BM_HostCadesAttached32MiBAgainstOpensslCms", "CAdES attached 32 MiB", "openssl cms"),
]


def host_of(tree):
    return os.path.join(tree, "browser-host", "tolvane-bes-macosx")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("old", help="the build tree to compare against")
    parser.add_argument("new", help="the build tree measured, with bench/bench-host")
    parser.add_argument("--rounds", type=int, default=10, help="alternating rounds (default 10)")
    arguments = parser.parse_args()

    bench = os.path.join(arguments.new, "bench", "bench-host")
    for program in (host_of(arguments.old), host_of(arguments.new), bench):
        if not os.access(program, os.X_OK):
            sys.exit("missing: " + program)

    environment = dict(os.environ, TOLVANE_OTHER_HOST=os.path.abspath(host_of(arguments.old)),
                       TOLVANE_HOST_ROUNDS=str(arguments.rounds))
    pattern = "^(" + "|".join(name for name, _, _ in ROWS) + ")/"
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "bench-host.json")
        subprocess.run([bench, "--benchmark_filter=" + pattern, "--benchmark_out=" + out,
                        "--benchmark_out_format=json"], env=environment, check=True)
        with open(out) as results:
            # Google Benchmark names a row "<name>/iterations:1/real_time".
            runs = {run["name"].split("/iterations:")[0]: run for run in json.load(results)["benchmarks"]}

    print("\nnew = %s, old = %s, %d alternating rounds, medians" % (arguments.new, arguments.old, arguments.rounds))
    print("%-28s %15s %16s %16s %16s %14s %22s" % ("", "in host new/old", "cpu new/old", "peak x input",
                                                    "faults", "faults new/old", "whole x tool new/old"))
    for name, label, tool in ROWS:
        run = runs.get(name)
        if run is None or "paired_x_other" not in run:
            print("%-28s did not run%s" % (label, ": " + run["error_message"] if run and "error_message" in run else ""))
            continue
        print("%-28s %15.2f %16.2f %9.2f / %4.2f %8.0f / %5.0f %14.2f %10.2f / %4.2f %s" % (
            label, run["paired_x_other"], run["paired_cpu_x_other"], run["peak_x_input"], run["other_peak_x_input"], run["minor_faults"],
            run["other_minor_faults"], run["faults_x_other"], run["whole_x_peer"], run["other_whole_x_peer"], tool))


if __name__ == "__main__":
    main()
