#!/usr/bin/env python3
# A loopback file server for the HTTP source tests: prints "port pid", logs every request's
# headers, and answers 401 for paths with "secret" unless the request carries "XKD-Token: ok".
import http.server
import os
import sys

root, log = sys.argv[1], sys.argv[2]


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **kw):
        super().__init__(*a, directory=root, **kw)

    def do_GET(self):
        with open(log, "a") as f:
            f.write(self.path + "\n" + str(self.headers) + "\n")
        if "secret" in self.path and self.headers.get("XKD-Token") != "ok":
            self.send_error(401)
            return
        super().do_GET()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], os.getpid(), flush=True)
server.serve_forever()
