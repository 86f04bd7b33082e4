#!/usr/bin/env python3
"""A time-stamping authority for tests: answers RFC 3161 requests posted over HTTP with `openssl ts
-reply`, on 127.0.0.1 and a free port that it writes into PORT_FILE once it listens.

Usage: rfc3161_responder.py TS_CONFIG PORT_FILE
The configuration names the authority's certificate and key (openssl ts, section [tsa]). Runs until
it is terminated."""
import http.server
import os
import subprocess
import sys
import tempfile

CONFIG = os.path.abspath(sys.argv[1])
PORT_FILE = sys.argv[2]


class Responder(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        query = self.rfile.read(length)
        with tempfile.TemporaryDirectory() as work:
            query_file = os.path.join(work, "request.tsq")
            reply_file = os.path.join(work, "reply.tsr")
            with open(query_file, "wb") as f:
                f.write(query)
            done = subprocess.run(
                ["openssl", "ts", "-reply", "-config", CONFIG, "-queryfile", query_file, "-out", reply_file],
                cwd=os.path.dirname(CONFIG), capture_output=True)
            if done.returncode != 0:
                self.send_error(500, done.stderr.decode(errors="replace")[:200])
                return
            with open(reply_file, "rb") as f:
                reply = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Responder)
with open(PORT_FILE + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.replace(PORT_FILE + ".tmp", PORT_FILE)
server.serve_forever()
