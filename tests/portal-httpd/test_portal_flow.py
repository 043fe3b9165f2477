"""The captive portal end to end, inside tools/nsrun --private-root: a client
of the access point logs in through the web API (lighttpd running it as CGI,
on the access point's address as well) and the responder portal-httpd then
answers that client, and only that client, with the success page; a log-off
sends it back to the login page. Clients are curl in a network namespace of
their own behind a veth pair (192.168.240.10 to .13); clients that vanish,
stall or send endless headers come from 127.0.0.1 in between."""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "webapi"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import test_portal_e2e as portal  # noqa: E402
import test_webapi_http as webapi  # noqa: E402
import vm_e2e  # noqa: E402
from test_portal_e2e import AP, CLIENTS, NS, curl  # noqa: E402

ARGS = None
TOP = os.path.join(HERE, "..", "..")


def post(source, path):
    """A portal form post from a client address: (curl status, status line, Location)."""
    r = subprocess.run(["ip", "netns", "exec", NS, "curl", "-s", "-i", "--max-time", "60", "--interface", source,
                        "-d", "user=a&password=b", f"http://{AP}/api{path}"], stdout=subprocess.PIPE, timeout=90)
    head = r.stdout.partition(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
    location = [line.split(": ", 1)[1] for line in head[1:] if line.lower().startswith("location: ")]
    return r.returncode, head[0], location[0] if location else None


class PortalFlow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        portal.link()
        webapi.ARGS = ARGS
        # The web server answers on the access point's address too, as on
        # the device, where the portal pages post to it; on a dual-stack
        # socket, so that IPv4 clients reach it as IPv4-mapped addresses.
        webapi.LIGHTTPD_CONF = webapi.LIGHTTPD_CONF.replace('server.bind = "127.0.0.1"', 'server.bind = "[::]"\nserver.set-v6only = "disable"')
        os.makedirs("/www/uam", exist_ok=True)
        os.makedirs("/var/state", exist_ok=True)
        for page in ("webapi/uam/page2.html", "webapi/uam/page4.html", "portal-httpd/uam/page0.html"):
            shutil.copy(os.path.join(TOP, page), "/www/uam")
        with open("/www/uam/page0.html", "rb") as f:
            cls.redirect_page = f.read()
        with open("/www/uam/page4.html", "rb") as f:
            cls.success_page = f.read()
        cls.system = webapi.start_system()
        cls.portal = vm_e2e.Process([ARGS.portal])
        vm_e2e.wait_for(lambda: vm_e2e.connects(("127.0.0.1", 8080)), what="portal-httpd listening")

    @classmethod
    def tearDownClass(cls):
        cls.portal.stop()
        webapi.stop_system(cls.system)

    def tearDown(self):
        self.assertTrue(self.portal.running(), self.portal.output()[-3000:])

    def assert_page(self, answer, success):
        self.assertEqual(answer.returncode, 0, self.portal.output()[-2000:])
        if success:
            self.assertEqual(answer.status, "HTTP/1.1 200 OK")
            self.assertEqual(answer.body, self.success_page)
        else:
            self.assertEqual(answer.status, "HTTP/1.1 302 Found")
            self.assertIn("Location: https://192.168.240.1/uam/page1.html", answer.headers)
            self.assertEqual(answer.body, self.redirect_page)

    def log_in(self, client):
        self.assertEqual(post(client, "/uam/login"), (0, "HTTP/1.1 302 Found", "https://192.168.240.1/uam/page3.html"))
        return time.monotonic()

    def test_log_in_through_the_web_api_then_the_responder_answers_that_client(self):
        a, b = CLIENTS[0], CLIENTS[1]
        post(CLIENTS[3], "/uam/logoff")  # someone else first: the state tree exists
        self.assert_page(curl(a), success=False)

        logged_in = self.log_in(a)
        # The dual-stack web server gives the client's address IPv4-mapped;
        # the responder sees the same client as plain IPv4.
        self.assertIn(f"option address '::ffff:{a}'", vm_e2e.read_file("/var/state/vemra"))
        self.assert_page(curl(a), success=True)
        self.assert_page(curl(a, "/some/page", local_port=42000), success=True)
        self.assert_page(curl(b), success=False)
        self.assert_page(curl(CLIENTS[2]), success=False)
        self.assertLess(time.monotonic() - logged_in, 30)

        # A vanished, a stalled and an oversized client in between stop nothing.
        with socket.create_connection(("127.0.0.1", 8080), timeout=30) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            s.shutdown(socket.SHUT_WR)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        staller = socket.create_connection(("127.0.0.1", 8080), timeout=60)
        self.addCleanup(staller.close)
        staller.sendall(b"GET / HTTP/1.1\r\n")
        endless = socket.create_connection(("127.0.0.1", 8080), timeout=60)
        self.addCleanup(endless.close)
        sent = 0
        try:
            while sent < 16 << 20:
                endless.sendall(b"X-Padding: " + b"p" * 1000 + b"\r\n")
                sent += 1013
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.assertLess(sent, 16 << 20)
        self.assertTrue(self.portal.wait_output("Request headers too long"), self.portal.output())

        logged_in = self.log_in(a)
        self.assert_page(curl(a), success=True)
        self.assert_page(curl(b), success=False)
        self.assertLess(time.monotonic() - logged_in, 30)

        # The other client logs in too; a log-off sends the first one back.
        self.log_in(b)
        self.assertEqual(post(a, "/uam/logoff"), (0, "HTTP/1.1 302 Found", "https://192.168.240.1/uam/page4.html"))
        self.assert_page(curl(a), success=False)
        self.assert_page(curl(b), success=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--portal", required=True)
    parser.add_argument("--webapi", required=True)
    parser.add_argument("--vault", required=True)
    parser.add_argument("--ubus", required=True)
    parser.add_argument("--uci", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
