"""HTTPS test servers on loopback: a certificate made with openssl at start, a state folder
with queued scripted replies and recorded requests, and a --background mode printing export
lines for a shell. Fakes subclass FakeHandler and call serve()."""

import argparse
import base64
import http.server
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse


def make_certificate(folder):
    """A self-signed certificate for 127.0.0.1 and localhost; returns (certificate, key) paths."""
    cert = os.path.join(folder, "cert.pem")
    key = os.path.join(folder, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


class FakeHandler(http.server.BaseHTTPRequestHandler):
    """Request handler with the state folder's scripts and records."""

    protocol_version = "HTTP/1.1"
    state = None  # set by serve()
    lock = threading.Lock()

    def log_message(self, fmt, *args):  # quiet
        pass

    # --- what arrived ---
    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def record(self, body, **extra):
        entry = {"method": self.command, "path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()},
                 "body_size": len(body)}
        try:
            entry["body"] = json.loads(body.decode("utf-8")) if body else None
        except ValueError:
            entry["body_text"] = body.decode("utf-8", "replace")
        entry.update(extra)
        with FakeHandler.lock:
            folder = os.path.join(self.state, "requests")
            n = len(os.listdir(folder)) + 1
            tmp = os.path.join(folder, ".%04d.tmp" % n)
            with open(tmp, "w") as f:
                json.dump(entry, f)
            os.rename(tmp, os.path.join(folder, "%04d.json" % n))
        return entry

    # --- scripted replies ---
    def next_script(self, route):
        """The oldest queued script for the route (queue/<route>-*.json), taken off the queue."""
        with FakeHandler.lock:
            folder = os.path.join(self.state, "queue")
            names = sorted(n for n in os.listdir(folder) if n.startswith(route + "-") and n.endswith(".json"))
            if not names:
                return None
            path = os.path.join(folder, names[0])
            with open(path) as f:
                script = json.load(f)
            os.remove(path)
            return script

    def send_script(self, script):
        """status, headers, parts (text, {"sleep": seconds}, or {"repeat": text, "times": n} for
        long bodies), length (a declared Content-Length; a shorter body cuts the transfer),
        content_type."""
        parts = script.get("parts", [])
        if "body" in script:
            parts = [script["body"] if isinstance(script["body"], str) else json.dumps(script["body"])]
        self.send_response(script.get("status", 200))
        self.send_header("Content-Type", script.get("content_type", "text/event-stream"))
        for k, v in script.get("headers", {}).items():
            self.send_header(k, v)
        if "length" in script:
            self.send_header("Content-Length", str(script["length"]))
        elif "body" in script:
            self.send_header("Content-Length", str(len(parts[0].encode("utf-8"))))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        for part in parts:
            if isinstance(part, dict) and "repeat" in part:
                pieces = [part["repeat"].encode("utf-8")] * part.get("times", 1)
            elif isinstance(part, dict):
                time.sleep(part.get("sleep", 0))
                continue
            else:
                pieces = [part.encode("utf-8")]
            try:
                for piece in pieces:
                    self.wfile.write(piece)
                self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                return

    def send_json(self, status, value):
        self.send_script({"status": status, "content_type": "application/json", "body": value})

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def query(self):
        return dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query, keep_blank_values=True))

    def route(self):
        return urllib.parse.urlsplit(self.path).path


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def serve(handler, description):
    """Parses the command line, starts the server and prints the export lines:
    FAKE_BASE, CURL_CA_BUNDLE, FAKE_STATE and FAKE_PID. Without --background it serves until its
    standard input closes (so a test's fake ends with the test)."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--background", action="store_true", help="detach and print export lines")
    parser.add_argument("--state", help="state folder (default: a new temporary one)")
    args = parser.parse_args()

    state = args.state or tempfile.mkdtemp(prefix="fake-https-")
    for sub in ("queue", "requests"):
        os.makedirs(os.path.join(state, sub), exist_ok=True)
    cert, key = make_certificate(state)

    if args.background:
        read_end, write_end = os.pipe()
        if os.fork() > 0:
            os.close(write_end)
            with os.fdopen(read_end) as r:
                sys.stdout.write(r.read())
            return
        os.close(read_end)
        os.setsid()
        out = os.fdopen(write_end, "w")
    else:
        out = sys.stdout

    handler.state = state
    server = _Server(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]
    out.write("export FAKE_BASE=https://127.0.0.1:%d\n" % port)
    out.write("export CURL_CA_BUNDLE=%s\n" % cert)
    out.write("export FAKE_STATE=%s\n" % state)
    out.write("export FAKE_PID=%d\n" % os.getpid())
    out.flush()
    if args.background:
        out.close()
        devnull = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(devnull, fd)
    else:
        def watch_stdin():
            while sys.stdin.buffer.read(1024):
                pass
            os._exit(0)
        threading.Thread(target=watch_stdin, daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        server.serve_forever()
    finally:
        if not args.state:
            shutil.rmtree(state, ignore_errors=True)


def data_url_sizes(content):
    """Byte sizes of the base64 data-URL images in a chat message's content parts."""
    sizes = []
    if isinstance(content, list):
        for part in content:
            if isinstance(part, dict) and part.get("type") == "image_url":
                url = part.get("image_url", {}).get("url", "")
                if url.startswith("data:") and "," in url:
                    sizes.append(len(base64.b64decode(url.split(",", 1)[1])))
    return sizes


def start_fake(script, state):
    """Starts a fake script serving in the foreground with its state in `state`; returns the
    process (its standard input open: closing it ends the fake) and its export values."""
    server = subprocess.Popen([sys.executable, script, "--state", state],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    exports = {}
    while "FAKE_PID" not in exports:
        line = server.stdout.readline()
        if not line:
            sys.exit("the fake didn't start")
        name, value = line.strip().removeprefix("export ").split("=", 1)
        exports[name] = value
    return server, exports
