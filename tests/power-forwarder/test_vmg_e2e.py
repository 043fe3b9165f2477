"""vmg end to end, inside tools/nsrun: a libmodbus meter stand-in on
127.0.0.1:1502, a broker of the test's own on 127.0.0.1:1883 (so it can be
stopped and started), and the power messages on "vemra/lpc/request" read
with paho and decoded with cbor2.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import cbor2
import paho.mqtt.client as mqtt

ARGS = None
METER_PORT = 1502
TOPIC = "vemra/lpc/request"
WORK = tempfile.mkdtemp(prefix="vmg-")


def wait_for(predicate, timeout=20.0, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.02)
    if not predicate():
        raise AssertionError("timed out waiting for " + what)


class Broker:
    def __init__(self):
        self.conf = os.path.join(WORK, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write("listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest none\n")
        self.process = None

    def start(self):
        self.process = subprocess.Popen(["mosquitto", "-c", self.conf])
        wait_for(self._accepts, what="broker")

    def _accepts(self):
        import socket
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", 1883)) == 0

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.process = None


class Listener:
    """The power messages in order of arrival, decoded."""

    def __init__(self):
        self.messages = []
        self.lock = threading.Lock()
        self.subscribed = threading.Event()
        self.client = mqtt.Client()
        self.client.on_connect = lambda c, u, f, rc: c.subscribe(TOPIC)
        self.client.on_subscribe = lambda c, u, mid, q: self.subscribed.set()
        self.client.on_message = self._on_message
        self.client.reconnect_delay_set(0.1, 0.5)
        self.client.connect("127.0.0.1", 1883)
        self.client.loop_start()
        assert self.subscribed.wait(10)

    def _on_message(self, client, userdata, msg):
        with self.lock:
            self.messages.append(cbor2.loads(msg.payload))

    def count(self):
        with self.lock:
            return len(self.messages)

    def all(self):
        with self.lock:
            return list(self.messages)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


class Meter:
    def __init__(self, registers):
        args = [ARGS.meter, str(METER_PORT)] + ["%d=%d" % (a, v) for a, v in sorted(registers.items())]
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline().strip() == "ready"

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()


def write_config(name, **overrides):
    config = {"host": "127.0.0.1", "port": METER_PORT, "deviceId": 1, "unit": 46, "valueRegister": 0,
              "dataType": "u16", "scalingRegister": 0, "pollInterval": 0.1, "reconnectInterval": 0.2}
    config.update(overrides)
    path = os.path.join(WORK, name + ".json")
    with open(path, "w") as f:
        json.dump(config, f)
    return path


class Vmg:
    def __init__(self, config, *options):
        self.log = open(os.path.join(WORK, "vmg-%d.log" % time.monotonic_ns()), "w+")
        self.process = subprocess.Popen([ARGS.vmg, "-v", "-v", "-v", *options, "/missing/config.json", config],
                                        stdout=self.log, stderr=subprocess.STDOUT)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(2)
        status = self.process.wait(20)
        self.log.close()
        return status

    def output(self):
        with open(self.log.name) as f:
            return f.read()


# One value per data type and byte order at its own address:
# (address, registers, type, bigEndian, unit, expected message)
CASES = [
    (0, [0x1234], "u16", False, 46, [2, 4660]),
    (2, [0x1234], "u16", True, 46, [2, 13330]),
    (4, [0xFFFE], "i16", False, 46, [2, -2]),
    (6, [0xFEFF], "i16", True, 46, [2, -2]),
    (10, [0x5678, 0x1234], "u32", False, 46, [2, 0x12345678]),
    (12, [0x1234, 0x5678], "u32", True, 46, [2, 0x34127856]),
    (14, [0xFFFF, 0xFFFF], "i32", False, 46, [2, -1]),
    (16, [0xFFFF, 0xFFFF], "i32", True, 46, [2, -1]),
    (20, [0x0064, 0, 0, 0], "u64", False, 46, [2, 100]),
    (24, [0, 0, 0, 0x6400], "u64", True, 46, [2, 100]),
    (28, [0xFF9C, 0xFFFF, 0xFFFF, 0xFFFF], "i64", False, 46, [2, -100]),
    (32, [0xFFFF, 0xFFFF, 0xFFFF, 0x9CFF], "i64", True, 46, [2, -100]),
    (40, [0x0000, 0x3FC0], "float", False, 47, [2, 1500]),
    (42, [0x3FC0, 0x0000], "float", True, 48, [2, 1500000]),
    (44, [0x0000, 0x0000, 0x4A00, 0x4093], "double", False, 46, [2, 1234]),
    (48, [0x9340, 0x004A, 0x0000, 0x0000], "double", True, 46, [2, 1234]),
    (52, [0xC0A3, 0x3333], "float", True, 46, [2, -5]),          # -5.1 truncates toward zero
    (54, [7], "u8", False, 47, [0, 0]),                           # decodes to no value
    (56, [1], "boolean", False, 47, [0, 0]),
    (60, [0x2800, 0xEE6B], "u32", False, 46, [0, 0]),             # 4e9 does not fit
    (62, [0x7F80, 0x0000], "float", True, 47, [0, 0]),            # infinity
    (64, [0x0000, 0x4F00], "float", False, 46, [0, 0]),           # 2^31 does not fit
]


class Forwarder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.broker = Broker()
        cls.broker.start()

    def setUp(self):
        if self.broker.process is None:
            self.broker.start()
        self.listener = Listener()
        self.running = []

    def tearDown(self):
        for thing in self.running:
            thing.stop()
        self.listener.close()

    def start(self, thing):
        self.running.append(thing)
        return thing

    def test_every_type_and_byte_order(self):
        registers = {}
        for address, values, *_ in CASES:
            for i, v in enumerate(values):
                registers[address + i] = v
        self.start(Meter(registers))
        for address, values, data_type, big_endian, unit, expected in CASES:
            with self.subTest(type=data_type, big_endian=big_endian, address=address):
                before = self.listener.count()
                vmg = Vmg(write_config("case", valueRegister=address, dataType=data_type, bigEndian=big_endian,
                                       unit=unit))
                wait_for(lambda: self.listener.count() > before, what="message of %s" % data_type)
                self.assertEqual(vmg.stop(), 0)
                self.assertEqual(self.listener.all()[before], expected + [1])

    def test_counter_meter_restart_and_no_value(self):
        meter = self.start(Meter({0: 0x0102}))
        self.start(Vmg(write_config("restart", dataType="i16")))
        wait_for(lambda: self.listener.count() >= 30, what="30 messages")
        messages = self.listener.all()[:30]
        self.assertEqual([m[2] for m in messages], [n % 24 for n in range(1, 31)])
        self.assertTrue(all(m[:2] == [2, 0x0102] for m in messages))

        # The meter vanishes: every poll fails; the no-value message goes out
        # on the 3rd, 7th, 11th ... failed poll, on the schedule.
        meter.stop()
        stopped_at = self.listener.count()
        wait_for(lambda: sum(1 for m in self.listener.all()[stopped_at:] if m[0] == 0) >= 3,
                 what="three no-value messages")
        after = self.listener.all()[stopped_at:]
        failures = [m for m in after if m[0] == 0]
        self.assertTrue(all(m[:2] == [0, 0] for m in failures))
        counters = [m[2] for m in self.listener.all()]
        self.assertEqual(counters, [n % 24 for n in range(1, len(counters) + 1)])

        # The meter comes back with another value: a new connection picks it up.
        self.start(Meter({0: 0xFFF6}))
        wait_for(lambda: any(m[:2] == [2, -10] for m in self.listener.all()), what="value after meter restart")

    def test_broker_restart(self):
        self.start(Meter({0: 42}))
        vmg = self.start(Vmg(write_config("broker")))
        wait_for(lambda: self.listener.count() >= 3, what="first messages")
        self.listener.close()
        self.broker.stop()
        self.broker.start()
        self.listener = Listener()
        wait_for(lambda: self.listener.count() >= 3, what="messages after broker restart")
        self.assertEqual(self.listener.all()[-1][:2], [2, 42])
        self.assertIsNone(vmg.process.poll())

    def test_command_line_host_wins_and_unreachable_meter_at_start(self):
        # Nothing answers on 127.0.0.2: "-m" must win over the file's host.
        self.start(Meter({5: 77}))
        self.start(Vmg(write_config("host", host="127.0.0.2", valueRegister=5), "-m", "127.0.0.1"))
        wait_for(lambda: any(m[:2] == [2, 77] for m in self.listener.all()), what="value via -m host")

    def test_start_without_meter_gives_up_then_recovers(self):
        # "-R" bounds the start-up connection; polls then report no value and
        # a later poll connects with a new context once the meter is there.
        vmg = self.start(Vmg(write_config("late", valueRegister=3), "-R", "1"))
        wait_for(lambda: any(m[0] == 0 for m in self.listener.all()), what="no-value message")
        self.assertIn("giving up", vmg.output())
        self.start(Meter({3: 9}))
        wait_for(lambda: any(m[:2] == [2, 9] for m in self.listener.all()), what="value once the meter is up")

    def test_failed_start_up_exits_non_zero(self):
        cases = [
            ("bad type", [write_config("badtype", dataType="f32")], "reading modbus configuration failed"),
            ("no file", ["/missing/a.json"], "parsing commandline parameters failed"),
            ("no argument", [], "missing config filename"),
        ]
        for name, args, text in cases:
            with self.subTest(name):
                result = subprocess.run([ARGS.vmg, *args], capture_output=True, text=True, timeout=20)
                self.assertEqual(result.returncode, 1)
                self.assertIn(text, result.stdout)
        usage = subprocess.run([ARGS.vmg, "-h", "x"], capture_output=True, text=True, timeout=20)
        self.assertEqual(usage.returncode, 1)
        self.assertIn("\t-R\tset max connection retry duration", usage.stdout)

        self.start(Meter({0: 1}))
        self.listener.close()
        self.broker.stop()
        try:
            result = subprocess.run([ARGS.vmg, write_config("nobroker")], capture_output=True, text=True, timeout=30)
        finally:
            self.broker.start()
            self.listener = Listener()
        self.assertEqual(result.returncode, 1)
        self.assertIn("[vmg] initialization of MQTT failed", result.stdout)

    def test_poll_interval_zero_only_waits(self):
        self.start(Meter({0: 1}))
        vmg = Vmg(write_config("nopoll", pollInterval=0), "-D")
        wait_for(lambda: "entering main loop" in vmg.output(), what="main loop")
        self.assertEqual(vmg.stop(), 0)
        self.assertEqual(self.listener.count(), 0)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--vmg", required=True)
    parser.add_argument("--meter", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
