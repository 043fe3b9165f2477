"""Kelo/TCP and discovery of vemra-backend end to end, inside tools/nsrun
(--mosquitto --overlay /dev --tmpfs /mnt/mtdblock7).

The real secret store holds the password (an encrypted option made with the
store's data-key method and an Argon2id string from PyNaCl); the bus
simulator plays line 1 on a pseudo-terminal; the clients are plain sockets;
a recording fake "vemra-worker" on PATH answers CHANNELLIST.
"""
import argparse
import os
import select
import socket
import subprocess
import sys
import threading
import time
import unittest

import nacl.pwhash

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import test_backend_e2e as base  # noqa: E402
from vault_options import encrypted_option  # noqa: E402
from vm_e2e import (FAKEBIN, Process, connects, fake_env, install_fake, read_file, remove, wait_for,  # noqa: E402
                    write_file)

ARGS = None
PASSWORD = "Correct horse 7"

OK = b"+OK\r\n"
HELLO = b"+HELLO\r\n"
MUST = b"-ERROR: Must be authenticated to do this\r\n"
INVALID = b"-ERROR: Invalid credentials\r\n"
UNKNOWN = b"-ERROR: Unknown command\r\n"
BAD_CHANNEL = b"-ERROR: Invalid channel\r\n"
OUT_OF_RANGE = b"-ERROR: Channel out of range\r\n"
NOT_ENABLED = b"-ERROR: Remote access not enabled\r\n"
NOT_ALLOWED = b"-ERROR: Remote access not allowed\r\n"
PLAIN, PREAUTHORIZED, SECURE = 7053, 7054, 7055
QUERY = b"---VEMRA-BROADCAST-QUERY---"
REPLY = b"---VEMRA-BROADCAST-REPLY---"

FAKE_WORKER = """#!/bin/sh
# Records its command line and whether SIGPIPE reaches it ignored, waits for
# the test's go when asked to, and prints a channel list. The housekeeping's
# periodic jobs call it too: only CHANNELLIST's calls count.
[ "$*" = --getKeloOverTcpChannelList ] || exit 0
echo "$@" >> /tmp/worker-calls
grep SigIgn /proc/$$/status >> /tmp/worker-calls
ls -l /proc/$$/fd | grep -c socket: >> /tmp/worker-calls
while [ -e /tmp/worker-hold ]; do sleep 0.02; done
# Leaves something behind that keeps its output open.
if [ -e /tmp/worker-leftover ]; then sleep 120 2>/dev/null & fi
printf '*1:Controller A\\n*2:Controller B\\n'
"""


def password_hash(password, opslimit=3, memlimit=1 << 20):
    return nacl.pwhash.argon2id.str(password.encode(), opslimit=opslimit, memlimit=memlimit).decode()


