"""An HTTPS file server on loopback for the download tests: serves the files of <state>/files and
records every request (the shared fixture's requests folder)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import https_fixture  # noqa: E402


class Files(https_fixture.FakeHandler):
    def do_GET(self):
        self.record(b"")
        path = os.path.normpath(self.route()).lstrip("/")
        full = os.path.join(self.state, "files", path)
        if path.startswith("..") or not os.path.isfile(full):
            self.send_script({"status": 404, "content_type": "text/plain", "body": "not here"})
            return
        with open(full, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        self.wfile.write(body)


if __name__ == "__main__":
    https_fixture.serve(Files, "files for the download tests")
