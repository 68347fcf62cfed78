#!/usr/bin/env python3
"""A fake OpenRouter over HTTPS on loopback for the Guide's tests and for trying the guide tool.

Routes: POST /api/v1/chat/completions (streams an answer naming the pictures it got and their
sizes), GET /auth (redirects straight to the callback with a code), POST /api/v1/auth/keys
(checks the PKCE verifier and issues a key), GET /api/v1/key (key information).
Replies can be scripted by dropping JSON files into <state>/queue: chat-*.json, auth-*.json,
keys-*.json, key-*.json (see FakeHandler.send_script); every request is recorded in
<state>/requests. Run with --background for export lines: eval "$(fake_openrouter.py --background)"."""

import hashlib
import base64
import json
import os
import secrets
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "support"))
from https_fixture import FakeHandler, data_url_sizes, serve  # noqa: E402

CODES = {}  # sign-in code -> challenge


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
