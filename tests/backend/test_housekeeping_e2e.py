"""Housekeeping end to end, inside tools/nsrun (--mosquitto --overlay /dev
--tmpfs /sys/class): the backend on a display-controller variant with the
controller simulator at /dev/ttyS1, the real task runner behind a wrapper
on PATH that records each job's command line, the status LED and the LAN
LEDs plain files at their sysfs paths, a scripted switch, power-control
messages published with cbor2 as the Modbus/TCP server and the power
forwarder send them."""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import unittest

import cbor2

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from vm_e2e import (BrokerWatch, fake_env, install_fake, read_file as read, remove, run, stop_all,  # noqa: E402
                    wait_for, write_device, write_file as write)

ARGS = None
PIN = "/sys/class/gpio/gpio15/value"
AMBER = "/sys/class/leds/amber:system/brightness"
GPIO1 = "/sys/class/gpio/gpio41/value"
GPIO2 = "/sys/class/gpio/gpio42/value"
WORKER_LOG = "/tmp/worker.log"
NOTIFICATION = "/tmp/notifications/notification.LPC.0"

NETDATA = "/sys/class/leds/vemra:eth0:netdata/"

# Each call: the arguments, the shell's ignored-signal mask (SIGPIPE is bit 12)
# and the sockets it inherited; then the real task runner does the job.
RECORDING_WORKER = """#!/bin/sh
echo "$* | $(grep SigIgn /proc/$$/status | cut -f2) | $(ls -l /proc/$$/fd | grep -c socket:)" >> /tmp/worker.log
exec %s "$@"
"""
# The Ethernet switch: port 0 up at 1000 Mbit/s.
SWCONFIG = """#!/bin/sh
printf 'Port 0:\\n\\tlink: port:0 link:up speed:1000baseT full-duplex\\n'
"""

SETTINGS = """
config device 'device'
\toption serial 'ABCDEF123000'

config logging 'logging'
\toption interval '600'

config hmi 'hmi'
\toption powerOriginNeedsNetwork '1'

config modbus 'modbus'
\toption passiveModeTimeout '600'

config vpn 'vpn'
\toption enabled '1'
"""


def write_fixtures():
    write_device("HQ4", articleNr="4711")
    write("/etc/config/vemra", SETTINGS)
    install_fake("vemra-worker", RECORDING_WORKER % ARGS.worker)
    write("/usr/sbin/swconfig", SWCONFIG, 0o755)
    for name in ("trigger", "device_name", "link", "rx", "tx", "brightness"):
        write(NETDATA + name, "-")
    for gpio in (18, 19):
        write("/sys/class/gpio/gpio%d/value" % gpio, "-")
    write(AMBER, "-\n")
    os.makedirs(os.path.dirname(PIN), exist_ok=True)
    remove(WORKER_LOG, NOTIFICATION, "/var/state/vemra")


def start_backend(case):
    # "-d" returns once the subscriptions are active.
    r = run([ARGS.backend, "-d"], env=fake_env())
    case.assertEqual(r.returncode, 0, r.stdout)


def stop_backend(case):
    # The daemon the "-d" parent left: the only one in this PID namespace.
    case.assertTrue(stop_all(ARGS.backend), "the backend did not end on SIGTERM")


