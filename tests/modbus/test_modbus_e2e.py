"""vemra-kelo-modbus-daemon end to end, inside tools/nsrun (--tmpfs /etc/vemra).

Each test starts its own broker (so that one can be restarted) and the daemon
with the demo register map (tools/sim/modbus-map.json), then talks to it with
pymodbus and raw sockets and watches the broker.
"""
import argparse
import errno
import glob
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import cbor2
from pymodbus.client import ModbusTcpClient

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import vm_e2e  # noqa: E402
from vm_e2e import wait_for  # noqa: E402

ARGS = None
MAP_PATH = "/etc/vemra/modbus-config.cbor"
LPC_TOPIC = "vemra/lpc/request"
ONLINE_TOPIC = "modbus/status/online"
POWER_TARGET, POWER_LIMITATION, POWER_TIMEOUT = 100, 101, 102


def write_map():
    os.makedirs("/etc/vemra", exist_ok=True)
    scratch = tempfile.mkdtemp()
    spec = os.path.join(scratch, "spec.ksf")
    subprocess.run(["/usr/bin/python3", os.path.join(ARGS.source, "tools/ksf-build"),
                    os.path.join(ARGS.source, "tools/sim/spec.json"), "-o", spec], check=True)
    subprocess.run(["/usr/bin/python3", os.path.join(ARGS.source, "tools/modbus-map-build"),
                    os.path.join(ARGS.source, "tools/sim/modbus-map.json"), "--spec", spec, "-o", MAP_PATH],
                   check=True)
    shutil.rmtree(scratch)


def watch():
    """Everything published on the daemon's topics, in order of arrival."""
    return vm_e2e.BrokerWatch([LPC_TOPIC, ONLINE_TOPIC])


class Daemon(vm_e2e.Process):
    """The daemon at the debug level; `wrapper` runs it (prlimit, say)."""

    def __init__(self, *args, env=None, wrapper=()):
        super().__init__([*wrapper, ARGS.daemon, "-v", *args], env=env)

    def wait_listening(self):
        def up():
            assert self.running(), self.output()
            return vm_e2e.connects(("127.0.0.1", 502))
        assert wait_for(up), self.output()


def request(sock, pdu, tid=1):
    """Sends one Modbus/TCP request and returns the reply's PDU."""
    sock.sendall(struct.pack(">HHHB", tid, 0, len(pdu) + 1, 1) + pdu)
    head = recv_exact(sock, 7)
    tid_back, _, length, _ = struct.unpack(">HHHB", head)
    assert tid_back == tid
    return recv_exact(sock, length - 1)


READ_HOLDING_0 = bytes([3, 0, 0, 0, 1])


def connect_from(host, timeout=5):
    """A connection to the daemon from a loopback address of its own (127.0.0.0/8)."""
    sock = socket.create_connection(("127.0.0.1", 502), timeout=timeout, source_address=(host, 0))
    return sock


