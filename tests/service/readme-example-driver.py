#!/usr/bin/env python3
"""Runs the README's worked signing example in headless Chromium (through browser-driver.py's
Browser), with HOME given (the NSS database the service trusts its root in). The example's TOKEN
line names the token given here; the page calls signText with the text and PIN of --request FILE
(a JSON object {"text", "pin", "transaction"}; the text written into the page's source, which is
served as text/html with no charset), then the example's own tolvane() with "initialize" and that
transaction. Prints one JSON object: "finished", and the page's "result" (what signText
resolved with) and "echoed" (the transaction the reply carried), or "error"."""
import argparse
import importlib.util
import json
import os
import re
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("browser_driver", os.path.join(HERE, "browser-driver.py"))
driver = importlib.util.module_from_spec(spec)
spec.loader.exec_module(driver)

TOKEN_LINE = re.compile(r"^var TOKEN = null;.*$", re.M)

# The page's own call, written into its source as a page author would write it: the text to sign
# as a string literal of its letters (the page is served with no charset named, so only the
# page's own declaration makes them UTF-8).
CALL = """<script>
var results = {};
fetch("/request.json").then(function (response) { return response.json(); }).then(async function (request) {
  results.result = await signText(@TEXT@, request.pin);
  var echo = await tolvane({action: "initialize", transactionUUID: request.transaction});
  results.echoed = echo[0].transactionUUID;
}).then(function () { window.done = true; },
        function (error) { results.error = String(error); window.done = true; });
</script>
"""


def readme_example(token):
    """The reference's page that signs with "signCAdES_BES", its TOKEN line naming the token."""
    block = driver.readme_worked_example()
    if not TOKEN_LINE.search(block):
        raise RuntimeError("the README's worked example has no line 'var TOKEN = null;'")
    return TOKEN_LINE.sub(lambda _: "var TOKEN = %s;" % json.dumps(token), block, count=1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--home", required=True)
    parser.add_argument("--out", required=True, help="folder for the profile and the log")
    parser.add_argument("--library", required=True)
    parser.add_argument("--slot", required=True, help="the token's slot in decimal")
    parser.add_argument("--request", required=True)
    args = parser.parse_args()

    result = {}
    with open(os.path.join(args.out, "chromium-readme-example.log"), "wb") as log:
        profile = os.path.join(args.out, "profile-readme-example")
        shutil.rmtree(profile, ignore_errors=True)
        browser = driver.Browser(args.home, profile, "tr", log)
        try:
            browser.open()
            example = readme_example({"library": args.library, "slotId": args.slot})
            if "</body>" not in example:
                raise RuntimeError("the reference's worked example is not a whole page (no </body>)")
            with open(args.request, "rb") as request_file:
                request = request_file.read()
            text = json.loads(request)["text"]
            call = CALL.replace("@TEXT@", json.dumps(text, ensure_ascii=False))
            page = example.replace("</body>", call + "</body>", 1)
            server = driver.serve_page(page, request, charset=None)
            browser.navigate("http://127.0.0.1:%d/page.html" % server.server_address[1])
            result["finished"] = browser.wait_for("window.done === true", 120)
            result.update(json.loads(browser.evaluate("JSON.stringify(results)")))
            server.shutdown()
        except Exception as error:  # reported to the test, which fails on it
            result["error"] = "%s: %s" % (type(error).__name__, error)
        finally:
            browser.close()
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
