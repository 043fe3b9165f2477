"""A real FTP server for the upload service's tests (pyftpdlib).

    ftp-server.py ROOT [--port 2121] [--user NAME --password TEXT]

Serves ROOT on 127.0.0.1 to the one user, with full rights; prints "ready"
once it listens.
"""
import argparse
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

parser = argparse.ArgumentParser()
parser.add_argument("root")
parser.add_argument("--port", type=int, default=2121)
parser.add_argument("--user", default="meter")
parser.add_argument("--password", default="p@ss:w/rd")
args = parser.parse_args()

logging.basicConfig(level=logging.WARNING)
authorizer = DummyAuthorizer()
authorizer.add_user(args.user, args.password, args.root, perm="elradfmwMT")
handler = FTPHandler
handler.authorizer = authorizer
handler.passive_ports = range(30000, 30100)
server = FTPServer(("127.0.0.1", args.port), handler)
print("ready", flush=True)
server.serve_forever()
