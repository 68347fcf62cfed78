#!/usr/bin/env python3
"""A fake OpenRouter over HTTPS on loopback for the Guide's tests and for trying the guide tool.

Routes: POST /api/v1/chat/completions (streams an answer naming the pictures it got and their
sizes), GET /auth (redirects straight to the callback with a code), POST /api/v1/auth/keys
(checks the PKCE verifier and issues a key), GET /api/v1/key (key information); and a MediaWiki
API, GET /w/api.php (page pictures by title or search, see WIKI) with its pictures under
/images/WxH.png (a PNG of that size), /images/huge.png (a small file declaring 100000 x 100000
pixels) and /images/bad.png (not a picture).
Replies can be scripted by dropping JSON files into <state>/queue: chat-*.json, auth-*.json,
keys-*.json, key-*.json, wiki-*.json (see FakeHandler.send_script); every request is recorded in
<state>/requests. Run with --background for export lines: eval "$(fake_openrouter.py --background)"."""

import hashlib
import base64
import json
import os
import secrets
import sys
import struct
import urllib.parse
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "support"))
from https_fixture import FakeHandler, data_url_sizes, serve  # noqa: E402

CODES = {}  # sign-in code -> challenge

# The fake wiki: exact titles, and search results (index = position in the results). Thumbnail
# addresses starting with "/" are on this server.
WIKI = {
    "titles": {
        "Route 210": {"thumb": "/images/96x96.png", "page": "/wiki/Route_210"},
        "Big Map": {"thumb": "/images/3200x1000.png", "page": "/wiki/Big_Map"},
        "Huge": {"thumb": "/images/huge.png", "page": "/wiki/Huge"},
        "Broken": {"thumb": "/images/bad.png", "page": "/wiki/Broken"},
        "No Page": {"thumb": "/images/missing.png", "page": ""},
    },
    "search": {
        "Pikachu": [
            {"index": 3, "title": "Pikachu (anime)", "thumb": "/images/40x30.png", "page": "/wiki/Pikachu_(anime)"},
            {"index": 1, "title": "Pikachu (item)", "page": "/wiki/Pikachu_(item)"},
            {"index": 2, "title": "Pikachu (plain)", "thumb": "http://127.0.0.1/images/1x1.png", "page": "/wiki/x"},
        ],
    },
}


def png(width, height, declared=None):
    """A grey PNG; `declared` overrides the size written in its header."""
    def block(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    w, h = declared or (width, height)
    rows = b"".join(b"\x00" + bytes([200, 100, 50, 255]) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + block(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            block(b"IDAT", zlib.compress(rows)) + block(b"IEND", b""))


def chunk(value):
    return "data: " + json.dumps(value) + "\n\n"


class OpenRouter(FakeHandler):
    def do_GET(self):
        route = self.route()
        if route == "/auth":
            q = self.query()
            self.record(b"", query=q)
            script = self.next_script("auth") or {}
            callback = q.get("callback_url", "")
            if script.get("decline"):
                self.redirect(callback + "?error=access_denied")
                return
            code = script.get("code") or secrets.token_urlsafe(12)
            CODES[code] = q.get("code_challenge", "")
            self.redirect(callback + "?" + urllib.parse.urlencode({"code": code}))
        elif route == "/w/api.php":
            self.record(b"", query=self.query())
            script = self.next_script("wiki")
            if script:
                self.send_script(script)
                return
            self.send_json(200, self.wiki_reply(self.query()))
        elif route.startswith("/images/"):
            self.record(b"")
            name = route[len("/images/"):]
            if name == "huge.png":
                body = png(4, 4, declared=(100000, 100000))
            elif name == "bad.png":
                body = b"this is not a picture"
            else:
                try:
                    w, h = (int(v) for v in name.removesuffix(".png").split("x"))
                    body = png(w, h)
                except ValueError:
                    self.send_json(404, {"error": "no such picture"})
                    return
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            self.wfile.write(body)
        elif route == "/api/v1/key":
            self.record(b"")
            script = self.next_script("key")
            if script:
                self.send_script(script)
            elif self.headers.get("Authorization", "").startswith("Bearer rejected"):
                self.send_json(401, {"error": {"code": 401, "message": "No auth credentials found"}})
            else:
                self.send_json(200, {"data": {"label": "fake", "usage": 1.5, "limit": 10, "is_free_tier": False}})
        else:
            self.record(b"")
            self.send_json(404, {"error": {"code": 404, "message": "Not found"}})

    def wiki_reply(self, q):
        base = "https://" + self.headers.get("Host", "127.0.0.1")

        def page(entry, index=None):
            out = {"title": entry.get("title", ""), "fullurl": base + entry["page"] if entry.get("page") else None}
            if out["fullurl"] is None:
                del out["fullurl"]
            if "thumb" in entry:
                thumb = entry["thumb"]
                out["thumbnail"] = {"source": base + thumb if thumb.startswith("/") else thumb, "width": 1}
            if index is not None:
                out["index"] = index
            return out

        if q.get("generator") == "search":
            found = WIKI["search"].get(q.get("gsrsearch", ""))
            if not found:
                return {"batchcomplete": True}
            return {"batchcomplete": True, "query": {"pages": [page(e, e["index"]) for e in found]}}
        title = q.get("titles", "")
        entry = WIKI["titles"].get(title)
        if not entry:
            return {"batchcomplete": True, "query": {"pages": [{"title": title, "missing": True}]}}
        return {"batchcomplete": True, "query": {"pages": [page(dict(entry, title=title))]}}

    def do_POST(self):
        route = self.route()
        body = self.read_body()
        entry = self.record(body)
        if route == "/api/v1/auth/keys":
            script = self.next_script("keys")
            if script:
                self.send_script(script)
                return
            request = entry.get("body") or {}
            code = request.get("code", "")
            verifier = request.get("code_verifier", "")
            digest = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
            if code in CODES and CODES.pop(code) == digest:
                self.send_json(200, {"key": "sk-or-v1-fake-" + secrets.token_hex(16), "user_id": "user_fake"})
            else:
                self.send_json(403, {"error": {"code": 403, "message": "Invalid code or verifier"}})
        elif route == "/api/v1/chat/completions":
            script = self.next_script("chat")
            if script:
                self.send_script(script)
                return
            request = entry.get("body") or {}
            sizes = []
            for message in request.get("messages", []):
                if message.get("role") == "user":
                    sizes = data_url_sizes(message.get("content"))
            if sizes:
                told = "You sent %d picture%s of %s bytes." % (
                    len(sizes), "" if len(sizes) == 1 else "s", ", ".join(str(s) for s in sizes))
            else:
                told = "You sent no pictures."
            half = len(told) // 2
            base = {"id": "gen-fake", "model": request.get("model", ""), "provider": "FakeProvider"}
            parts = [": OPENROUTER PROCESSING\n\n",
                     chunk(dict(base, choices=[{"delta": {"role": "assistant", "content": told[:half]}}])),
                     chunk(dict(base, choices=[{"delta": {"content": told[half:]}}])),
                     chunk(dict(base, choices=[{"delta": {}, "finish_reason": "stop"}],
                                usage={"prompt_tokens": 10, "completion_tokens": 5, "cost": 0.0001})),
                     "data: [DONE]\n\n"]
            self.send_script({"status": 200, "parts": parts})
        else:
            self.send_json(404, {"error": {"code": 404, "message": "Not found"}})


if __name__ == "__main__":
    serve(OpenRouter, "A fake OpenRouter over HTTPS on loopback.")
