"""Serves the files of the state folder's "files" folder over HTTPS on loopback (the shared
fixture's server), e.g. a fake FVX archive at /fvx.zip."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tests", "support"))
import https_fixture  # noqa: E402


class Handler(https_fixture.FakeHandler):
    def do_GET(self):
        self.record(b"")
        name = os.path.basename(self.route())
        path = os.path.join(self.state, "files", name)
        if not name or not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            return
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/zip")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)


if __name__ == "__main__":
    https_fixture.serve(Handler, "fake FVX downloads")
