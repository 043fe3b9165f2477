"""vemra-backend end to end, inside tools/nsrun (--mosquitto --overlay /dev).

The bus simulator plays controllers on pseudo-terminals linked at /dev/ttyS1
and /dev/ttyS2; the test watches the bus topics with paho and checks them
byte for byte against what the simulator logged as sent.
"""
import argparse
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from vm_e2e import BrokerWatch, Mosquitto, Process, run, stop_all, wait_for, write_device, write_file  # noqa: E402

ARGS = None


def write_fixtures(hardware_id="GX7", vault=True):
    write_device(hardware_id, vault)


def packet_record_body(frame):
    """The packet record a sent packet must give, without its 14-byte head."""
    dst, src, cmd, count = frame[1] | frame[2] << 8, frame[3] | frame[4] << 8, frame[6] | frame[7] << 8, frame[8]
    data = bytearray()
    for f in range(count):
        fr = frame[10 + 6 * f:16 + 6 * f]
        data += bytes(fr[j] | (0x80 if fr[4] >> j & 1 else 0) for j in range(4))
    return struct.pack("<HHHHHH", dst, src, 0x10, cmd, len(data), 0) + bytes(data)


def Broker():
    """Everything published on the bus topics, in order of arrival."""
    return BrokerWatch("kelo/#")


