#!/usr/bin/env python3
"""Drives headless Chromium over the DevTools protocol on a pipe (--remote-debugging-pipe) for the
service tests, with HOME given (the NSS database the service trusts its root in). Prints one JSON
object.

  jsonp  --slot N: a page served here on 127.0.0.1 loads the service's JSONP script for
         "initialize" and then a certificate listing, and keeps what its callbacks got.
  csp:   a page whose policy allows scripts only from the service loads one JSONP script with its
         own callback and others whose callback carries code; keeps what ran.
  status: the service's status page: texts, buttons and screenshots before and after a click on
         "EN", and after a reload.
  multipart --request FILE: a page served here runs the README's multipart example with the JSON
         request of FILE and keeps the reply array it reads.
  snippet: a page served here holds the README's first html block alone; keeps what it logs.
  preflight: a page served here fetches "initialize" with its fields in the URL and headers that
         make the browser ask first (a preflight); keeps the text it reads.
  together --request FILE: a page served here sends, all at once, the calls of FILE (a JSON array
         of {"helper": "tolvane" or "askTolvane", "request": {...}}) through the README's own
         helpers and keeps, per call, the reply array or the error's text; "tolvaneWithoutReply"
         sends through tolvane() a script that loads without calling back.
  public --request FILE: as "together", from a page that Chromium counts as public (a name of its own
         mapped to 127.0.0.1, its port marked public): keeps also the time each call took, the calls
         of the helpers' tolvaneAsking, the page's errors and the scripts it loaded; --grant gives
         this browser the loopback network permission for the page's origin, --quick-deadline
         shortens the helpers' deadline of the quick commands."""
import argparse
import base64
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import urllib.parse

CHROMIUM = "/usr/bin/chromium"
SERVICE = "https://127.0.0.1:16357/"

PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>JSONP page</title></head><body>
<script>
var results = {};
var slot = new URLSearchParams(location.search).get("slot");
function ask(callback, request) {
  var script = document.createElement("script");
  script.src = "%s?callback=" + callback + "&parameters=" +
               encodeURIComponent(btoa(JSON.stringify(request)));
  script.onerror = function () { results.error = "script of " + callback + " did not load"; window.done = true; };
  document.head.appendChild(script);
}
function onInitialize(reply) {
  results.initialize = reply;
  ask("onListing", {action: "listSignerCertificatesAsJSON", transactionUUID: "tx-page-list",
                    library: "softhsm2", slotId: slot});
}
function onListing(reply) { results.listing = reply; window.done = true; }
ask("onInitialize", {action: "initialize", transactionUUID: "tx-page-init"});
</script></body></html>
""" % SERVICE

# The callback a page would define in a script of its own; given through DevTools, which the
# page's policy does not govern.
CSP_PRELUDE = """
window.replies = [];
window.loadErrors = [];
window.legit = function (reply) { window.replies.push(reply); };
window.addEventListener("error", function (event) {
  window.loadErrors.push(event.target && event.target.src ? event.target.src : String(event.message));
}, true);
"""


def csp_page():
    initialize = base64.b64encode(json.dumps({"action": "initialize", "transactionUUID": "tx-csp"}).encode()).decode()
    scripts = "".join('<script src="%s?callback=%s&parameters=%s"></script>\n'
                      % (SERVICE, urllib.parse.quote(callback, safe=""), urllib.parse.quote(initialize, safe=""))
                      for callback in CSP_CALLBACKS)
    return ("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>CSP page</title></head><body>\n"
            "<script>window.inlineRan = true;</script>\n" + scripts + "</body></html>\n")


# The page's own callback first, then callbacks that an HTML injection could bring in.
CSP_CALLBACKS = ["legit", "window.injected=1;legit", "legit\nwindow.injected=2", "alert(document.domain);legit",
                 "legit</script><script>window.injected=3</script>"]
CSP_POLICY = "script-src https://127.0.0.1:16357"
CSP_STATE = """JSON.stringify({
  inlineRan: window.inlineRan === true,
  injected: window.injected === undefined ? null : window.injected,
  replies: window.replies,
  loadErrors: window.loadErrors
})"""


# The page around the README's example: it asks for the request served beside it and sends it.
MULTIPART_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Multipart page</title></head><body>
<!-- the example -->
<script>
var results = {};
fetch("/request.json").then(function (response) { return response.json(); }).then(function (request) {
  askTolvane(request, function (reply) { results.reply = reply; window.done = true; },
             function (error) { results.error = String(error); window.done = true; });
});
</script></body></html>
"""


