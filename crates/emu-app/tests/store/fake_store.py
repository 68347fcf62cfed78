"""A fake of the store's services on loopback https: it serves the files of a folder (".json"
files with "{{BASE}}" replaced by its own address), Homebrew Hub search pages cut from
"hh-entries.json" by "results" and "page", scripted replies per path, and a request log."""

import json
import math
import os
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..",
                                "tests", "support"))
import https_fixture  # noqa: E402


class StoreHandler(https_fixture.FakeHandler):
    def base(self):
        return "https://127.0.0.1:%d" % self.server.server_address[1]

    def served(self):
        return os.path.join(self.state, "files")

    def do_GET(self):
        self.record(b"")
        path = self.route()
        # Scripted replies: queue/<path with "/" as "_">-NNNN.json.
        script = self.next_script(path.strip("/").replace("/", "_"))
        if script is not None:
            if "body" in script and isinstance(script["body"], str):
                script["body"] = script["body"].replace("{{BASE}}", self.base())
            script.setdefault("content_type", "application/json")
            self.send_script(script)
            return
        if path == "/api/search":
            self.search()
            return
        file = os.path.normpath(os.path.join(self.served(), urllib.parse.unquote(path).lstrip("/")))
        if not file.startswith(self.served() + os.sep) or not os.path.isfile(file):
            self.send_script({"status": 404, "content_type": "text/plain", "body": "not found"})
            return
        with open(file, "rb") as f:
            data = f.read()
        if file.endswith(".json"):
            data = data.replace(b"{{BASE}}", self.base().encode())
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        self.wfile.write(data)

    def search(self):
        q = self.query()
        results = int(q.get("results", "500"))
        page = int(q.get("page", "1"))
        try:
            with open(os.path.join(self.served(), "hh-entries.json")) as f:
                entries = json.load(f)
        except OSError:
            entries = []
        cut = entries[(page - 1) * results: page * results]
        answer = {"results": len(entries), "page_total": max(1, math.ceil(len(entries) / max(results, 1))),
                  "page_current": page, "entries": cut}
        self.send_json(200, answer)


if __name__ == "__main__":
    https_fixture.serve(StoreHandler, "Fake Homebrew Hub and Universal-DB")
