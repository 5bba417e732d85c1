"""Serve a folder on 127.0.0.1 only, on a free port (the system picks it).

    python3 web/serve.py DIR PORTFILE

Writes the port to PORTFILE once it listens (written whole, then renamed,
so that a reader never sees half of it), then serves until killed.  Files
only: no listing of folders, nothing from outside DIR."""
import functools
import http.server
import os
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map, ".js": "text/javascript",
                      ".f32": "application/octet-stream", ".pd": "text/plain"}

    def list_directory(self, path):
        self.send_error(404)

    def log_message(self, *args):
        pass


def main():
    root, portfile = sys.argv[1], sys.argv[2]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=root))
    with open(portfile + ".part", "w") as f:
        f.write(f"{server.server_address[1]}\n")
    os.replace(portfile + ".part", portfile)
    server.serve_forever()


main()