def write_remote(enabled="1", insecure=None, hash_text=None):
    """Section "remote" of the settings; the backend reads it at every connection."""
    lines = ["config remote 'remote'"]
    if enabled is not None:
        lines.append("\toption enabled '%s'" % enabled)
    if insecure is not None:
        lines.append("\toption allowInsecure '%s'" % insecure)
    if hash_text is not None:
        lines.append("\toption encPassword '%s'" % encrypted_option(hash_text))
    os.makedirs("/etc/config", exist_ok=True)
    with open("/etc/config/vemra.new", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.rename("/etc/config/vemra.new", "/etc/config/vemra")


class Client:
    def __init__(self, port, source="127.0.0.1", rcvbuf=None):
        self.sock = socket.socket()
        if rcvbuf is not None:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.bind((source, 0))
        self.sock.settimeout(30)
        self.sock.connect(("127.0.0.1", port))
        self.data = b""

    def send(self, data):
        self.sock.sendall(data)

    def read(self, count):
        while len(self.data) < count:
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            self.data += chunk
        got, self.data = self.data[:count], self.data[count:]
        return got

    def expect(self, *replies):
        want = b"".join(replies)
        return self.read(len(want))

    def pending(self):
        """Whatever has arrived, without waiting."""
        while select.select([self.sock], [], [], 0)[0]:
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            self.data += chunk
        return self.data

    def rest_until_closed(self):
        while chunk := self.sock.recv(65536):
            self.data += chunk
        rest, self.data = self.data, b""
        return rest

    def close(self):
        self.sock.close()


class KeloTcpCase(base.BackendCase):
    """The backend with the secret store, Kelo/TCP settings and the fake task runner."""

    password_hash = None
    remote = dict(enabled="1", insecure="1")

    @classmethod
    def setUpClass(cls):
        install_fake("umount", "#!/bin/sh\nexit 0\n")
        install_fake("vemra-worker", FAKE_WORKER)
        os.environ.update(fake_env())
        write_file("/mnt/mtdblock7/vemra/device-info.json", '{"prngSeed":"5eed1234","pwdStrategy":"1"}')
        cls.vault = Process([ARGS.vault])
        wait_for(lambda: connects("/tmp/vemra-vault.sock") or not cls.vault.running(), what="the secret store")
        assert cls.vault.running(), "the secret store ended: " + cls.vault.output()

        if cls.password_hash is None:
            cls.password_hash = password_hash(PASSWORD)

    @classmethod
    def tearDownClass(cls):
        cls.vault.stop()

    def fixtures(self):
        base.write_fixtures(vault=None)  # the store's own key file stays
        write_remote(hash_text=self.password_hash, **self.remote)
        remove("/tmp/worker-calls", "/tmp/worker-hold", "/tmp/worker-leftover")

    def setUp(self):
        super().setUp()
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        super().tearDown()

    def connect(self, port, hello=True, **kwargs):
        c = Client(port, **kwargs)
        self.clients.append(c)
        if hello:
            self.assertEqual(c.expect(HELLO), HELLO)
        return c


class Commands(KeloTcpCase):
    def test_command_table_with_every_reply(self):
        # One write per client with mixed line ends and empty lines; the
        # replies come in order.
        table = {
            SECURE: [(b"DATA", MUST), (b"CHANNEL 1", MUST), (b"ABC", MUST), (b"CHANNELLIST", MUST), (b"PASS", MUST),
                     (b"HELLO WORLD", MUST)],
            PREAUTHORIZED: [(b"PASS", UNKNOWN), (b"NOPE", UNKNOWN), (b"ABC", UNKNOWN), (b"CHANNEL 3", OUT_OF_RANGE),
                            (b"CHANNEL 0", OUT_OF_RANGE), (b"channel x", BAD_CHANNEL), (b"CHANNEL  ", BAD_CHANNEL),
                            (b"CHANNEL 12", UNKNOWN), (b"CHANNEL 256", UNKNOWN), (b"CHANNEL 255", OK),
                            (b"channel 2", OK), (b"HELLO WORLD", UNKNOWN), (b"CHANNELLISTS", UNKNOWN)],
        }
        ends = [b"\r\n", b"\n", b"\r", b"\r\n\r\n", b"\n\n"]
        for port, rows in table.items():
            with self.subTest(port=port):
                c = self.connect(port)
                c.send(b"".join(line + ends[i % len(ends)] for i, (line, _) in enumerate(rows)))
                want = b"".join(reply for _, reply in rows)
                self.assertEqual(c.expect(want), want)

        # A line may come in pieces; the client stays connected meanwhile.
        c = self.connect(PREAUTHORIZED)
        for piece in (b"CHA", b"NNEL", b" 7\r", b"\nCHANNEL 2\r\n"):
            c.send(piece)
        self.assertEqual(c.expect(OUT_OF_RANGE, OK), OUT_OF_RANGE + OK)

        # "quit" in any case, also before PASS: "+OK" and closed; lines after it are not answered.
        for port in (PLAIN, SECURE, PREAUTHORIZED):
            c = self.connect(port)
            c.send(b"quit\r\nCHANNEL 2\r\n")
            self.assertEqual(c.rest_until_closed(), OK)

        # A line without end that outgrows any command is refused and closed.
        c = self.connect(PREAUTHORIZED)
        c.send(b"X" * 5000)
        self.assertEqual(c.rest_until_closed(), UNKNOWN)

    def test_access_follows_the_settings_of_each_connection(self):
        cases = [
            (dict(enabled="0", insecure="1"), {PLAIN: NOT_ENABLED, PREAUTHORIZED: NOT_ENABLED, SECURE: NOT_ENABLED}),
            (dict(enabled=None, insecure="1"), {PLAIN: NOT_ENABLED, PREAUTHORIZED: NOT_ENABLED, SECURE: NOT_ENABLED}),
            (dict(enabled="1", insecure=None), {PLAIN: NOT_ALLOWED, PREAUTHORIZED: HELLO, SECURE: HELLO}),
            (dict(enabled="1", insecure="0"), {PLAIN: NOT_ALLOWED, PREAUTHORIZED: HELLO, SECURE: HELLO}),
            (dict(enabled="yes", insecure="1"), {PLAIN: HELLO, PREAUTHORIZED: HELLO, SECURE: HELLO}),
        ]
        for settings, replies in cases:
            write_remote(hash_text=self.password_hash, **settings)
            for port, reply in replies.items():
                with self.subTest(settings=settings, port=port):
                    c = self.connect(port, hello=False)
                    if reply == HELLO:
                        self.assertEqual(c.expect(HELLO), HELLO)
                        c.send(b"DATA\r\n")
                        self.assertEqual(c.expect(OK if port == PREAUTHORIZED else MUST),
                                         OK if port == PREAUTHORIZED else MUST)
                    else:
                        self.assertEqual(c.rest_until_closed(), reply)


class Passwords(KeloTcpCase):
    def test_pass_authenticates_and_wrong_ones_close_and_throttle(self):
        c = self.connect(PLAIN)
        c.send(b"pass %s\r\nCHANNEL 2\r\nPASS %s \r\nCHANNEL 1\r\nPASS %s\nDATA\r\n"
               % (PASSWORD.encode(), PASSWORD.encode(), PASSWORD.encode()))
        # A failed PASS takes the authentication back, also after a good one.
        self.assertEqual(c.expect(OK, OK, INVALID, MUST, OK, OK), OK + OK + INVALID + MUST + OK + OK)

        # The third failure closes the connection after its reply.
        c = self.connect(PLAIN)
        c.send(b"PASS a\r\nPASS b\r\nPASS %s\r\nDATA\r\n" % PASSWORD.upper().encode())
        self.assertEqual(c.rest_until_closed(), INVALID * 3)

        # That peer has failed three times in a row: its next check waits,
        # while another peer is served at once.
        slow = self.connect(PLAIN)
        other = self.connect(PLAIN, source="127.0.0.2")
        started = time.monotonic()
        slow.send(b"PASS wrong\r\n")
        other.send(b"PASS %s\r\n" % PASSWORD.encode())
        self.assertEqual(other.expect(OK), OK)
        self.assertEqual(slow.pending(), b"")
        self.assertEqual(slow.expect(INVALID), INVALID)
        self.assertGreaterEqual(time.monotonic() - started, 0.9)
        # A right password still gets in (after the wait), and clears the
        # peer: its next check runs at once, before one sent after it.
        slow.send(b"PASS %s\r\n" % PASSWORD.encode())
        self.assertEqual(slow.expect(OK), OK)
        slow.send(b"PASS wrong\r\n")
        other.send(b"PASS %s\r\n" % PASSWORD.encode())
        self.assertEqual(other.expect(OK), OK)
        self.assertEqual(slow.pending(), INVALID)

    def test_parallel_connections_of_one_peer_share_its_throttle(self):
        # Five connections of one peer guessing at once: only the first three
        # checks are free, the fourth waits a second, the fifth two more.
        guessers = [self.connect(PLAIN, source="127.0.0.3") for _ in range(5)]
        other = self.connect(PLAIN, source="127.0.0.4")
        started = time.monotonic()
        for c in guessers:
            c.send(b"PASS wrong\r\n")
        other.send(b"PASS %s\r\n" % PASSWORD.encode())
        self.assertEqual(other.expect(OK), OK)
        answered = []
        for c in guessers:
            self.assertEqual(c.expect(INVALID), INVALID)
            answered.append(time.monotonic() - started)
        self.assertGreaterEqual(max(answered), 2.9, answered)

    def test_tunnel_clients_are_throttled_per_connection(self):
        # Every client of the TLS tunnel comes from 127.0.0.1: one client's
        # wrong passwords (on two connections) do not make another wait.
        for guesses in (b"PASS a\r\nPASS b\r\nPASS c\r\n", b"PASS d\r\nPASS e\r\n"):
            c = self.connect(SECURE)
            c.send(guesses)
            self.assertEqual(c.expect(*[INVALID] * guesses.count(b"PASS")), INVALID * guesses.count(b"PASS"))
        # Its check runs at once: before one sent after it on another port.
        other = self.connect(SECURE)
        plain = self.connect(PLAIN, source="127.0.0.7")
        other.send(b"PASS %s\r\n" % PASSWORD.encode())
        plain.send(b"PASS %s\r\n" % PASSWORD.encode())
        self.assertEqual(plain.expect(OK), OK)
        self.assertEqual(other.pending(), OK)

    def test_missing_password_refuses_every_pass(self):
        write_remote(enabled="1", insecure="1", hash_text=None)
        c = self.connect(SECURE)
        c.send(b"PASS \r\nPASS x\r\n")
        self.assertEqual(c.expect(MUST, INVALID), MUST + INVALID)


class Floods(KeloTcpCase):
    """Many connections or guesses from one peer or many."""

    def test_a_flood_of_idle_connections_leaves_room_for_real_clients(self):
        # On the router the backend has a few hundred descriptors; a peer
        # that opens connections and never logs in must not use them up.
        subprocess.run(["prlimit", "--pid", str(self.backend.pid), "--nofile=128"], check=True)
        flood = [self.connect(PLAIN, hello=False, source="127.0.0.5") for _ in range(200)]
        for c in flood[:20]:
            c.sock.settimeout(10)
            self.assertIn(c.expect(HELLO), (HELLO, b""))
        local = self.connect(PREAUTHORIZED)
        local.send(b"CHANNEL 255\r\nDATA\r\n")
        self.assertEqual(local.expect(OK, OK), OK + OK)
        remote = self.connect(PLAIN, source="127.0.0.6")
        remote.send(b"PASS %s\r\n" % PASSWORD.encode())
        self.assertEqual(remote.expect(OK), OK)
        self.broker.publish("kelo/virtual/tx/raw", b"\x11\x22")
        self.assertEqual(local.read(2), b"\x11\x22")
        # Authenticated clients stay.
        for c in flood:
            c.close()
        local.send(b"\x33")
        self.assertTrue(wait_for(lambda: b"\x33" in self.broker.payloads("kelo/virtual/rx/raw")))

    def test_guessing_through_the_tunnel_on_fresh_connections_is_slowed_for_all(self):
        # Twenty failures on seven connections: after 20 failures within a
        # minute, the tunnel's checks wait. A check that waits is overtaken
        # by a later one of another port (checks run one at a time).
        for guesses in [b"PASS x\r\nPASS y\r\nPASS z\r\n"] * 6 + [b"PASS x\r\nPASS y\r\n"]:
            c = self.connect(SECURE)
            c.send(guesses)
            count = guesses.count(b"PASS")
            self.assertEqual(c.expect(*[INVALID] * count), INVALID * count)
        tunnel = self.connect(SECURE)
        plain = self.connect(PLAIN, source="127.0.0.7")
        tunnel.send(b"PASS %s\r\n" % PASSWORD.encode())
        plain.send(b"PASS %s\r\n" % PASSWORD.encode())
        self.assertEqual(plain.expect(OK), OK)
        self.assertEqual(tunnel.pending(), b"")

    def test_guessing_from_more_addresses_than_the_record_holds_is_slowed(self):
        # One failure from each of 64 addresses fills the record of failing
        # peers; further addresses share one entry, throttled like one peer.
        for i in range(64 + 4):
            c = self.connect(PLAIN, source="127.0.1.%d" % (i + 1))
            c.send(b"PASS wrong\r\n")
            self.assertEqual(c.expect(INVALID), INVALID)
            c.close()
            self.clients.remove(c)
        late = self.connect(PLAIN, source="127.0.2.1")
        tunnel = self.connect(SECURE)
        late.send(b"PASS %s\r\n" % PASSWORD.encode())
        tunnel.send(b"PASS %s\r\n" % PASSWORD.encode())
        self.assertEqual(tunnel.expect(OK), OK)
        self.assertEqual(late.pending(), b"")
        self.assertEqual(late.expect(OK), OK)


class SlowPasswordCheck(KeloTcpCase):
    # An Argon2 string that takes the check a noticeable while.
    password_hash = password_hash(PASSWORD, opslimit=200, memlimit=8 << 20)

    def test_bus_bytes_flow_while_a_password_is_checked(self):
        sender = self.connect(PREAUTHORIZED)
        receiver = self.connect(PREAUTHORIZED)
        for c in (sender, receiver):
            c.send(b"CHANNEL 255\r\nDATA\r\n")
            self.assertEqual(c.expect(OK, OK), OK + OK)
        waiting = self.connect(SECURE)
        waiting.send(b"PASS %s\r\nCHANNEL 2\r\n" % PASSWORD.encode())
        sender.send(b"\x01\x02\x03")
        self.assertEqual(receiver.read(3), b"\x01\x02\x03")
        self.assertTrue(wait_for(lambda: b"\x01\x02\x03" in self.broker.payloads("kelo/virtual/rx/raw")))
        self.assertEqual(waiting.pending(), b"")
        # The command after PASS waited for it.
        self.assertEqual(waiting.expect(OK, OK), OK + OK)

    def test_a_flood_of_one_peer_drops_only_its_own_connections(self):
        flood = [self.connect(PLAIN, source="127.0.0.8") for _ in range(10)]
        idle = self.connect(PLAIN, source="127.0.0.9")
        checking = self.connect(PLAIN, source="127.0.0.10")
        checking.send(b"PASS %s\r\n" % PASSWORD.encode())
        flood += [self.connect(PLAIN, source="127.0.0.8") for _ in range(20)]
        # The flooding peer's oldest connections made room for its newest.
        self.assertEqual(flood[0].rest_until_closed(), b"")
        self.assertEqual(flood[-1].pending(), b"")
        # The other peers kept theirs, during the password check too.
        self.assertEqual(checking.expect(OK), OK)
        idle.send(b"PASS %s\r\n" % PASSWORD.encode())
        self.assertEqual(idle.expect(OK), OK)


class ChannelList(KeloTcpCase):
    def test_channellist_runs_the_task_runner_without_holding_others(self):
        open("/tmp/worker-hold", "w").close()
        c = self.connect(PREAUTHORIZED)
        c.send(b"channellist\r\nCHANNEL 2\r\n")
        self.assertTrue(wait_for(lambda: (read_file("/tmp/worker-calls") or "").count("\n") == 3))
        other = self.connect(PREAUTHORIZED)
        other.send(b"CHANNEL 2\r\n")
        self.assertEqual(other.expect(OK), OK)
        self.assertEqual(c.pending(), b"")
        os.unlink("/tmp/worker-hold")
        want = b"*1:Controller A\n*2:Controller B\n" + OK + OK
        self.assertEqual(c.expect(want), want)
        args, ignored, sockets = read_file("/tmp/worker-calls").splitlines()
        self.assertEqual(args, "--getKeloOverTcpChannelList")
        self.assertFalse(int(ignored.split()[1], 16) & (1 << 12), "SIGPIPE ignored in the task runner")
        self.assertEqual(sockets, "0", "the task runner inherited the backend's sockets")

    def test_answer_comes_when_the_task_runner_ends_not_what_it_left_behind(self):
        open("/tmp/worker-leftover", "w").close()
        c = self.connect(PREAUTHORIZED)
        started = time.monotonic()
        c.send(b"CHANNELLIST\r\nCHANNEL 2\r\n")
        want = b"*1:Controller A\n*2:Controller B\n" + OK + OK
        c.sock.settimeout(90)
        self.assertEqual(c.expect(want), want)
        # Long before what it left behind ends (or the backend's 30 s limit).
        self.assertLess(time.monotonic() - started, 25)

    def test_without_task_runner_only_ok(self):
        remove(os.path.join(FAKEBIN, "vemra-worker"))
        try:
            c = self.connect(PREAUTHORIZED)
            c.send(b"CHANNELLIST\r\nCHANNEL 1\r\n")
            self.assertEqual(c.expect(OK, OK), OK + OK)
        finally:
            install_fake("vemra-worker", FAKE_WORKER)


class DataStream(KeloTcpCase):
    sim1_args = ["--baud", "9600", "--start-delay", "0.2", "--period-scale", "0.05", "--packets", "10",
                 "--controllers", "1", "--address", "0x7E31", "--offer-every", "0", "--linger", "0.5"]
    release_at_start = False

    def test_data_streams_the_chosen_line_both_ways_to_two_clients(self):
        first = self.connect(PREAUTHORIZED)
        # Bytes no controller answers, so the line stays quiet until released.
        request = b"\x01\x02\x03\x04\x05"
        # A command split across writes, and bus bytes right behind "DATA" in one write.
        for piece in (b"CHAN", b"NEL 1\r\nDA", b"TA\r\n" + request):
            first.send(piece)
        self.assertEqual(first.expect(OK, OK), OK + OK)
        second = self.connect(SECURE)
        second.send(b"PASS %s\r\nDATA\r" % PASSWORD.encode())
        self.assertEqual(second.expect(OK, OK), OK + OK)
        # The LF of the CR LF behind DATA is still part of its line end.
        second.send(b"\n\x7f\x7e")
        self.assertTrue(wait_for(lambda: self.sim1.received() == request + b"\x7f\x7e"))
        # A client on line 2 and one on the virtual line see nothing of line 1.
        elsewhere = [self.connect(PREAUTHORIZED), self.connect(PREAUTHORIZED)]
        for c, channel in zip(elsewhere, (b"2", b"255")):
            c.send(b"CHANNEL %s\r\nDATA\r\n" % channel)
            self.assertEqual(c.expect(OK, OK), OK + OK)
        self.broker.publish("kelo/1/tx/raw", b"\x55\x66")
        self.assertTrue(wait_for(lambda: self.sim1.received().endswith(b"\x55\x66")))

        self.sim1.release()
        self.sim1.wait()
        from_sim = b"".join(b for _, b in self.sim1.sent())
        self.assertGreater(len(from_sim), 100)
        want_first = b"\x7f\x7e\x55\x66" + from_sim
        want_second = b"\x55\x66" + from_sim
        self.assertEqual(first.read(len(want_first)), want_first)
        self.assertEqual(second.read(len(want_second)), want_second)
        self.assertTrue(wait_for(
            lambda: b"".join(self.broker.payloads("kelo/1/rx/raw")) == request + b"\x7f\x7e\x55\x66" + from_sim))
        for c in elsewhere:
            self.assertEqual(c.pending(), b"")
        # Bytes on the virtual line are received there: packets come out.
        packet = bytes.fromhex("aa1000117e10000100")
        packet += bytes([(0x7F - sum(packet[1:9])) & 0x7F])
        elsewhere[1].send(packet)
        self.assertTrue(wait_for(lambda: len(self.broker.payloads("kelo/virtual/rx/packet")) == 1))

    def test_a_client_that_never_reads_is_dropped_and_others_keep_the_stream(self):
        for name, value in (("tcp_wmem", "4096 16384 65536"), ("tcp_rmem", "4096 16384 65536")):
            with open("/proc/sys/net/ipv4/" + name, "w") as f:
                f.write(value)
        stuck = self.connect(PREAUTHORIZED, rcvbuf=4096)
        reader = self.connect(PREAUTHORIZED)
        for c in (stuck, reader):
            c.send(b"CHANNEL 255\r\nDATA\r\n")
            self.assertEqual(c.expect(OK, OK), OK + OK)
        got = bytearray()
        done = threading.Event()

        def read_all():
            reader.sock.settimeout(60)
            while not done.is_set() or select.select([reader.sock], [], [], 0.5)[0]:
                if select.select([reader.sock], [], [], 0.1)[0]:
                    chunk = reader.sock.recv(65536)
                    if not chunk:
                        break
                    got.extend(chunk)

        thread = threading.Thread(target=read_all)
        thread.start()
        chunk = bytes(range(256)) * 16
        sent = 0
        try:
            while not self.wait_for_output("dropped", 0.001):
                self.assertLess(sent, 16 << 20, "the client was never dropped")
                self.broker.publish("kelo/virtual/tx/raw", chunk)
                sent += len(chunk)
            for _ in range(8):
                self.broker.publish("kelo/virtual/tx/raw", chunk)
                sent += len(chunk)
            self.assertTrue(wait_for(lambda: len(got) >= sent))
        finally:
            done.set()
            thread.join()
        self.assertEqual(bytes(got), chunk * (sent // len(chunk)))
        stuck.sock.settimeout(30)
        received = stuck.rest_until_closed()
        self.assertLess(len(received), sent)
        self.assertEqual(received, (chunk * (len(received) // len(chunk) + 1))[:len(received)])


class Discovery(KeloTcpCase):
    def fixtures(self):
        # ff02::1 is joined on the default interface, which needs one that
        # takes multicast (this kernel has veth, not dummy).
        with open("/proc/sys/net/ipv6/conf/default/accept_dad", "w") as f:
            f.write("0")  # the link-local addresses are usable at once
        subprocess.run(["ip", "link", "add", "vmlan0", "type", "veth", "peer", "name", "vmlan1"], check=True)
        for name in ("vmlan0", "vmlan1"):
            subprocess.run(["ip", "link", "set", name, "up"], check=True)
        super().fixtures()

    def tearDown(self):
        super().tearDown()
        subprocess.run(["ip", "link", "del", "vmlan0"], check=False)

    def test_discovery_answers_the_query_on_ipv4_and_ipv6(self):
        for family, address in ((socket.AF_INET, ("127.0.0.1", 7053)), (socket.AF_INET6, ("::1", 7053)),
                                (socket.AF_INET6, ("ff02::1", 7053, 0, socket.if_nametoindex("vmlan0")))):
            with self.subTest(address=address):
                wrong = socket.socket(family, socket.SOCK_DGRAM)
                right = socket.socket(family, socket.SOCK_DGRAM)
                right.settimeout(30)
                for datagram in (QUERY + b"-", QUERY[:-1], QUERY.lower()):
                    wrong.sendto(datagram, address)
                right.sendto(QUERY, address)
                data, sender = right.recvfrom(64)
                self.assertEqual(data, REPLY)
                self.assertEqual(sender[1], 7053)
                # The wrong ones came first and got nothing.
                self.assertEqual(select.select([wrong], [], [], 0)[0], [])
                wrong.close()
                right.close()
        self.assertNotIn("IPv6 multicast", self.backend.output())


class DiscoveryWithoutIpv6Multicast(KeloTcpCase):
    # Only the loopback interface, which takes no multicast: as on a device
    # without IPv6 or before its network is up.
    def test_one_plain_line_and_ipv4_answers(self):
        query = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        query.settimeout(30)
        query.sendto(QUERY, ("127.0.0.1", 7053))
        self.assertEqual(query.recvfrom(64)[0], REPLY)
        query.close()
        output = self.backend.output()
        self.assertEqual(output.count("No IPv6 multicast for discovery (No such device)"), 1, output)
        self.assertNotIn("Backend_Discovery", output)  # no error block of its own


JOB_CALLS = "/tmp/job-calls"
FAKETIME_FILE = "/tmp/faketime.rc"
LIBFAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


class DiscoveryWhenIpv6ComesLater(KeloTcpCase):
    # The device's network comes up after the backend: the 30-minute job
    # tries IPv6 again without another line or a socket left open, and joins
    # ff02::1 once an interface takes multicast. The backend's wall clock is
    # moved on by hours (libfaketime); its timers run in real time.
    def fixtures(self):
        super().fixtures()
        install_fake("vemra-worker", '#!/bin/sh\necho "$*" >> %s\n' % JOB_CALLS)
        remove(JOB_CALLS)
        self.set_clock(0)
        with open("/proc/sys/net/ipv6/conf/default/accept_dad", "w") as f:
            f.write("0")  # the link-local addresses are usable at once

    def setUp(self):
        saved = dict(os.environ)
        os.environ.update(LD_PRELOAD=LIBFAKETIME, FAKETIME_TIMESTAMP_FILE=FAKETIME_FILE, FAKETIME_NO_CACHE="1",
                          FAKETIME_DONT_FAKE_MONOTONIC="1",
                          ASAN_OPTIONS="verify_asan_link_order=0:" + os.environ.get("ASAN_OPTIONS", ""))
        try:
            super().setUp()
        finally:
            os.environ.clear()
            os.environ.update(saved)

    def tearDown(self):
        super().tearDown()
        subprocess.run(["ip", "link", "del", "vmlan0"], check=False, stderr=subprocess.DEVNULL)

    def set_clock(self, seconds):
        write_file(FAKETIME_FILE, "+%d\n" % seconds)

    def calls(self):
        return (read_file(JOB_CALLS) or "").splitlines()

    def move_clock_and_wait_for_the_job(self, seconds):
        """Moves the clock on and waits until the housekeeping tick that sees
        it (it starts the WAN check, due after so long) and the next one
        have run."""
        wan = len([c for c in self.calls() if "--checkAndRecoverWan" in c])
        self.set_clock(seconds)
        wait_for(lambda: len([c for c in self.calls() if "--checkAndRecoverWan" in c]) > wan, what="the WAN check")
        count = len(self.calls())
        wait_for(lambda: len(self.calls()) > count, what="the next housekeeping job")

    def sockets(self):
        fds = "/proc/%d/fd" % self.backend.pid
        return sum(os.readlink(os.path.join(fds, fd)).startswith("socket:") for fd in os.listdir(fds))

    def answers_on_ipv6_multicast(self):
        query = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        query.settimeout(0.5)
        try:
            query.sendto(QUERY, ("ff02::1", 7053, 0, socket.if_nametoindex("vmlan0")))
            return query.recvfrom(64)[0] == REPLY
        except OSError:
            return False
        finally:
            query.close()

    def test_ipv6_is_tried_again_quietly_and_joined_once_it_is_there(self):
        line = "No IPv6 multicast for discovery (No such device)"
        self.assertTrue(self.backend.wait_output(line), self.backend.output())
        self.move_clock_and_wait_for_the_job(3600)
        before = self.sockets()
        self.move_clock_and_wait_for_the_job(7200)
        self.assertEqual(self.sockets(), before)
        self.assertEqual(self.backend.output().count(line), 1, self.backend.output())

        subprocess.run(["ip", "link", "add", "vmlan0", "type", "veth", "peer", "name", "vmlan1"], check=True)
        for name in ("vmlan0", "vmlan1"):
            subprocess.run(["ip", "link", "set", name, "up"], check=True)
        self.move_clock_and_wait_for_the_job(10800)
        self.assertTrue(wait_for(self.answers_on_ipv6_multicast), self.backend.output())
        self.assertEqual(self.sockets(), before + 1)
        output = self.backend.output()
        self.assertEqual(output.count(line), 1, output)
        self.assertNotIn("Backend_Discovery", output)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--backend", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--vault", required=True)
    ARGS, rest = ap.parse_known_args()
    base.ARGS = ARGS
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
