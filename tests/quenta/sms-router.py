"""A stand-in for the cellular router's two CGI endpoints.

    sms-router.py STATE_DIR [--port 8088] [--user admin --password TEXT]

GET /cgi-bin/sms_list?username=..&password=..   the messages of
    STATE_DIR/messages.json ([{"index", "sender", "text"}, ...]) in the
    router's list form; STATE_DIR/list.txt, when present, is sent as is
    instead.
GET /cgi-bin/sms_delete?username=..&password=..&number=N   removes message N.
Wrong credentials give "Bad username or password". Every request is
appended to STATE_DIR/requests.log (path and query, one per line).
Prints "ready" once it listens.
"""
import argparse
import json
import os
import urllib.parse
from http.server import BaseHTTPRequestHandler, HTTPServer

parser = argparse.ArgumentParser()
parser.add_argument("state")
parser.add_argument("--port", type=int, default=8088)
parser.add_argument("--user", default="admin")
parser.add_argument("--password", default="r&uter pw=1")
args = parser.parse_args()
MESSAGES = os.path.join(args.state, "messages.json")


def load():
    if not os.path.exists(MESSAGES):
        return []
    with open(MESSAGES) as f:
        return json.load(f)


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        with open(os.path.join(args.state, "requests.log"), "a") as f:
            f.write(self.path + "\n")
        if query.get("username") != [args.user] or query.get("password") != [args.password]:
            return self.answer("Bad username or password\n")
        if url.path == "/cgi-bin/sms_list":
            raw = os.path.join(args.state, "list.txt")
            if os.path.exists(raw):
                with open(raw) as f:
                    return self.answer(f.read())
            body = ""
            for m in load():
                body += "Index: %s\nDate: Thu Dec 17 08:00:00 2026\nSender: %s\nText: %s\nStatus: read\n%s\n" % (
                    m["index"], m["sender"], m["text"], "-" * 30)
            return self.answer(body)
        if url.path == "/cgi-bin/sms_delete":
            number = query.get("number", [""])[0]
            messages = [m for m in load() if str(m["index"]) != number]
            with open(MESSAGES, "w") as f:
                json.dump(messages, f)
            return self.answer("OK\n")
        self.send_error(404)

    def answer(self, body):
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *a):
        pass


server = HTTPServer(("127.0.0.1", args.port), Handler)
print("ready", flush=True)
server.serve_forever()