# X-Requested-With and a header of the page's own are not sent across origins unless a preflight allows them.
PREFLIGHT_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Preflight page</title></head><body>
<script>
var results = {};
var request = {action: "initialize", transactionUUID: "tx-preflight"};
fetch("%s?callback=preflighted&parameters=" + encodeURIComponent(btoa(JSON.stringify(request))),
      {headers: {"X-Requested-With": "XMLHttpRequest", "X-Page-Id": "page-7"}})
  .then(function (response) { return response.text(); })
  .then(function (text) { results.text = text; window.done = true; },
        function (error) { results.error = String(error); window.done = true; });
</script></body></html>
""" % SERVICE


# A page around the README's helpers: it sends the calls served beside it all at once.
TOGETHER_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Requests together</title></head><body>
<!-- the example -->
<script>
var results = {};
function send(call) {
  if (call.helper === "tolvaneWithoutReply") {
    // The next script the helpers add loads and runs without calling back, as an answer of another
    // program on the port would.
    var append = document.head.appendChild;
    document.head.appendChild = function (node) {
      document.head.appendChild = append;
      node.src = "data:text/javascript,void 0";
      return append.call(document.head, node);
    };
    return tolvane(call.request);
  }
  if (call.helper === "tolvane") return tolvane(call.request);
  return new Promise(function (resolve, reject) { askTolvane(call.request, resolve, reject); });
}
fetch("/request.json").then(function (response) { return response.json(); }).then(function (calls) {
  return Promise.allSettled(calls.map(send));
}).then(function (settled) {
  results.replies = settled.map(function (each) {
    return each.status === "fulfilled" ? each.value : String(each.reason);
  });
  window.done = true;
}, function (error) { results.error = String(error); window.done = true; });
</script></body></html>
"""


# The README's helpers on a page of a public site: the calls go together, each one timed; the page
# waits a while after the last, so that an answer past its deadline still arrives.
PUBLIC_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Public page</title></head><body>
<script>
var results = {asking: [], pageErrors: []};
window.addEventListener("error", function (event) { results.pageErrors.push(String(event.message)); });
window.addEventListener("unhandledrejection", function (event) { results.pageErrors.push(String(event.reason)); });
</script>
<!-- the example -->
<script>
tolvaneAsking = function (asking) { results.asking.push(asking); };
function timed(call) {
  var started = performance.now();
  var sent = call.helper === "tolvane" ? tolvane(call.request)
           : new Promise(function (resolve, reject) { askTolvane(call.request, resolve, reject); });
  return sent.then(function (reply) { return {reply: reply, ms: performance.now() - started}; },
                   function (error) { return {error: String(error), ms: performance.now() - started}; });
}
fetch("/request.json").then(function (response) { return response.json(); }).then(function (calls) {
  var started = [];
  // In the order given: each call is queued before the next is made.
  calls.forEach(function (call) { started.push(timed(call)); });
  return Promise.all(started);
}).then(function (settled) {
  results.calls = settled;
  setTimeout(function () {
    results.scripts = performance.getEntriesByType("resource").map(function (entry) { return entry.name; })
      .filter(function (name) { return name.indexOf("callback=") >= 0; });
    window.done = true;
  }, 1500);
}, function (error) { results.error = String(error); window.done = true; });
</script></body></html>
"""

# The name the public page is served under: Chromium maps it to 127.0.0.1, counts the page's port as
# public, and lets the name's http origin count as secure, as an https site would be.
PUBLIC_HOST = "imza.test"


# The README's first block alone on a page, as a newcomer pastes it: what it logs is kept.
SNIPPET_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>First snippet</title></head><body>
<script>
var results = {};
console.log = function () { results.logged = Array.from(arguments); window.done = true; };
window.addEventListener("error", function (event) { results.error = String(event.message); window.done = true; });
</script>
<!-- the example -->
</body></html>
"""


