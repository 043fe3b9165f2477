"""portal-httpd on its port, reached with curl from several client addresses,
inside tools/nsrun --private-root: the access point is one end of a veth pair
(192.168.240.1), its clients (192.168.240.10 to .13) the other end in a
network namespace of their own. The run-time state tree's "uam" sections are
written here as the web API writes them; raw sockets on 127.0.0.1 play the
clients that vanish, stall or never end their headers."""
import argparse
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import vm_e2e  # noqa: E402
from vm_e2e import write_file  # noqa: E402

ARGS = None
AP = "192.168.240.1"
CLIENTS = ["192.168.240.10", "192.168.240.11", "192.168.240.12", "192.168.240.13"]
NS = "portal-cli"
STATE = "/var/state/vemra"
LOGIN_PAGE = "https://192.168.240.1/uam/page1.html"
# The redirect page is larger than the socket buffers (see link()), so that a
# client that goes away after the first bytes makes the responder's write fail.
REDIRECT_PAGE = ("<html><body>Please log in.</body></html>\n" + "<!-- padding -->\n" * 40000).encode()
SUCCESS_PAGE = b"<html><body>Welcome \xe2\x80\x93 you are online.</body></html>\n"


def link():
    # Small socket buffers in this namespace, so that an answer of the
    # redirect page's size cannot sit whole in them.
    write_file("/proc/sys/net/ipv4/tcp_wmem", "4096 16384 65536")
    write_file("/proc/sys/net/ipv4/tcp_rmem", "4096 16384 65536")
    subprocess.run(["ip", "netns", "add", NS], check=True)
    subprocess.run(["ip", "link", "add", "veth-ap", "type", "veth", "peer", "name", "veth-cl", "netns", NS],
                   check=True)
    subprocess.run(["ip", "addr", "add", AP + "/24", "dev", "veth-ap"], check=True)
    subprocess.run(["ip", "link", "set", "veth-ap", "up"], check=True)
    for address in CLIENTS:
        subprocess.run(["ip", "-n", NS, "addr", "add", address + "/24", "dev", "veth-cl"], check=True)
    subprocess.run(["ip", "-n", NS, "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "-n", NS, "link", "set", "veth-cl", "up"], check=True)


def write_state(*sections, other=True):
    """The state tree's package "vemra": the sections (dicts of options) of
    type "uam", after a section another program keeps there."""
    text = "config system 'system'\n\toption lanLedState '4'\n\n" if other else ""
    for options in sections:
        text += "config uam\n" + "".join(f"\toption {k} '{v}'\n" for k, v in options.items()) + "\n"
    write_file(STATE, text)


class Answer:
    def __init__(self, returncode, raw):
        self.returncode = returncode
        self.raw = raw
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status = lines[0]
        self.headers = [line for line in lines[1:] if line]


def curl(source, path="/generate_204", local_port=None):
    """One request from `source` (a client address) through the veth pair."""
    args = ["ip", "netns", "exec", NS, "curl", "-s", "-i", "--max-time", "60", "--interface", source]
    if local_port is not None:
        args += ["--local-port", str(local_port)]
    r = subprocess.run(args + [f"http://{AP}:8080{path}"], stdout=subprocess.PIPE, timeout=90)
    return Answer(r.returncode, r.stdout)


class Portal(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        link()
        write_file("/www/uam/page0.html", REDIRECT_PAGE)
        write_file("/www/uam/page4.html", SUCCESS_PAGE)
        write_state()
        cls.portal = vm_e2e.Process([ARGS.portal])
        vm_e2e.wait_for(lambda: vm_e2e.connects(("127.0.0.1", 8080)), what="portal-httpd listening")

    @classmethod
    def tearDownClass(cls):
        cls.portal.stop()

    def tearDown(self):
        self.assertTrue(self.portal.running(), self.portal.output()[-3000:])

    def assert_redirect(self, answer):
        self.assertEqual(answer.returncode, 0)
        self.assertEqual(answer.status, "HTTP/1.1 302 Found")
        self.assertEqual(answer.headers, ["Content-Type: text/html", f"Content-Length: {len(REDIRECT_PAGE)}",
                                          f"Location: {LOGIN_PAGE}"])
        self.assertEqual(answer.body, REDIRECT_PAGE)

    def assert_success(self, answer):
        self.assertEqual(answer.returncode, 0)
        self.assertEqual(answer.status, "HTTP/1.1 200 OK")
        self.assertEqual(answer.headers, ["Content-Type: text/html", f"Content-Length: {len(SUCCESS_PAGE)}"])
        self.assertEqual(answer.body, SUCCESS_PAGE)

    def assert_no_answer(self, answer):
        self.assertEqual(answer.returncode, 52, answer.raw[:200])  # curl: empty reply from server
        self.assertEqual(answer.raw, b"")

    def test_clients_get_the_page_of_their_own_state(self):
        now = time.time()
        write_state({"address": CLIENTS[0], "phase": "2", "timestamp": "%.0f" % (now - 5)},
                    {"address": CLIENTS[1], "phase": "1", "timestamp": "%.0f" % (now - 5)})
        self.assert_success(curl(CLIENTS[0]))
        self.assert_success(curl(CLIENTS[0], "/any/path?x=1", local_port=41000))
        self.assert_success(curl(CLIENTS[0], local_port=41001))
        self.assert_redirect(curl(CLIENTS[1]))
        self.assert_redirect(curl(CLIENTS[2]))  # no section

    def test_state_is_read_afresh_for_every_client(self):
        write_state()
        self.assert_redirect(curl(CLIENTS[3]))
        write_state({"address": CLIENTS[3], "phase": "2", "timestamp": "%.0f" % time.time()})
        self.assert_success(curl(CLIENTS[3]))
        # 30 seconds after the login the same client is sent to log in again
        # (the stored time is whole seconds: one more keeps it past 30).
        write_state({"address": CLIENTS[3], "phase": "2", "timestamp": "%d" % (int(time.time()) - 31)})
        self.assert_redirect(curl(CLIENTS[3]))

    def test_sections_by_phase_and_time_stamp(self):
        now = "%.0f" % time.time()
        cases = [
            ({"phase": "2", "timestamp": "soon"}, self.assert_redirect),
            ({"phase": "2", "timestamp": now + "x"}, self.assert_redirect),
            ({"phase": "2", "timestamp": ""}, self.assert_redirect),
            ({"phase": "2"}, self.assert_redirect),
            ({"phase": "1", "timestamp": now}, self.assert_redirect),
            ({"phase": "3", "timestamp": now}, self.assert_no_answer),
            ({"phase": "", "timestamp": now}, self.assert_no_answer),
            ({"timestamp": now}, self.assert_no_answer),
        ]
        for options, check in cases:
            with self.subTest(options=options):
                write_state({"address": CLIENTS[2], **options})
                check(curl(CLIENTS[2]))

    def test_first_section_of_an_address_counts(self):
        now = "%.0f" % time.time()
        write_state({"address": CLIENTS[1], "phase": "1", "timestamp": now},
                    {"address": CLIENTS[1], "phase": "2", "timestamp": now})
        self.assert_redirect(curl(CLIENTS[1]))

    def test_addresses_match_in_one_text_form(self):
        now = "%.0f" % time.time()
        write_state({"address": "192.168.240.100", "phase": "2", "timestamp": now},
                    {"address": "::ffff:" + CLIENTS[2], "phase": "2", "timestamp": now},
                    {"address": "192.168.240.011", "phase": "2", "timestamp": now},
                    {"address": CLIENTS[1] + ":8080", "phase": "2", "timestamp": now})
        self.assert_success(curl(CLIENTS[2]))
        self.assert_redirect(curl(CLIENTS[0]))  # "192.168.240.100" is not ".10"
        self.assert_redirect(curl(CLIENTS[1]))  # neither a padded nor a ported text is an address

    def test_no_state_package_no_answer(self):
        vm_e2e.remove(STATE)
        mark = len(self.portal.output())
        self.assert_no_answer(curl(CLIENTS[0]))
        self.assertTrue(vm_e2e.wait_for(lambda: "Unable to lookup package" in self.portal.output()[mark:]))
        write_state()
        self.assert_redirect(curl(CLIENTS[0]))

    def test_clients_that_vanish_stall_or_never_end_do_not_stop_it(self):
        now = "%.0f" % time.time()
        write_state({"address": CLIENTS[0], "phase": "2", "timestamp": now})
        # Vanishing: each takes a few bytes of the answer and resets the
        # connection while the responder is still writing. Those that end
        # their side first make that write fail with EPIPE (SIGPIPE), the
        # others with ECONNRESET.
        for half_closed in (True, False, True, False, True):
            with socket.create_connection(("127.0.0.1", 8080), timeout=30) as s:
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                if half_closed:
                    s.shutdown(socket.SHUT_WR)
                self.assertTrue(s.recv(16).startswith(b"HTTP/1.1 302"))
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        # One that closes before its headers end gets nothing.
        with socket.create_connection(("127.0.0.1", 8080), timeout=30) as s:
            s.sendall(b"GET / HTTP/1.1\r\n")
            s.shutdown(socket.SHUT_WR)
            self.assertEqual(s.recv(100), b"")
        # (printed once the connection is closed)
        self.assertTrue(self.portal.wait_output("Unable to write to client socket"), self.portal.output())
        self.assert_success(curl(CLIENTS[0]))

        # Stalling: one sends a request line and then nothing; the client
        # behind it is answered within 30 s all the same, and the staller's
        # connection is closed.
        staller = socket.create_connection(("127.0.0.1", 8080), timeout=60)
        self.addCleanup(staller.close)
        staller.sendall(b"GET / HTTP/1.1\r\n")
        start = time.monotonic()
        self.assert_success(curl(CLIENTS[0]))
        self.assertLess(time.monotonic() - start, 30)
        self.assertEqual(staller.recv(100), b"")

        # Never ending: a header stream that goes on and on is cut off long
        # before 16 MB, without an answer.
        endless = socket.create_connection(("127.0.0.1", 8080), timeout=60)
        self.addCleanup(endless.close)
        line = b"X-Padding: " + b"p" * 1000 + b"\r\n"
        sent, got = 0, b""
        endless.sendall(b"GET / HTTP/1.1\r\n")
        try:
            while sent < 16 << 20:
                endless.sendall(line)
                sent += len(line)
        except (BrokenPipeError, ConnectionResetError):
            pass
        else:
            got = endless.recv(100)
        self.assertLess(sent, 4 << 20)
        self.assertEqual(got, b"")
        self.assertTrue(self.portal.wait_output("Request headers too long"), self.portal.output())
        self.assert_success(curl(CLIENTS[0]))

    def test_start_up_failures_end_it_with_status_1(self):
        cases = [
            ("/www/uam/page0.html", "Unable to load redirect HTML template"),
            ("/www/uam/page4.html", "Unable to load success HTML template"),
            (None, "Unable to bind server socket"),  # the responder under test holds the port
        ]
        for missing, message in cases:
            with self.subTest(message=message):
                if missing is not None:
                    os.rename(missing, missing + ".away")
                try:
                    r = vm_e2e.run([ARGS.portal])
                finally:
                    if missing is not None:
                        os.rename(missing + ".away", missing)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(message, r.stdout)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--portal", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