class Sim:
    def __init__(self, link, *args):
        self.dir = tempfile.mkdtemp(prefix="kelo-sim-")
        self.sent_log = os.path.join(self.dir, "sent")
        self.rx_dump = os.path.join(self.dir, "rx")
        self.proc = subprocess.Popen(
            [ARGS.sim, "--pty", link, "--hold", "--sent-log", self.sent_log, "--rx-dump", self.rx_dump, *args],
            stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("pty "), line

    def sent(self, kinds=None):
        if not os.path.exists(self.sent_log):
            return []
        with open(self.sent_log) as f:
            entries = [(k, bytes.fromhex(h)) for k, h in (l.split() for l in f)]
        return [(k, b) for k, b in entries if kinds is None or k in kinds]

    def received(self):
        if not os.path.exists(self.rx_dump):
            return b""
        with open(self.rx_dump, "rb") as f:
            return f.read()

    def wait(self, timeout=120):
        return self.proc.wait(timeout)

    def release(self):
        """Starts the schedule of a simulator run with --hold."""
        self.proc.send_signal(signal.SIGUSR1)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


def run_backend(*args, timeout=60):
    """Runs the backend to its end (or to its daemon child's start with "-d")."""
    return run([ARGS.backend, *args], timeout)


class BackendCase(unittest.TestCase):
    """A running backend between two simulators."""

    idle = ["--baud", "0", "--packets", "0", "--offer-every", "0", "--duration", "300"]
    # Every simulator holds its schedule until the backend is up (setUp).
    sim1_args = idle
    sim2_args = idle
    backend_args = []
    release_at_start = True  # else the test releases the simulators

    def fixtures(self):
        write_fixtures()

    def setUp(self):
        self.fixtures()
        self.broker = Broker()
        self.sim1 = Sim("/dev/ttyS1", *self.sim1_args)
        self.sim2 = Sim("/dev/ttyS2", *self.sim2_args)
        self.backend = Process([ARGS.backend, *self.backend_args])
        # Up once the virtual line echoes.
        probe = b"\x01\x02\x03"
        deadline = time.monotonic() + 60
        while True:
            self.broker.publish("kelo/virtual/tx/raw", probe)
            if wait_for(lambda: probe in self.broker.payloads("kelo/virtual/rx/raw"), 0.2):
                break
            self.assertTrue(self.backend.running(), "backend ended: " + self.backend.output())
            self.assertLess(time.monotonic(), deadline, "backend did not come up")
        # The echoes of earlier probes arrive before that of this one.
        marker = b"\x04\x05\x06"
        self.broker.publish("kelo/virtual/tx/raw", marker)
        self.assertTrue(wait_for(lambda: marker in self.broker.payloads("kelo/virtual/rx/raw")))
        self.broker.clear()
        # Scheduled traffic starts only now, so none of it is cleared above.
        if self.release_at_start:
            self.sim1.release()
            self.sim2.release()

    def wait_for_output(self, text, timeout=30.0):
        """Waits for `text` in the backend's output."""
        return self.backend.wait_output(text, timeout)

    def wait_for_line_bytes(self, sim, line):
        """Waits until the raw topic of a line carries every byte the simulator sent."""
        want = b"".join(b for _, b in sim.sent())
        return wait_for(lambda: b"".join(self.broker.payloads(f"kelo/{line}/rx/raw")) == want)

    def tearDown(self):
        try:
            self.backend.stop()
        finally:
            self.sim1.stop()
            self.sim2.stop()
            self.broker.close()

    def check_line(self, sim, line):
        """Raw topic = every byte sent; packet topic = one record per good packet."""
        sent = sim.sent()
        raw = b"".join(self.broker.payloads(f"kelo/{line}/rx/raw"))
        self.assertEqual(raw, b"".join(b for _, b in sent))
        records = self.broker.payloads(f"kelo/{line}/rx/packet")
        packets = [b for k, b in sent if k == "packet"]
        self.assertEqual(len(records), len(packets))
        now_ms = time.time() * 1000
        for rec, pkt in zip(records, packets):
            length, length2, stamp = struct.unpack_from("<HHq", rec, 2)
            self.assertEqual(rec[:2], b"\xA5\x66")
            self.assertEqual((length, length2), (len(rec), len(rec)))
            self.assertEqual(stamp % 1000, 0)
            self.assertLess(abs(stamp - now_ms), 120000)
            self.assertEqual(rec[14:], packet_record_body(pkt))
        return sent


class ReceivedTraffic(BackendCase):
    # Line 1 noisy (noise bursts, wrong checksums, bus offers, 7-byte writes);
    # line 2 clean. Both start after the backend is up.
    sim1_args = ["--baud", "0", "--chunk", "7", "--start-delay", "1.5", "--period-scale", "0.05",
                 "--packets", "60", "--noise", "0.3", "--bad-checksum", "0.2", "--offer-every", "6", "--offer-hold", "0.1",
                 "--linger", "0.5", "--seed", "3"]
    sim2_args = ["--baud", "9600", "--start-delay", "1.5", "--period-scale", "0.05", "--packets", "15",
                 "--controllers", "1", "--address", "0x7E31", "--offer-every", "0", "--linger", "0.5"]

    def test_packets_come_out_byte_exact_and_damage_gives_no_record(self):
        self.sim1.wait()
        self.sim2.wait()
        self.wait_for_line_bytes(self.sim1, 1)
        self.wait_for_line_bytes(self.sim2, 2)
        sent1 = self.check_line(self.sim1, 1)
        kinds = {k for k, _ in sent1}
        self.assertTrue({"packet", "bad", "noise", "datagram"} <= kinds, kinds)
        self.assertTrue(any(len(b) == 772 for k, b in sent1 if k == "packet"))
        self.check_line(self.sim2, 2)
        self.assertEqual(self.broker.payloads("kelo/virtual/rx/packet"), [])


class Transmit(BackendCase):
    sim1_args = BackendCase.idle + ["--reply-delay", "0.01"]

    def test_transmit_topics_reach_the_lines_and_replies_come_back(self):
        # Read value 0x0200 of the controller 0x7321 from address 0x0020.
        request = bytes.fromhex("aa217320002000030002000000000000")
        body = request[1:15]
        request = request[:15] + bytes([(0x7F - sum(body)) & 0x7F])
        self.broker.publish("kelo/1/tx/raw", request)
        self.broker.publish("kelo/2/tx/raw", b"\x55\x66")
        self.assertTrue(wait_for(lambda: self.sim1.received().endswith(request)))
        self.assertTrue(wait_for(lambda: self.sim2.received() == b"\x55\x66"))
        replies = lambda: [b for k, b in self.sim1.sent() if k == "datagram"]
        self.assertTrue(wait_for(lambda: len(replies()) == 1))
        reply = replies()[0]
        self.assertEqual(reply[1:8], bytes([0x20, 0x00, 0x21, 0x73, 0x20, 0x00, 0x01]))
        # Value 0x80C0FFEE: bit 7 of its four bytes travels in the septet.
        self.assertEqual(reply[8:15], bytes([0x00, 0x02, 0x6E, 0x7F, 0x40, 0x00, 0b111100]))
        # The raw topic carries the bytes sent and the bytes received; a
        # datagram makes no packet record.
        self.assertTrue(wait_for(
            lambda: b"".join(self.broker.payloads("kelo/1/rx/raw")) == request + reply))
        self.assertTrue(wait_for(lambda: self.broker.payloads("kelo/2/rx/raw") == [b"\x55\x66"]))
        self.assertEqual(self.broker.payloads("kelo/1/rx/packet"), [])


class VirtualLine(BackendCase):
    def test_virtual_line_loops_back(self):
        packet = bytes.fromhex("aa1000117e10000102") + bytes([0])
        packet = packet[:9] + bytes([(0x7F - sum(packet[1:9])) & 0x7F])
        frame = bytes([0x01, 0x7F, 0x03, 0x04, 0x02])
        frame2 = frame + bytes([(0x7F - sum(frame)) & 0x7F])
        frame = bytes([0x11, 0x12, 0x13, 0x14, 0x0F])
        frame2 += frame + bytes([(0x7F - sum(frame)) & 0x7F])
        chunks = [b"\xff\x00" + packet[:4], packet[4:] + frame2[:5], frame2[5:] + b"\x7f"]
        for c in chunks:
            self.broker.publish("kelo/virtual/tx/raw", c)
        self.assertTrue(wait_for(lambda: len(self.broker.payloads("kelo/virtual/rx/packet")) == 1))
        # A packet's record goes out before the raw chunk that completed it.
        self.assertTrue(wait_for(lambda: self.broker.payloads("kelo/virtual/rx/raw") == chunks))
        [rec] = self.broker.payloads("kelo/virtual/rx/packet")
        self.assertEqual(rec[14:], packet_record_body(packet + frame2))
        self.assertEqual(rec[26:], bytes([0x01, 0xFF, 0x03, 0x04, 0x91, 0x92, 0x93, 0x94]))
        self.assertEqual(self.broker.payloads("kelo/1/rx/raw"), [])


def write_settings(interval, raw=False):
    write_file("/etc/config/vemra", f"config device 'device'\n\toption serial '0123456789AB'\n\n"
               f"config logging 'logging'\n\toption interval '{interval}'\n\toption mode 'cyclic'\n"
               + ("\toption rawDataLoggingEnabled '1'\n" if raw else ""))


RECORDINGS = "/usr/share/vemra/recorded-data"


def read_records(path):
    """(type, time stamp, body) of every record; the file must be whole records."""
    with open(path, "rb") as f:
        data = f.read()
    records, pos = [], 0
    while pos < len(data):
        marker, kind, length, length2, stamp = struct.unpack_from("<BBHHq", data, pos)
        assert (marker, length) == (0xA5, length2) and length >= 14 and pos + length <= len(data), (path, pos)
        records.append((kind, stamp, data[pos + 14:pos + length]))
        pos += length
    return records


def raw_by_line(records):
    lines, line = {}, None
    for kind, _, body in records:
        if kind == 0x77:
            line = struct.unpack_from("<H", body)[0]
        elif kind == 0x88:
            lines[line] = lines.get(line, b"") + body[8:]
    return lines


class Signals(BackendCase):
    backend_args = ["-v", "-v"]

    def setUp(self):
        write_settings(300)
        super().setUp()

    def test_reload_signals_reread_the_interval_in_the_loop_and_term_ends_cleanly(self):
        self.assertTrue(self.wait_for_output("Logging interval 300 s"))
        write_settings(120)
        self.backend.send_signal(signal.SIGHUP)
        self.assertTrue(self.wait_for_output("Logging interval 120 s"))
        write_settings(45)
        self.backend.send_signal(signal.SIGUSR1)
        self.assertTrue(self.wait_for_output("Logging interval 45 s"))
        self.assertTrue(self.backend.running())
        # The daemon announces itself on the system bus: an object without methods.
        r = subprocess.run([ARGS.ubus, "call", "vemra", "probe"], capture_output=True, text=True)
        self.assertIn("Method not found", r.stderr)
        self.backend.send_signal(signal.SIGTERM)
        self.assertEqual(self.backend.wait(), 0)
        out = self.backend.output()
        self.assertIn("Signal 1 handled...", out)
        self.assertIn("Signal 10 handled...", out)
        intervals = [l.split("Logging interval ")[1] for l in out.splitlines() if "Logging interval " in l]
        self.assertEqual(intervals, ["300 s", "120 s", "45 s"])
        r = subprocess.run([ARGS.ubus, "call", "vemra", "probe"], capture_output=True, text=True)
        self.assertIn("Not found", r.stderr)


class Recordings(BackendCase):
    """Raw bytes and snapshots on file, written at the end at the latest."""
    sim1_args = ReceivedTraffic.sim1_args
    sim2_args = ReceivedTraffic.sim2_args

    def setUp(self):
        write_settings(1, raw=True)
        os.makedirs(RECORDINGS, exist_ok=True)
        super().setUp()

    def test_every_received_byte_is_recorded_on_its_line_by_the_end(self):
        self.sim1.wait()
        self.sim2.wait()
        # Published means recorded: the data path records every chunk first.
        self.wait_for_line_bytes(self.sim1, 1)
        self.wait_for_line_bytes(self.sim2, 2)
        self.backend.send_signal(signal.SIGTERM)
        self.assertEqual(self.backend.wait(), 0)
        files = sorted(os.listdir(RECORDINGS))
        raw = {}
        for name in (n for n in files if n.endswith("_raw.kelo")):
            for line, data in raw_by_line(read_records(os.path.join(RECORDINGS, name))).items():
                raw[line] = raw.get(line, b"") + data
        # The probe of the virtual line is not recorded.
        self.assertEqual(sorted(raw), [1, 2])
        self.assertEqual(raw[1], b"".join(b for _, b in self.sim1.sent()))
        self.assertEqual(raw[2], b"".join(b for _, b in self.sim2.sent()))
        # A snapshot per second: each the same kinds as the current-packets file.
        current = read_records("/var/run/vemra/current_packets.kelo")
        self.assertEqual(current[0][0], 0x44)
        kinds = lambda recs: sorted(body[:8] for kind, _, body in recs if kind == 0x66)
        sent = [b for k, b in self.sim1.sent() + self.sim2.sent() if k == "packet"]
        self.assertEqual(kinds(current), sorted({packet_record_body(p)[:8] for p in sent}))
        snapshots = []
        for name in (n for n in files if n.endswith("_packets.kelo")):
            snapshots += read_records(os.path.join(RECORDINGS, name))
        sets = [stamp for kind, stamp, _ in snapshots if kind == 0x44]
        self.assertGreaterEqual(len(sets), 3)
        # One in each second at most: the 500-ms ticks that take them keep a
        # millisecond's play between the wall clock and the timer's.
        self.assertTrue(all(b // 1000 > a // 1000 for a, b in zip(sets, sets[1:])), sets)


class StartUp(unittest.TestCase):
    def setUp(self):
        self.sims = []

    def tearDown(self):
        for s in self.sims:
            s.stop()

    def with_lines(self):
        self.sims = [Sim("/dev/ttyS1", *BackendCase.idle), Sim("/dev/ttyS2", *BackendCase.idle)]

    def test_failures_exit_with_1(self):
        cases = [
            ("unknown option", {}, ["-x"], "Unknown option x"),
            ("no vault key", {"vault": False}, [], "/tmp/vemra-vault.key"),
            ("bad vault key", {"vault": b"\x84\x1a\x0f\xb9\x64\xc2"}, [], "Invalid temp keys file root length"),
            ("no vault key in the background", {"vault": False}, ["-d"], "/tmp/vemra-vault.key"),
            ("unknown hardware", {"hardware_id": "QQ1"}, [], "Unknown HardwareId"),
            ("no serial port", {}, [], "Unable to open Kelo UART"),
        ]
        for name, fixtures, args, message in cases:
            with self.subTest(name):
                write_fixtures(**fixtures)
                r = run_backend(*args)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                if message:
                    self.assertIn(message, r.stdout + r.stderr)

    def test_background_start_returns_0_once_running(self):
        write_fixtures()
        self.with_lines()
        broker = Broker()
        try:
            r = run_backend("-d")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            broker.publish("kelo/virtual/tx/raw", b"\x42")
            self.assertTrue(wait_for(lambda: broker.payloads("kelo/virtual/rx/raw") == [b"\x42"]))
        finally:
            broker.close()
            stop_all(ARGS.backend)


class NoBroker(unittest.TestCase):
    """Run on its own without a broker (the backend-e2e-nobroker test)."""

    def test_start_fails_without_a_broker(self):
        try:
            socket.create_connection(("127.0.0.1", 1883), 1).close()
            self.skipTest("a broker is running")
        except OSError:
            pass
        write_fixtures()
        sims = [Sim("/dev/ttyS1", *BackendCase.idle), Sim("/dev/ttyS2", *BackendCase.idle)]
        try:
            r = run_backend()
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertIn("Unable to connect to MQTT broker", r.stdout)
        finally:
            for sim in sims:
                sim.stop()


class SlowSubscriptions(unittest.TestCase):
    """Run on its own without the sandbox's broker (the backend-e2e-slowsub test):
    a broker on 1884 behind a proxy on 1883 that holds every SUBSCRIBE for a second."""

    HOLD = 1.0

    def setUp(self):
        self.sims = []
        try:
            socket.create_connection(("127.0.0.1", 1883), 1).close()
            self.skipTest("a broker is running")
        except OSError:
            pass
        self.mosquitto = Mosquitto(1884)
        self.listener = socket.create_server(("127.0.0.1", 1883))
        threading.Thread(target=self._accept, daemon=True).start()

    def tearDown(self):
        stop_all(ARGS.backend)
        for s in self.sims:
            s.stop()
        self.listener.close()
        self.mosquitto.stop()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            for _ in range(200):
                try:
                    upstream = socket.create_connection(("127.0.0.1", 1884))
                    break
                except OSError:
                    time.sleep(0.05)
            threading.Thread(target=self._pass, args=(upstream, client, False), daemon=True).start()
            threading.Thread(target=self._pass, args=(client, upstream, True), daemon=True).start()

    def _pass(self, source, sink, hold):
        """Copies whole MQTT packets; with `hold`, each SUBSCRIBE waits first."""
        data = b""
        try:
            while True:
                chunk = source.recv(65536)
                if not chunk:
                    break
                data += chunk
                while len(data) >= 2:
                    length, shift, pos = 0, 0, 1
                    while pos < len(data) and pos < 5:
                        length |= (data[pos] & 0x7F) << shift
                        shift += 7
                        pos += 1
                        if not data[pos - 1] & 0x80:
                            break
                    else:
                        break
                    if len(data) < pos + length:
                        break
                    packet, data = data[:pos + length], data[pos + length:]
                    if hold and packet[0] >> 4 == 8:
                        time.sleep(self.HOLD)
                    sink.sendall(packet)
        except OSError:
            pass
        finally:
            sink.close()

    def test_background_start_returns_once_the_subscriptions_are_active(self):
        write_fixtures()
        self.sims = [Sim("/dev/ttyS1", *BackendCase.idle), Sim("/dev/ttyS2", *BackendCase.idle)]
        broker = Broker()
        try:
            started = time.monotonic()
            r = run_backend("-d", timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertGreaterEqual(time.monotonic() - started, self.HOLD)
            broker.publish("kelo/virtual/tx/raw", b"\x42")
            self.assertTrue(wait_for(lambda: broker.payloads("kelo/virtual/rx/raw") == [b"\x42"]))
        finally:
            broker.close()


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--backend", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--ubus", default="ubus")
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