def is_closed(sock, timeout=5.0):
    """Whether the daemon closed the connection (EOF within the time-out)."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except TimeoutError:
        return False


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


class ModbusServer(unittest.TestCase):
    def setUp(self):
        write_map()
        self.broker = vm_e2e.Mosquitto()
        self.watch = watch()
        self.daemon = Daemon()
        self.daemon.wait_listening()
        self.client = ModbusTcpClient("127.0.0.1", port=502, timeout=5)
        self.assertTrue(self.client.connect())

    def tearDown(self):
        self.client.close()
        status = self.daemon.stop()
        self.watch.close()
        self.broker.stop()
        self.assertEqual(status, 0, self.daemon.output())

    def test_defaults_and_exceptions_for_unmapped_addresses(self):
        r = self.client.read_input_registers(0, 10, slave=1)
        self.assertFalse(r.isError(), r)
        # The outdoor temperature's default -32768 before any packet; the rest 0.
        self.assertEqual(r.registers[7], 0x8000)
        self.assertEqual(r.registers[:7], [0] * 7)
        self.assertFalse(self.client.read_holding_registers(0, 103, slave=7).isError())
        # Past each table: illegal data address (2).
        for reply in (self.client.read_holding_registers(103, 1, slave=1),
                      self.client.read_input_registers(8, 3, slave=1),
                      self.client.read_coils(1, 1, slave=1),
                      self.client.read_discrete_inputs(0, 3, slave=1),
                      self.client.write_register(500, 1, slave=1)):
            self.assertTrue(reply.isError(), reply)
            self.assertEqual(reply.exception_code, 2)

    def test_power_register_writes_send_power_messages(self):
        def expect(*messages):
            self.assertTrue(wait_for(lambda: len(self.watch.decoded(LPC_TOPIC)) >= len(messages)), self.watch.decoded(LPC_TOPIC))
            self.assertEqual(self.watch.decoded(LPC_TOPIC), list(messages))

        self.assertFalse(self.client.write_register(POWER_TARGET, 5, slave=1).isError())
        expect([1, 5000, 1])
        # Function 16 over three registers of which only the last is a power register.
        self.assertFalse(self.client.write_registers(98, [1, 2, 6], slave=1).isError())
        expect([1, 5000, 1], [1, 6000, 2])
        # The limitation (x 1000) and its timeout (unscaled), in register order.
        self.assertFalse(self.client.write_registers(POWER_LIMITATION, [7, 900], slave=1).isError())
        expect([1, 5000, 1], [1, 6000, 2], [3, 7000, 3], [4, 900, 4])
        # Function 23 as the standard frames it: write the limitation, read the power registers.
        r = self.client.readwrite_registers(read_address=POWER_TARGET, read_count=3,
                                            write_address=POWER_LIMITATION, write_registers=[65535], slave=1)
        self.assertFalse(r.isError(), r)
        self.assertEqual(r.registers, [6, 65535, 900])
        expect([1, 5000, 1], [1, 6000, 2], [3, 7000, 3], [4, 900, 4], [3, 65535000, 5])

        # Refused writes send nothing: a range past the table; nor does an ordinary register.
        self.assertTrue(self.client.write_registers(POWER_TIMEOUT, [1, 2], slave=1).isError())
        self.assertFalse(self.client.write_register(0, 1, slave=1).isError())
        # The counter runs on to 23, then 0.
        for i in range(19):
            self.assertFalse(self.client.write_register(POWER_TIMEOUT, i, slave=1).isError())
        self.assertTrue(wait_for(lambda: len(self.watch.decoded(LPC_TOPIC)) == 24))
        messages = self.watch.decoded(LPC_TOPIC)
        self.assertEqual([m[2] for m in messages], list(range(1, 24)) + [0])
        self.assertEqual(messages[-1], [4, 18, 0])
        self.assertEqual(self.client.read_holding_registers(POWER_TIMEOUT, 1, slave=1).registers, [18])

    def test_slow_and_broken_clients_hold_up_nobody(self):
        slow = socket.create_connection(("127.0.0.1", 502))
        half = struct.pack(">HHHB", 9, 0, 6, 1) + bytes([3, 0])
        slow.sendall(half)
        # Another client is served while the slow one holds half a request
        # (a daemon that waited for the rest would answer nobody meanwhile,
        # and drop the slow one when it gave up on it: see below).
        for _ in range(20):
            self.assertFalse(self.client.read_holding_registers(0, 3, slave=1).isError())
        # The rest of the request, byte by byte, gets its answer.
        for b in bytes([100, 0, 1]):
            slow.send(bytes([b]))
        head = recv_exact(slow, 9)
        self.assertEqual(head[7:9], bytes([3, 2]))
        self.assertEqual(recv_exact(slow, 2), bytes([0, 0]))
        # Several requests in one write are answered in order.
        pipelined = b"".join(struct.pack(">HHHB", t, 0, 6, 1) + bytes([3, 0, t, 0, 1]) for t in (20, 21, 22))
        slow.sendall(pipelined)
        for t in (20, 21, 22):
            self.assertEqual(struct.unpack(">H", recv_exact(slow, 11)[:2])[0], t)
        slow.close()

        # Dropped half-way: the daemon forgets the client.
        broken = socket.create_connection(("127.0.0.1", 502))
        broken.sendall(half)
        broken.close()
        # An impossible MBAP length closes that connection only.
        bad = socket.create_connection(("127.0.0.1", 502))
        bad.sendall(struct.pack(">HHHB", 1, 0, 300, 1) + bytes(10))
        bad.settimeout(5)
        self.assertEqual(bad.recv(10), b"")
        bad.close()
        # A bad quantity is answered with an exception, without a pause
        # (libmodbus's is its response time-out, half a second by default:
        # ten of them would take five seconds, however busy the machine).
        raw = socket.create_connection(("127.0.0.1", 502))
        started = time.monotonic()
        for tid in range(1, 21, 2):
            self.assertEqual(request(raw, bytes([3, 0, 0, 0, 0]), tid), bytes([0x83, 3]))
            self.assertEqual(request(raw, bytes([3, 0, 0, 0, 1]), tid + 1), bytes([3, 2, 0, 0]))
        self.assertLess(time.monotonic() - started, 5.0)
        raw.close()
        self.assertFalse(self.client.read_coils(0, 1, slave=1).isError())
        self.assertIn("Client", self.daemon.output())

    def test_requests_shorter_than_their_function_write_nothing(self):
        self.assertFalse(self.client.write_registers(0, [1, 2, 3], slave=1).isError())
        self.assertFalse(self.client.write_registers(3, [7, 8, 9], slave=1).isError())
        # Function 16 whose MBAP length ends before its values: the daemon must not
        # take the values from whatever the buffer held before.
        cases = (
            ("alone", struct.pack(">HHHB", 5, 0, 7, 1) + bytes([16, 0, 0, 0, 3, 6])),
            ("after pipelined reads",
             b"".join(struct.pack(">HHHB", t, 0, 6, 1) + bytes([3, 0, 0, 0, 1]) for t in range(8))
             + struct.pack(">HHHB", 9, 0, 7, 1) + bytes([16, 0, 0, 0, 100, 200])),
            ("function 23 without its values",
             struct.pack(">HHHB", 5, 0, 11, 1) + bytes([23, 0, 0, 0, 1, 0, 0, 0, 3, 6])),
        )
        for name, frame in cases:
            with self.subTest(name):
                raw = socket.create_connection(("127.0.0.1", 502))
                raw.settimeout(5)
                raw.sendall(frame)
                # Dropped: any answers to the reads before it, then the end.
                closed = False
                try:
                    while raw.recv(4096):
                        pass
                    closed = True
                except TimeoutError:
                    pass
                raw.close()
                r = self.client.read_holding_registers(0, 6, slave=1)
                self.assertFalse(r.isError(), r)
                self.assertEqual(r.registers, [1, 2, 3, 7, 8, 9])
                self.assertTrue(closed)

    def test_online_status_with_its_will_and_a_broker_restart(self):
        self.assertTrue(wait_for(lambda: self.watch.payloads(ONLINE_TOPIC)[-1:] == [b"true"]))
        self.broker.stop()
        self.watch.close()
        # Modbus is served while the broker is away.
        self.assertFalse(self.client.read_holding_registers(0, 3, slave=1).isError())
        self.broker.start()
        self.watch = watch()
        # After the reconnect the power messages go out again.
        def sent():
            self.client.write_register(POWER_TARGET, 3, slave=1)
            return [1, 3000] in [m[:2] for m in self.watch.decoded(LPC_TOPIC)]
        self.assertTrue(wait_for(sent, 20))
        # Killed: the broker publishes the will.
        self.daemon.stop(signal.SIGKILL)
        self.assertTrue(wait_for(lambda: self.watch.payloads(ONLINE_TOPIC)[-1:] == [b"false"], 60))
        self.daemon = Daemon()
        self.daemon.wait_listening()
        self.assertTrue(wait_for(lambda: self.watch.payloads(ONLINE_TOPIC)[-1:] == [b"true"]))

    def test_clean_stop_says_offline(self):
        self.assertTrue(wait_for(lambda: self.watch.payloads(ONLINE_TOPIC)[-1:] == [b"true"]))
        self.assertEqual(self.daemon.stop(), 0)
        self.assertTrue(wait_for(lambda: self.watch.payloads(ONLINE_TOPIC)[-1:] == [b"false"]))
        self.daemon = Daemon()
        self.daemon.wait_listening()


class Connections(unittest.TestCase):
    """How many clients are served, for how long, and what happens beyond."""

    def setUp(self):
        write_map()
        self.broker = vm_e2e.Mosquitto()
        self.daemon = None
        self.socks = []

    def tearDown(self):
        for sock in self.socks:
            sock.close()
        status = 0
        if self.daemon is not None:
            self.daemon.send_signal(signal.SIGCONT)
            status = self.daemon.stop()
        self.broker.stop()
        self.assertEqual(status, 0, self.daemon.output() if self.daemon else "")

    def start(self, **kwargs):
        self.daemon = Daemon(**kwargs)
        self.daemon.wait_listening()

    def open(self, host="127.0.0.1"):
        sock = connect_from(host)
        self.socks.append(sock)
        return sock

    def test_clients_connecting_together_all_get_in(self):
        self.start()
        # The daemon accepts nothing while stopped: every connection must fit
        # into the listen backlog, or its handshake waits.
        self.daemon.send_signal(signal.SIGSTOP)
        pending = []
        for _ in range(16):
            sock = socket.socket()
            sock.setblocking(False)
            self.assertIn(sock.connect_ex(("127.0.0.1", 502)), (0, errno.EINPROGRESS))
            pending.append(sock)
            self.socks.append(sock)
        end = time.monotonic() + vm_e2e.TIMEOUT
        connected = set()
        while len(connected) < len(pending) and time.monotonic() < end:
            _, writable, _ = select.select([], [s for s in pending if s not in connected], [], 0.2)
            for sock in writable:
                if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                    connected.add(sock)
        self.assertEqual(len(connected), 16)
        self.daemon.send_signal(signal.SIGCONT)
        for tid, sock in enumerate(pending, 1):
            sock.setblocking(True)
            sock.settimeout(5)
            self.assertEqual(request(sock, READ_HOLDING_0, tid), bytes([3, 2, 0, 0]))

    def test_a_host_with_many_connections_crowds_out_only_its_own(self):
        self.start()
        other = self.open("127.0.0.3")
        self.assertEqual(request(other, READ_HOLDING_0), bytes([3, 2, 0, 0]))
        many = []
        for _ in range(20):
            many.append(self.open("127.0.0.2"))
            # Each is accepted before the next one comes.
            self.assertEqual(request(many[-1], READ_HOLDING_0), bytes([3, 2, 0, 0]))
        # 16 in all: the other host's one and 15 of the 20; the oldest five went.
        for sock in many[:5]:
            self.assertTrue(is_closed(sock))
        for tid, sock in enumerate(many[5:] + [other], 2):
            self.assertEqual(request(sock, READ_HOLDING_0, tid), bytes([3, 2, 0, 0]))

    def test_out_of_descriptors_waits_instead_of_spinning(self):
        self.start(wrapper=("prlimit", "--nofile=24", "--"))
        served = []
        for _ in range(14):
            sock = self.open()
            try:
                request(sock, READ_HOLDING_0)
                served.append(sock)
            except TimeoutError:
                break
        # The last connection waits in the backlog: the daemon ran out of descriptors.
        waiting = self.socks[-1]
        self.assertNotIn(waiting, served)
        self.assertLess(len(served), 14)
        # It keeps waiting without the loop spinning on the pending connection.
        failures = self.daemon.output().count("Unable to accept client")
        time.sleep(2)
        self.assertLess(self.daemon.output().count("Unable to accept client") - failures, 10)
        # A client that leaves makes room for it at once.
        served[0].close()
        waiting.settimeout(vm_e2e.TIMEOUT)
        self.assertEqual(recv_exact(waiting, 11)[7:], bytes([3, 2, 0, 0]))

    def test_idle_connections_are_closed(self):
        # Five minutes pass in 15 s: the daemon's clocks run twenty times as
        # fast, so that the busy connection, used every half second, stays
        # well within its idle time even when the machine stalls for seconds.
        env = dict(os.environ, LD_PRELOAD=glob.glob("/usr/lib/*/faketime/libfaketime.so.1")[0],
                   FAKETIME="+0 x20", FAKETIME_NO_CACHE="1", ASAN_OPTIONS="verify_asan_link_order=0")
        self.start(env=env)
        idle = self.open()
        busy = self.open()
        self.assertEqual(request(idle, READ_HOLDING_0), bytes([3, 2, 0, 0]))
        end = time.monotonic() + 60
        tid = 1
        while time.monotonic() < end and not is_closed(idle, 0.5):
            tid += 1
            self.assertEqual(request(busy, READ_HOLDING_0, tid), bytes([3, 2, 0, 0]))
        self.assertLess(time.monotonic(), end, "the idle connection stayed open")
        self.assertEqual(request(busy, READ_HOLDING_0, tid + 1), bytes([3, 2, 0, 0]))


def record_data(payload, command):
    """Frame data of a packet record from 0x7321 with the command, else None."""
    if len(payload) < 26:
        return None
    dst, src, _, cmd, length, _ = struct.unpack("<HHHHHH", payload[14:26])
    return payload[26:26 + length] if src == 0x7321 and cmd == command else None


class BusValues(unittest.TestCase):
    """The demo map served from the bus: simulator, backend, cache daemon."""

    @classmethod
    def setUpClass(cls):
        if not ARGS.cache_daemon:
            raise unittest.SkipTest("no cache daemon")
        write_map()
        vm_e2e.write_device("GX7")
        cls.broker = vm_e2e.Mosquitto()
        cls.bus = vm_e2e.BrokerWatch(["kelo/1/rx/packet", "kelo/1/tx/raw"])
        cls.sims = [vm_e2e.Process([ARGS.sim, "--pty", "/dev/ttyS1", "--baud", "0", "--offer-every", "1",
                                    "--offer-hold", "0.5", "--controllers", "1"]),
                    # The backend opens both bus lines; the second stays quiet.
                    vm_e2e.Process([ARGS.sim, "--pty", "/dev/ttyS2", "--baud", "0", "--packets", "0",
                                    "--offer-every", "0", "--duration", "3600"])]
        for sim in cls.sims:
            assert sim.wait_output("pty "), sim.output()
        cls.procs = [vm_e2e.Process([p]) for p in (ARGS.backend, ARGS.cache_daemon)]
        # Packets on the broker show the bus path is up; a program that gave up says so here.
        wait_for(lambda: cls.bus.payloads("kelo/1/rx/packet") or not all(p.running() for p in cls.procs),
                 what="packets from the backend")
        assert all(p.running() for p in cls.procs), [p.output() for p in cls.procs]
        cls.daemon = Daemon()
        cls.daemon.wait_listening()
        cls.client = ModbusTcpClient("127.0.0.1", port=502, timeout=5)
        assert cls.client.connect()

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.daemon.stop()
        for p in [*cls.procs, *cls.sims]:
            p.stop()
        cls.bus.close()
        cls.broker.stop()

    def sent_data(self, command):
        return [d for d in (record_data(r, command) for r in self.bus.payloads("kelo/1/rx/packet")) if d is not None]

    def bus_writes(self):
        """The value writes and reads sent on the bus: destination, command, value id and value."""
        writes = []
        for raw in self.bus.payloads("kelo/1/tx/raw"):
            if len(raw) != 16:
                continue
            vals = [b | (0x80 if raw[14] >> i & 1 else 0) for i, b in enumerate(raw[8:14])]
            writes.append({"dst": raw[1] | raw[2] << 8, "cmd": raw[6] | raw[7] << 8, "id": vals[0] | vals[1] << 8,
                           "value": struct.unpack("<i", bytes(vals[2:6]))[0]})
        return writes

    def test_1_packet_values_fill_input_registers_and_discrete_inputs(self):
        def expected(data):
            collector, bottom, top, flow = struct.unpack("<hhhh", data[:8])
            heat = struct.unpack("<I", data[12:16])[0]
            registers = [v & 0xFFFF for v in (collector, bottom, top, flow, data[8])] + [heat >> 16, heat & 0xFFFF]
            return registers, [bool(data[9] & 1), bool(data[9] & 2)]

        def matches():
            regs = self.client.read_input_registers(0, 7, slave=1).registers
            bits = self.client.read_discrete_inputs(0, 2, slave=1).bits[:2]
            return any(expected(d) == (regs, bits) for d in self.sent_data(0x0100)[-4:])
        self.assertTrue(wait_for(matches, 30), (self.client.read_input_registers(0, 7, slave=1).registers,
                                                [expected(d) for d in self.sent_data(0x0100)[-3:]]))

        def outdoor():
            reg = self.client.read_input_registers(7, 1, slave=1).registers[0]
            return reg != 0x8000 and any(struct.unpack("<h", d[:2])[0] & 0xFFFF == reg
                                         for d in self.sent_data(0x0200))
        self.assertTrue(wait_for(outdoor, 30))

    def test_2_datagram_values_with_sign_width_and_shift(self):
        def served():
            # 0x0124/1 is a measurement of the demo controller: -25 at the
            # start, one up every 2 s.
            held = self.client.read_holding_registers(0, 2, slave=1).registers
            return (held[0] == 600 and -25 <= struct.unpack("<h", struct.pack("<H", held[1]))[0] <= 100 and
                    self.client.read_input_registers(8, 2, slave=1).registers == [0x80C0, 0xFFEE])
        self.assertTrue(wait_for(served, 30), (self.client.read_holding_registers(0, 2, slave=1).registers,
                                               self.client.read_input_registers(8, 2, slave=1).registers))
        # 80 by its hash: bit 0 in coil 0.
        self.assertTrue(wait_for(lambda: self.client.read_coils(0, 1, slave=1).bits[0] is False, 30))

    def test_3_writes_reach_the_device(self):
        self.assertTrue(wait_for(lambda: self.client.read_holding_registers(0, 1, slave=1).registers == [600], 30))
        self.assertFalse(self.client.write_register(0, 700, slave=1).isError())
        self.assertFalse(self.client.write_coil(0, True, slave=1).isError())

        def written(value_id, value):
            return any(r["dst"] == 0x7321 and r["id"] == value_id and r["value"] == value and
                       r["cmd"] in (0x0200, 0x1A00) for r in self.bus_writes())
        self.assertTrue(wait_for(lambda: written(0x0123, 700), 30))
        self.assertTrue(wait_for(lambda: written(0x0124, 1), 30))
        # Read back from the device afterwards, the registers keep the new values.
        self.assertTrue(wait_for(lambda: self.client.read_holding_registers(0, 1, slave=1).registers == [700], 30))
        self.assertTrue(wait_for(lambda: self.client.read_coils(0, 1, slave=1).bits[0] is True, 30))


class Start(unittest.TestCase):
    def test_forwarder_running_means_no_answers(self):
        write_map()
        broker = vm_e2e.Mosquitto()
        vmg_dir = tempfile.mkdtemp()
        vmg = os.path.join(vmg_dir, "vmg")
        shutil.copy("/bin/sleep", vmg)
        forwarder = subprocess.Popen([vmg, "600"])
        daemon = Daemon()
        try:
            daemon.wait_listening()
            sock = socket.create_connection(("127.0.0.1", 502))
            sock.settimeout(1.5)
            sock.sendall(struct.pack(">HHHB", 1, 0, 6, 1) + bytes([3, 0, 0, 0, 1]))
            with self.assertRaises(socket.timeout):
                sock.recv(10)
            sock.close()
        finally:
            forwarder.kill()
            forwarder.wait()
            self.assertEqual(daemon.stop(), 0)
            broker.stop()

    def test_refused_starts(self):
        def bad_map():
            with open(MAP_PATH, "wb") as f:
                f.write(cbor2.dumps([0xE12DCE6A, 0x00010200, [], ["x"] * 7]))

        broker = vm_e2e.Mosquitto()
        cases = [(["-x"], write_map, "Unknown option x"),
                 ([], lambda: vm_e2e.remove(MAP_PATH), "modbus-config.cbor"),
                 ([], bad_map, "Unexpected payload length 7 for file format version 0x00010200"),
                 ([], lambda: write_map() or broker.stop(), "Unable to connect to MQTT broker")]
        for args, setup, text in cases:
            with self.subTest(text=text):
                setup()
                daemon = Daemon(*args)
                self.assertEqual(daemon.wait(30), 1)
                self.assertIn(text, daemon.output())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--cache-daemon")
    parser.add_argument("--backend")
    parser.add_argument("--sim")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
