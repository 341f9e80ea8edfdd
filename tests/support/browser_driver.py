# tests/support/browser_driver.py: one real browser started once, sent through the
# proxy, visiting page after page and saving what each ended up showing.
#
#   python3 browser_driver.py chromium|firefox PROXY_PORT PROFILE OUT URL...
#
# PROFILE is a folder of the caller's: Chromium runs with HOME=PROFILE (its NSS
# database is PROFILE/.pki/nssdb) and its data in PROFILE/chromium; Firefox uses
# PROFILE as its profile (its NSS database is there too). For the N-th URL (from
# 1) the document as the page shows it is written to OUT.N, once the page has
# loaded and, when it holds <pre id="result">, that text no longer reads
# "running"; a navigation the browser refused leaves its reason there instead.
# Chromium is driven over --remote-debugging-pipe, Firefox over Marionette on
# loopback. Every wait is bounded; the browser is ended by its PID at the end.
import json
import os
import select
import signal
import socket
import subprocess
import sys
import time

PAGE_SECONDS = 20    # from a navigation to the page's findings
START_SECONDS = 30   # from the start to a browser that takes commands

# True once the new page is in place and done: the old document carried the
# marker, so a document without it is the new one.
READY = ("(function () { if (window.__driver_old) return 'old';"
         " var uri = String(document.documentURI);"
         " if (uri.startsWith('about:') && uri != 'about:blank') return uri;"
         " if (document.readyState != 'complete') return 'loading';"
         " var r = document.getElementById('result');"
         " return r && r.textContent == 'running' ? 'running' : 'done'; })()")
MARK = "(window.__driver_old = true)"
DOCUMENT = "document.documentElement ? document.documentElement.outerHTML : ''"


class Chromium:
    def __init__(self, proxy_port, profile):
        commands_read, self.commands = os.pipe()
        self.replies, replies_written = os.pipe()
        argv = ["chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--remote-debugging-pipe",
                "--user-data-dir=" + os.path.join(profile, "chromium"),
                "--proxy-server=http://127.0.0.1:%d" % proxy_port,
                # Without this, loopback hosts bypass every proxy.
                "--proxy-bypass-list=<-loopback>"]
        if os.geteuid() == 0:  # as root Chromium refuses to start its sandbox
            argv.append("--no-sandbox")
        argv.append("about:blank")

        def pipes_as_3_and_4():
            os.dup2(commands_read, 3)
            os.dup2(replies_written, 4)

        environment = dict(os.environ, HOME=profile)
        self.process = subprocess.Popen(
            [os.environ.get("CHROMIUM") or "chromium"] + argv[1:], env=environment,
            pass_fds=(3, 4), preexec_fn=pipes_as_3_and_4, stdin=subprocess.DEVNULL,
            stdout=sys.stderr, stderr=sys.stderr)
        os.close(commands_read)
        os.close(replies_written)
        self.buffer = b""
        self.last_id = 0
        self.session = None
        deadline = time.monotonic() + START_SECONDS
        target = self.call("Target.createTarget", {"url": "about:blank"}, deadline)
        attached = self.call("Target.attachToTarget",
                             {"targetId": target["result"]["targetId"], "flatten": True},
                             deadline)
        self.session = attached["result"]["sessionId"]

    def read(self, deadline):
        while b"\0" not in self.buffer:
            wait_readable(self.replies, deadline)
            data = os.read(self.replies, 65536)
            if not data:
                raise EOFError("Chromium closed its pipe")
            self.buffer += data
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params, deadline):
        self.last_id += 1
        message = {"id": self.last_id, "method": method, "params": params}
        if self.session:
            message["sessionId"] = self.session
        os.write(self.commands, json.dumps(message).encode() + b"\0")
        while True:
            reply = self.read(deadline)
            if reply.get("id") == self.last_id:
                return reply

    def evaluate(self, expression, deadline):
        reply = self.call("Runtime.evaluate", {"expression": expression}, deadline)
        return reply.get("result", {}).get("result", {}).get("value")

    def navigate(self, url, deadline):
        reply = self.call("Page.navigate", {"url": url}, deadline)
        return reply.get("result", {}).get("errorText") or reply.get("error", {}).get("message")

    def quit(self):
        try:
            self.call("Browser.close", {}, time.monotonic() + 5)
        except Exception:
            pass