class Housekeeping(unittest.TestCase):
    def setUp(self):
        write_fixtures()
        self.dir = tempfile.mkdtemp(prefix="hmi-sim-")
        self.sim = subprocess.Popen([ARGS.sim, "--pty", "/dev/ttyS1", "--dir", self.dir, "--gpio", PIN],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.assertTrue(self.sim.stdout.readline().startswith("pty "))
        self.broker = BrokerWatch("vemra/#")
        start_backend(self)

    def tearDown(self):
        stop_backend(self)
        self.broker.close()
        self.sim.terminate()
        self.sim.wait(10)
        self.sim.stdin.close()
        self.sim.stdout.close()

    def power_data(self):
        log = read(os.path.join(self.dir, "requests.jsonl")) or ""
        return [e["params"] for e in map(json.loads, log.splitlines()) if e["method"] == 24]

    def publish(self, items):
        self.broker.publish("vemra/lpc/request", cbor2.dumps(items))

    def test_jobs_start_with_their_command_lines_sigpipe_at_default_and_no_sockets(self):
        self.assertTrue(wait_for(lambda: (read(WORKER_LOG) or "").count("--updateLanLeds") >= 2))
        calls = [line.split(" | ") for line in read(WORKER_LOG).splitlines()]
        options = [c[0] for c in calls]
        self.assertIn("--updateVpnPortalState", options)
        # With the display controller the update query does not install.
        self.assertIn("--queryAllAutoUpdates", options)
        self.assertNotIn("--queryAllAutoUpdates --performAutoUpdates", options)
        for c in calls:
            self.assertEqual(int(c[1], 16) & (1 << 12), 0, c)
            # The backend's broker connection stays its own.
            self.assertEqual(c[2], "0", c)

    def test_lan_led_job_shows_the_link_on_the_leds(self):
        # The real task runner: a gigabit link without Wi-Fi on this variant
        # lights gpio18 and hands the network LED to the netdev trigger.
        self.assertTrue(wait_for(lambda: read("/sys/class/gpio/gpio18/value") == "1\n"),
                        read("/sys/class/gpio/gpio18/value"))
        self.assertEqual(read("/sys/class/gpio/gpio19/value"), "0\n")
        self.assertEqual((read(NETDATA + "trigger"), read(NETDATA + "device_name")), ("netdev\n", "eth0\n"))
        self.assertTrue(wait_for(lambda: "option lanLedState '2'" in (read("/var/state/vemra") or "")))

    def test_status_led_blinks_led_2_while_the_bus_is_silent(self):
        # One file for both outputs: LED 2 on writes "0", off "1", once a second.
        seen = []

        def blink():
            value = read(AMBER)
            if value in ("0\n", "1\n") and (not seen or seen[-1] != value):
                seen.append(value)
            return len(seen) >= 3

        self.assertTrue(wait_for(blink), seen)

    def test_power_messages_reach_the_controller_with_counter_and_modes(self):
        # Nothing received yet: time-out data, and the notification for the user.
        self.assertTrue(wait_for(lambda: self.power_data() and read(NOTIFICATION) is not None))
        self.assertEqual(self.power_data()[0], [0, 0])
        note = read(NOTIFICATION).split("|")
        self.assertEqual(note[1:], ["0", "LPC", "0", "Timeout"])

        self.publish([1, 8000, 6])
        self.assertTrue(wait_for(lambda: [1, 7, 8000] in self.power_data()))
        self.assertTrue(wait_for(lambda: read(NOTIFICATION) is None))
        self.publish([3, 5000, 7])
        self.publish([4, 60, 8])
        self.assertTrue(wait_for(lambda: [3, 9, 5000] in self.power_data()))
        self.publish([2, -3000, 10])
        self.assertTrue(wait_for(lambda: [2, 10, (1 << 64) - 3000] in self.power_data()))
        # A message that is not three items switches to time-out data (the
        # kind changes from limited target, so the counter moves on from 0).
        self.broker.publish("vemra/lpc/request", cbor2.dumps([1, 2]))
        self.assertTrue(wait_for(lambda: self.power_data()[-1] == [0, 1]))
        self.assertTrue(wait_for(lambda: read(NOTIFICATION) is not None))


class GpioStatusLeds(unittest.TestCase):
    """A variant with two bus lines and the two GPIO LEDs: the pattern follows
    the bus, the WAN connectivity and the VPN state, read again at every tick."""

    def setUp(self):
        write_fixtures()
        write("/usr/share/vemra/firmware-info.json", json.dumps({"hardwareId": "GX7"}))
        write("/etc/config/vemra", SETTINGS.replace("enabled '1'", "enabled '0'"))
        write("/var/state/vemra", "config wan 'wan'\n\toption connectivity '100'\n")
        for path in (GPIO1, GPIO2):
            write(path, "-\n")
        write("/sys/class/gpio/gpio37/value", "1\n")
        self.sims = []
        for link in ("/dev/ttyS1", "/dev/ttyS2"):
            sim = subprocess.Popen([ARGS.kelo_sim, "--pty", link], stdout=subprocess.PIPE, text=True)
            self.assertTrue(sim.stdout.readline().startswith("pty "))
            self.sims.append(sim)
        start_backend(self)

    def tearDown(self):
        stop_backend(self)
        for sim in self.sims:
            sim.terminate()
            sim.wait(10)
            sim.stdout.close()

    def leds(self):
        return read(GPIO1), read(GPIO2)

    def test_pattern_follows_bus_network_and_vpn(self):
        led1_on, led2_on = ("0\n", "1\n"), ("1\n", "0\n")
        self.assertTrue(wait_for(lambda: self.leds() == led1_on), self.leds())

        # VPN enabled but not connected: LED 1 blinks.
        write("/etc/config/vemra", SETTINGS)
        seen = []

        def blink():
            state = self.leds()
            if not seen or seen[-1] != state:
                seen.append(state)
            return len(seen) >= 4

        self.assertTrue(wait_for(blink))
        self.assertTrue(set(seen) <= {led1_on, ("1\n", "1\n")}, seen)

        # Poor connectivity: LED 2 on.
        write("/var/state/vemra", "config wan 'wan'\n\toption connectivity '40'\n")
        self.assertTrue(wait_for(lambda: self.leds() == led2_on), self.leds())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--backend", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--kelo-sim", required=True)
    parser.add_argument("--worker", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