def readme_first_block():
    """The README's first html block."""
    blocks = readme_html_blocks()
    if not blocks:
        raise RuntimeError("docs/page-author-reference.md has no html example")
    return blocks[0]


def readme_html_blocks():
    readme = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                               "page-author-reference.md"), encoding="utf-8").read()
    return re.findall(r"```html\n(.*?)```", readme, re.S)


def readme_worked_example():
    """The README's html block that lists certificates and signs, which holds its page helpers."""
    for block in readme_html_blocks():
        if "listSignerCertificatesAsJSON" in block and "signCAdES_BES" in block:
            return block
    raise RuntimeError("docs/page-author-reference.md has no html example that lists certificates and signs")


def readme_multipart_example():
    """The README's html block that sends a FormData, as written there, after the worked example
    whose helpers it uses (the README sends the reader there for them)."""
    for block in readme_html_blocks():
        if "FormData" in block:
            return readme_worked_example() + block
    raise RuntimeError("docs/page-author-reference.md has no html example with FormData")


class Browser:
    def __init__(self, home, profile, lang, log, extra_args=()):
        self.lang = lang
        commands_read, self.commands = os.pipe()
        self.replies, replies_write = os.pipe()
        env = dict(os.environ, HOME=home)
        args = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic",
                "--hide-scrollbars", "--user-data-dir=" + profile, "--lang=" + lang] + list(extra_args) + [
                "--remote-debugging-pipe", "about:blank"]
        env["LANGUAGE"] = lang
        self.process = subprocess.Popen(args, env=env, stdout=log, stderr=log,
                                        close_fds=False,
                                        preexec_fn=lambda: self.place_pipes(commands_read, replies_write))
        os.close(commands_read)
        os.close(replies_write)
        self.buffer = b""
        self.next_id = 0
        self.session = None
        self.dialogs = []
        self.dialog_id = 1 << 30

    @staticmethod
    def place_pipes(commands_read, replies_write):
        # Chromium reads commands on 3 and writes replies on 4; copies first, so neither clobbers the other.
        commands, replies = os.dup(commands_read), os.dup(replies_write)
        os.dup2(commands, 3)
        os.dup2(replies, 4)

    def close(self):
        try:
            self.send("Browser.close", session=False)
        except Exception:
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def read_message(self, deadline):
        while b"\0" not in self.buffer:
            if time.monotonic() > deadline:
                raise TimeoutError("no answer from chromium")
            chunk = os.read(self.replies, 1 << 20)
            if not chunk:
                raise EOFError("chromium ended")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def send(self, method, params=None, session=True, timeout=60):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.commands, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            reply = self.read_message(deadline)
            if reply.get("method") == "Page.javascriptDialogOpening":
                self.dialogs.append(reply.get("params", {}).get("message"))
                self.dismiss_dialog(reply.get("sessionId"))
                continue
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})

    def dismiss_dialog(self, session):
        # Answered at once under an id of its own range; its reply is passed over like an event.
        self.dialog_id += 1
        message = {"id": self.dialog_id, "method": "Page.handleJavaScriptDialog", "params": {"accept": True}}
        if session:
            message["sessionId"] = session
        os.write(self.commands, json.dumps(message).encode() + b"\0")

    def open(self):
        target = self.send("Target.createTarget", {"url": "about:blank"}, session=False)["targetId"]
        self.session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True},
                                 session=False)["sessionId"]
        # Headless Chromium reports its own language whatever --lang says: the page's view of it is set here.
        agent = self.send("Browser.getVersion", session=False)["userAgent"].replace("HeadlessChrome", "Chrome")
        self.send("Emulation.setUserAgentOverride", {"userAgent": agent, "acceptLanguage": self.lang})
        self.send("Page.enable")
        self.send("Runtime.enable")
        self.send("Emulation.setDeviceMetricsOverride",
                  {"width": 1440, "height": 1400, "deviceScaleFactor": 1, "mobile": False})

    def evaluate(self, expression):
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        return result.get("result", {}).get("value")

    def navigate(self, url):
        self.evaluate("window.leaving = true")
        self.send("Page.navigate", {"url": url})
        self.wait_for("!window.leaving && document.readyState === 'complete'")

    def wait_for(self, expression, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.evaluate(expression):
                return True
            time.sleep(0.1)
        return False

    def screenshot(self, path):
        data = self.send("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True})["data"]
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))


