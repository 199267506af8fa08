#!/usr/bin/python3
"""A stand-in web application for trying the local signing service by hand, on 127.0.0.1 only.

GET serves the files of the current folder (the documents a signing request names); POST
stores its body as uploads/<name>, the name being the fileGuid query value that the service
appends to the post URL ("/upload?fileGuid=hello?dummy" stores uploads/hello.p7s), and
answers 200.

    python3 tools/try/webapp.py [port]      (default 8000)
"""
import http.server
import os
import re
import sys
import urllib.parse


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        query = urllib.parse.urlsplit(self.path).query
        guid = urllib.parse.parse_qs(query).get("fileGuid", ["upload"])[0]
        # The service sends "<name>?dummy" unescaped; keep a plain file name of it.
        name = re.sub(r"[^A-Za-z0-9._-]", "_", guid.split("?")[0]) or "upload"
        os.makedirs("uploads", exist_ok=True)
        path = os.path.join("uploads", name + ".p7s")
        with open(path, "wb") as f:
            f.write(body)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
        print(f"stored {len(body)} bytes in {path}", file=sys.stderr)


if __name__ == "__main__":
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 8000
    http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
