"""The bus value cache end to end, inside tools/nsrun (--overlay /dev).

A broker of the test's own (so that it can be restarted), the bus simulator
on /dev/ttyS1 and /dev/ttyS2, vemra-backend, vemra-kelo-cache-daemon started
after the broker as the device starts it, and cache clients
(kelo-cache-probe) subscribing values by packet field, by value id and by
hash. The bus requests are watched on "kelo/1/tx/raw" with the shared broker
watcher (tests/support/vm_e2e.py).
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import vm_e2e  # noqa: E402
from vm_e2e import wait_for  # noqa: E402

ARGS = None
A, B = 0x7321, 0x7E21

SIM_CONFIG = {
    "controllers": [
        {
            "name": "solar", "address": "0x7321", "offer_to": "0x0020", "offer_every": 1.0, "offer_hold": 0.5,
            "caps1": "0x1000", "changeset": "0x12345678",
            "packets": [{"destination": "0x0010", "command": "0x0100", "frames": 4, "every": 0.5, "data": "solar"}],
            "values": [
                {"id": "0x0123", "sub": 0, "value": 600, "min": 200, "max": 950, "hash": "0x1A2B3C4D"},
                {"id": "0x0124", "sub": 0, "value": 80, "min": 0, "max": 100},
                {"id": "0x0124", "sub": 1, "value": -25, "min": -100, "max": 100, "ramp": [1, 0.3]},
            ],
        },
        {
            "name": "meter", "address": "0x7E21", "offer_to": "0x0020", "offer_every": 1.3, "offer_hold": 0.5,
            "packets": [{"destination": "0x0010", "command": "0x0100", "frames": 2, "every": 1.5, "data": "zero"}],
            "values": [{"id": "0x0010", "sub": 0, "value": 12345, "ramp": [1, 0.3]}],
        },
    ]
}

PROBE_ENTRIES = [
    "field:01_0010_7321_10_0100_temp_collector",  # 0: packet field
    "id:0x7321:0x0124:1:1000",                     # 1: by value id, sub-index 1
    "hash:0x7321:0x1A2B3C4D:0:1000",               # 2: by hash
    "id:0x7E21:0x0010:0:1000",                     # 3: the other device
]


TX, RX, STATUS = "kelo/1/tx/raw", "kelo/1/rx/raw", "kcd/v1/status/online"


def datagram(raw):
    vals = [b | (0x80 if raw[14] >> i & 1 else 0) for i, b in enumerate(raw[8:14])]
    return {"dst": raw[1] | raw[2] << 8, "src": raw[3] | raw[4] << 8, "cmd": raw[6] | raw[7] << 8,
            "id": vals[0] | vals[1] << 8}


def watch():
    """The cache daemon's bus requests, the line's bytes and the status topic."""
    return vm_e2e.BrokerWatch([TX, RX, STATUS])


def requests_since(w, since):
    """The datagrams sent on the line since the monotonic time `since`."""
    with w.lock:
        return [datagram(p) for t, p, at in w.messages if t == TX and at >= since and len(p) == 16]


def reads_since(w, since, device, value_id, sub):
    return [d for d in requests_since(w, since)
            if d["dst"] == device and d["cmd"] == 0x0300 | sub and d["id"] == value_id]


class Probe:
    """A cache client: its notifications as (entry, value) pairs."""

    def __init__(self, name, entries):
        self.lines = []
        self.lock = threading.Lock()
        self.proc = subprocess.Popen([ARGS.probe, "--client", name, "--notify", f"{name}/notify", "--spec", ARGS.ksf,
                                      *entries], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        assert wait_for(lambda: "ready" in self.snapshot()), self.snapshot()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append((time.monotonic(), line.strip()))

    def snapshot(self, since=0.0):
        with self.lock:
            return [l for t, l in self.lines if t >= since]

    def values(self, entry, since=0.0):
        out = []
        for line in self.snapshot(since):
            parts = line.split()
            if parts[0] == "value" and int(parts[1]) == entry and "cached=1" in parts:
                out.append(int(parts[-1].split("=")[1]))
        return out

    def send(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        self.proc.wait(10)


class CacheEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="cache-e2e-")
        vm_e2e.write_device()
        config = os.path.join(cls.dir, "sim.json")
        vm_e2e.write_file(config, json.dumps(SIM_CONFIG))
        cls.broker = vm_e2e.Mosquitto()
        cls.sims = [
            vm_e2e.Process([ARGS.sim, "--pty", "/dev/ttyS1", "--baud", "0", "--config", config,
                            "--silence-on-usr2", hex(B)]),
            vm_e2e.Process([ARGS.sim, "--pty", "/dev/ttyS2", "--baud", "0", "--packets", "0", "--offer-every", "0",
                            "--duration", "3600"]),
        ]
        for s in cls.sims:
            assert s.wait_output("pty "), s.output()
        wait_for(lambda: os.path.exists("/dev/ttyS1") and os.path.exists("/dev/ttyS2"), what="the simulators' lines")
        cls.backend = vm_e2e.Process([ARGS.backend])
        cls.watch = watch()
        # The backend is up once the line's bytes arrive on its receive topic.
        if not wait_for(lambda: cls.watch.payloads(RX) or not cls.backend.running(), 60.0) or \
                not cls.backend.running():
            lines = {p: (os.path.realpath(p), os.path.exists(p)) for p in ("/dev/ttyS1", "/dev/ttyS2")}
            raise AssertionError("backend did not come up: " + cls.backend.output() +
                                 " lines: %r, simulators: %r" % (lines, [s.running() for s in cls.sims]))
        cls.start_daemon()
        cls.probe = Probe("e2e", PROBE_ENTRIES)

    @classmethod
    def start_daemon(cls):
        cls.daemon = vm_e2e.Process([ARGS.daemon, "-v", "-v"])

    @classmethod
    def tearDownClass(cls):
        cls.probe.stop()
        for p in [cls.daemon, cls.backend, *cls.sims]:
            p.stop()
        cls.watch.close()
        cls.broker.stop()

    def status(self):
        return self.watch.payloads(STATUS)

    def fresh(self, entry, timeout=20.0, count=2):
        """Waits for `count` new values of an entry; returns them."""
        since = time.monotonic()
        self.assertTrue(wait_for(lambda: len(self.probe.values(entry, since)) >= count, timeout),
                        f"entry {entry}: {self.probe.snapshot(since)[-10:]}")
        return self.probe.values(entry, since)

    def test_1_values_flow_by_field_id_and_hash(self):
        collector = self.fresh(0)
        self.assertTrue(all(100 <= v <= 800 for v in collector), collector)  # x 0.1 degrees
        ramp = self.fresh(1, count=3)
        self.assertTrue(-100 <= ramp[0] <= 100)
        self.assertGreater(len(set(ramp)), 1, "the measured value changes")
        self.assertEqual(self.fresh(2, count=1)[0], 600)
        self.assertGreaterEqual(self.fresh(3, count=1)[0], 12345)

    def test_2_write_reaches_the_device(self):
        since = time.monotonic()
        self.probe.send("write 2 700")
        self.assertTrue(wait_for(lambda: 700 in self.probe.values(2, since)), self.probe.snapshot(since)[-10:])
        # A checked write (Caps1 0x1000) of id 0x0123 went out to the device.
        writes = [d for d in requests_since(self.watch, since) if d["cmd"] == 0x1A00]
        self.assertEqual([(d["dst"], d["id"]) for d in writes][:1], [(A, 0x0123)])

    def test_3_killed_client_is_cleaned_up(self):
        other = Probe("doomed", ["id:0x7321:0x0124:0:500"])
        self.assertTrue(wait_for(lambda: 80 in other.values(0)), other.snapshot())
        other.stop(signal.SIGKILL)
        killed = time.monotonic()
        # The will removes its subscription: no more reads of its value.
        self.assertTrue(wait_for(lambda: not reads_since(self.watch, time.monotonic() - 3.0, A, 0x0124, 0)))
        self.assertTrue(self.daemon.wait_output("Cleanup for subscription 0x"))
        self.assertTrue(reads_since(self.watch, killed, A, 0x0124, 1) or self.fresh(1, count=1))

    def test_4_silent_device_does_not_block_the_others(self):
        self.fresh(3, count=1)
        self.sims[0].send_signal(signal.SIGUSR2)  # the meter goes quiet
        time.sleep(0.5)
        before = max(self.probe.values(1) or [0])
        values = self.fresh(1, count=3, timeout=30.0)
        self.assertNotEqual(values[-1], before)
        self.assertEqual(self.fresh(2, count=1)[0] in (600, 700), True)

    def test_5_daemon_restart_and_broker_restart(self):
        self.assertEqual(self.daemon.stop(), 0)
        self.assertTrue(wait_for(lambda: self.status() and self.status()[-1] == b"false"))
        type(self).start_daemon()
        self.assertTrue(wait_for(lambda: self.status()[-1] == b"true"))
        self.fresh(1, count=2, timeout=30.0)
        self.fresh(2, count=1, timeout=30.0)

        self.broker.stop()
        time.sleep(1.0)
        self.broker.start()
        self.fresh(1, count=2, timeout=40.0)
        self.fresh(0, count=1, timeout=20.0)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    for name in ("backend", "daemon", "probe", "sim", "ksf-build", "spec-json"):
        ap.add_argument("--" + name, required=True)
    ARGS, rest = ap.parse_known_args()
    ARGS.ksf = os.path.join(tempfile.mkdtemp(prefix="cache-ksf-"), "spec.ksf")
    subprocess.run([ARGS.ksf_build, ARGS.spec_json, "-o", ARGS.ksf], check=True)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