class Firefox:
    def __init__(self, proxy_port, profile):
        prefs = {
            "network.proxy.type": 1, "network.proxy.http": "127.0.0.1",
            "network.proxy.http_port": proxy_port, "network.proxy.ssl": "127.0.0.1",
            "network.proxy.ssl_port": proxy_port, "network.proxy.no_proxies_on": "",
            "network.proxy.allow_hijacking_localhost": True, "app.update.enabled": False,
            "datareporting.policy.dataSubmissionEnabled": False,
            "network.captive-portal-service.enabled": False,
            "network.connectivity-service.enabled": False,
            # Marionette on a port of its own choosing, written to the profile.
            "marionette.port": 0,
        }
        with open(os.path.join(profile, "user.js"), "w") as f:
            for name, value in prefs.items():
                f.write("user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value)))
        port_file = os.path.join(profile, "MarionetteActivePort")
        if os.path.exists(port_file):
            os.unlink(port_file)
        self.process = subprocess.Popen(
            ["firefox-esr", "--headless", "--no-remote", "--profile", profile, "--marionette"],
            stdin=subprocess.DEVNULL, stdout=sys.stderr, stderr=sys.stderr)
        deadline = time.monotonic() + START_SECONDS
        port = None
        while port is None:
            try:
                with open(port_file) as f:
                    port = int(f.read())
            except (OSError, ValueError):
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise TimeoutError("Firefox did not open Marionette")
                time.sleep(0.05)
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=START_SECONDS)
        self.buffer = b""
        self.last_id = 0
        self.read(deadline)  # the greeting
        self.call("WebDriver:NewSession", {"capabilities": {"alwaysMatch": {
            "acceptInsecureCerts": False}}}, deadline)
        self.call("WebDriver:SetTimeouts", {"pageLoad": PAGE_SECONDS * 1000,
                                            "script": PAGE_SECONDS * 1000}, deadline)

    def read(self, deadline):
        while True:
            if b":" in self.buffer:
                length, rest = self.buffer.split(b":", 1)
                if len(rest) >= int(length):
                    self.buffer = rest[int(length):]
                    return json.loads(rest[:int(length)])
            wait_readable(self.socket.fileno(), deadline)
            data = self.socket.recv(65536)
            if not data:
                raise EOFError("Firefox closed Marionette")
            self.buffer += data

    def call(self, name, params, deadline):
        self.last_id += 1
        data = json.dumps([0, self.last_id, name, params]).encode()
        self.socket.sendall(str(len(data)).encode() + b":" + data)
        while True:
            reply = self.read(deadline)
            if reply[0] == 1 and reply[1] == self.last_id:
                return reply

    def evaluate(self, expression, deadline):
        reply = self.call("WebDriver:ExecuteScript",
                          {"script": "return " + expression + ";", "args": []}, deadline)
        return (reply[3] or {}).get("value") if reply[2] is None else None

    def navigate(self, url, deadline):
        reply = self.call("WebDriver:Navigate", {"url": url}, deadline)
        return reply[2]["message"] if reply[2] else None

    def quit(self):
        try:
            self.call("Marionette:Quit", {}, time.monotonic() + 5)
        except Exception:
            pass


def wait_readable(fd, deadline):
    left = deadline - time.monotonic()
    if left <= 0 or not select.select([fd], [], [], left)[0]:
        raise TimeoutError("the browser did not answer in time")


def visit(browser, url, out):
    deadline = time.monotonic() + PAGE_SECONDS
    browser.evaluate(MARK, deadline)
    refused = browser.navigate(url, deadline)
    # A refused navigation leaves the browser's own error page, which may take
    # no script: its reason is what the page shows.
    state = "refused" if refused else None
    while not refused:
        try:
            state = browser.evaluate(READY, deadline)
        except TimeoutError:
            break
        except Exception:
            state = None  # the document is being replaced
        if state == "done" or time.monotonic() > deadline:
            break
        if state and state.startswith("about:"):
            refused = "the browser shows its own page " + state
            break
        time.sleep(0.05)
    try:
        document = browser.evaluate(DOCUMENT, time.monotonic() + 5) or ""
    except Exception as problem:
        document = "(no document: %s)" % problem
    with open(out, "w") as f:
        if refused:
            f.write("(navigation refused: %s)\n" % refused)
        elif state != "done":
            f.write("(page not done: %s)\n" % state)
        f.write(document)
    print("visited %s: %s" % (url, refused or state), flush=True)


def main():
    kind, proxy_port, profile, out = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    browser = (Chromium if kind == "chromium" else Firefox)(proxy_port, profile)
    try:
        for number, url in enumerate(sys.argv[5:], 1):
            visit(browser, url, "%s.%d" % (out, number))
    finally:
        browser.quit()
        try:
            browser.process.wait(10)
        except subprocess.TimeoutExpired:
            browser.process.send_signal(signal.SIGKILL)
            browser.process.wait(10)


if __name__ == "__main__":
    main()
