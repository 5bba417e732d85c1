"""Serve a folder on 127.0.0.1 only, on a free port (the system picks it).

    python3 web/serve.py DIR PORTFILE [RESULTS]

Writes the port to PORTFILE once it listens (written whole, then renamed,
so that a reader never sees half of it), then serves until killed.  Files
only: no listing of folders, nothing from outside DIR.

With RESULTS (a folder), a page can also POST to result/NAME (NAME letters,
digits, '-' and '_'): the body goes to RESULTS/NAME, written whole, then
renamed.  And a second port, on PORTFILE's second line, is a dead proxy
for the browsers under test: it takes each connection and closes it at
once, so that whatever a browser tries to reach elsewhere fails at once,
on this machine."""
import functools
import http.server
import os
import re
import socket
import sys
import threading


class Handler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map, ".js": "text/javascript",
                      ".f32": "application/octet-stream", ".pd": "text/plain"}
    results = None

    def list_directory(self, path):
        self.send_error(404)

    def do_POST(self):
        m = re.fullmatch(r"/result/([A-Za-z0-9_-]+)", self.path)
        if not self.results or not m:
            self.send_error(404)
            return
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        path = os.path.join(self.results, m.group(1))
        with open(path + ".part", "wb") as f:
            f.write(body)
        os.replace(path + ".part", path)
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


def dead_proxy():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(64)

    def refuse():
        while True:
            conn, _ = s.accept()
            conn.close()

    threading.Thread(target=refuse, daemon=True).start()
    return s.getsockname()[1]


def main():
    root, portfile = sys.argv[1], sys.argv[2]
    Handler.results = sys.argv[3] if len(sys.argv) > 3 else None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=root))
    ports = [server.server_address[1]] + ([dead_proxy()] if Handler.results else [])
    with open(portfile + ".part", "w") as f:
        f.write("".join(f"{p}\n" for p in ports))
    os.replace(portfile + ".part", portfile)
    server.serve_forever()


main()