def serve_page(page=PAGE, request=b"{}", policy=None, charset="utf-8"):
    """Serves the page (UTF-8 bytes) and /request.json; the page's type names `charset`, none when None."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path == "/request.json":
                body, kind = request, "application/json; charset=utf-8"
            else:
                body, kind = page.encode(), "text/html" + ("; charset=" + charset if charset else "")
            self.send_response(200)
            self.send_header("Content-Type", kind)
            if policy:
                self.send_header("Content-Security-Policy", policy)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


STATE = """JSON.stringify({
  badge: document.querySelector('[data-i18n=badge]').textContent,
  title: document.querySelector('h1').textContent,
  statusValue: document.querySelector('[data-i18n=statusValue]').textContent,
  mode: document.querySelectorAll('.status-item .value')[2].textContent,
  trClass: document.getElementById('btn-tr').className,
  enClass: document.getElementById('btn-en').className,
  stored: localStorage.getItem('tolvane-status-lang'),
  htmlLang: document.documentElement.lang,
  trust: Array.from(document.querySelectorAll('.trust-item')).map(function (item) {
    var icon = item.querySelector('svg');
    return {text: item.textContent.trim(), iconWidth: icon ? icon.getBoundingClientRect().width : 0};
  }),
  language: navigator.language
})"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["jsonp", "csp", "status", "multipart", "preflight", "together", "snippet",
                                         "public"])
    parser.add_argument("--home", required=True)
    parser.add_argument("--out", required=True, help="folder for the profile, log and screenshots")
    parser.add_argument("--lang", default="tr")
    parser.add_argument("--slot", default="0")
    parser.add_argument("--request", help="the JSON request the multipart page sends, or the calls sent together")
    parser.add_argument("--grant", action="store_true", help="public: the loopback network permission granted")
    parser.add_argument("--quick-deadline", type=int, help="public: the helpers' deadline of the quick commands, ms")
    args = parser.parse_args()

    result = {}
    with open(os.path.join(args.out, "chromium-%s-%s.log" % (args.mode, args.lang)), "wb") as log:
        profile = os.path.join(args.out, "profile-%s-%s" % (args.mode, args.lang))
        shutil.rmtree(profile, ignore_errors=True)  # nothing stored from an earlier run
        extra_args, server = [], None
        if args.mode == "public":
            page = PUBLIC_PAGE.replace("<!-- the example -->", readme_multipart_example())
            if args.quick_deadline:
                page = re.sub(r"var TOLVANE_DEADLINE = \{quick: [0-9]+",
                              "var TOLVANE_DEADLINE = {quick: %d" % args.quick_deadline, page, count=1)
            with open(args.request, "rb") as request:
                server = serve_page(page, request.read())
            origin = "http://%s:%d" % (PUBLIC_HOST, server.server_address[1])
            extra_args = ["--ip-address-space-overrides=127.0.0.1:%d=public" % server.server_address[1],
                          "--host-resolver-rules=MAP %s 127.0.0.1" % PUBLIC_HOST,
                          "--unsafely-treat-insecure-origin-as-secure=" + origin]
        browser = Browser(args.home, profile, args.lang, log, extra_args)
        try:
            browser.open()
            if args.mode == "public":
                if args.grant:
                    # This browser and this origin only; the grant refuses every other permission.
                    browser.send("Browser.grantPermissions", {"permissions": ["loopbackNetwork"], "origin": origin},
                                 session=False)
                browser.navigate(origin + "/page.html")
                result["finished"] = browser.wait_for("window.done === true", 240)
                result["page"] = json.loads(browser.evaluate("JSON.stringify(results)"))
                result["secure"] = browser.evaluate("window.isSecureContext")
                server.shutdown()
            elif args.mode == "jsonp":

                server = serve_page()
                browser.navigate("http://127.0.0.1:%d/page.html?slot=%s" % (server.server_address[1], args.slot))
                result["finished"] = browser.wait_for("window.done === true")
                result["page"] = json.loads(browser.evaluate("JSON.stringify(results)"))
                server.shutdown()
            elif args.mode in ("multipart", "together"):
                page = MULTIPART_PAGE if args.mode == "multipart" else TOGETHER_PAGE
                with open(args.request, "rb") as request:
                    server = serve_page(page.replace("<!-- the example -->", readme_multipart_example()),
                                        request.read())
                browser.navigate("http://127.0.0.1:%d/page.html" % server.server_address[1])
                result["finished"] = browser.wait_for("window.done === true", 120)
                result["page"] = json.loads(browser.evaluate("JSON.stringify(results)"))
                server.shutdown()
            elif args.mode == "snippet":
                server = serve_page(SNIPPET_PAGE.replace("<!-- the example -->", readme_first_block()))
                browser.navigate("http://127.0.0.1:%d/page.html" % server.server_address[1])
                result["finished"] = browser.wait_for("window.done === true")
                result["page"] = json.loads(browser.evaluate("JSON.stringify(results)"))
                server.shutdown()
            elif args.mode == "preflight":
                server = serve_page(PREFLIGHT_PAGE)
                browser.navigate("http://127.0.0.1:%d/page.html" % server.server_address[1])
                result["finished"] = browser.wait_for("window.done === true")
                result["page"] = json.loads(browser.evaluate("JSON.stringify(results)"))
                server.shutdown()
            elif args.mode == "csp":
                server = serve_page(csp_page(), policy=CSP_POLICY)
                browser.send("Page.addScriptToEvaluateOnNewDocument", {"source": CSP_PRELUDE})
                browser.navigate("http://127.0.0.1:%d/csp.html" % server.server_address[1])
                result["page"] = json.loads(browser.evaluate(CSP_STATE))
                result["dialogs"] = browser.dialogs
                server.shutdown()
            else:
                browser.navigate(SERVICE)
                result["before"] = json.loads(browser.evaluate(STATE))
                shot = os.path.join(args.out, "status-page-%s.png" % args.lang)
                browser.screenshot(shot)
                browser.evaluate("document.getElementById('btn-en').click()")
                result["afterEn"] = json.loads(browser.evaluate(STATE))
                browser.screenshot(os.path.join(args.out, "status-page-%s-after-en.png" % args.lang))
                browser.navigate(SERVICE + "?")
                result["reloaded"] = json.loads(browser.evaluate(STATE))
                browser.evaluate("document.getElementById('btn-tr').click()")
                result["afterTr"] = json.loads(browser.evaluate(STATE))
        except Exception as error:  # reported to the test, which fails on it
            result["error"] = "%s: %s" % (type(error).__name__, error)
        finally:
            browser.close()
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
