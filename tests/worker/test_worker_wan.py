"""The task runner's WAN actions, inside tools/nsrun (--tmpfs /etc/config
--tmpfs /etc/init.d) with a private network namespace.

The uplinks are real veth devices named "eth0" and "apcli0" with real
default routes; the interface status on the system bus comes from them (the
bus layer reads the addresses, the default route and /etc/resolv.conf). Two
small DNS servers answer in the namespace: the system's, named in a
resolv.conf of the test's own, and the public one on 8.8.8.8. The network's
init script is a recording stand-in.
"""
import argparse
import json
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from vm_e2e import remove, write_file  # noqa: E402

ARGS = None
STATE = "/var/state/vemra"
CALLS = "/tmp/network-calls"
VIA = "reachability.example.net"
FALLBACK = "pool.ntp.org"
SYSTEM_DNS, PUBLIC_DNS = "10.1.0.1", "8.8.8.8"


class DnsServer:
    """Answers A queries for the names in `names` (NXDOMAIN for others,
    no records for other types); `silent` drops every query."""

    def __init__(self, address):
        self.names = set()
        self.silent = False
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 53))
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            query, peer = self.sock.recvfrom(512)
            if self.silent or len(query) < 12:
                continue
            labels, at = [], 12
            while at < len(query) and query[at] != 0:
                labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
                at += 1 + query[at]
            question = query[12:at + 5]
            qtype = struct.unpack(">H", query[at + 1:at + 3])[0]
            name = ".".join(labels).lower()
            known = name in self.names
            answers = b""
            if known and qtype == 1:
                answers = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton("192.0.2.7")
            flags = 0x8180 | (0 if known else 3)
            header = query[:2] + struct.pack(">HHHHH", flags, 1, 1 if answers else 0, 0, 0)
            self.sock.sendto(header + question + answers, peer)


def sh(*commands):
    for c in commands:
        subprocess.run(c, shell=True, check=True)


def worker(*args):
    r = subprocess.run([ARGS.worker, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
    return r.returncode, r.stdout


def state(option):
    try:
        with open(STATE) as f:
            text = f.read()
    except FileNotFoundError:
        return None
    section = re.search(r"config wan 'wan'\n((?:\t.*\n)*)", text)
    found = section and re.search(r"\toption %s '([^']*)'" % option, section.group(1))
    return found.group(1) if found else None


def reloads():
    try:
        with open(CALLS) as f:
            return f.read().count("reload")
    except FileNotFoundError:
        return 0


def settings(vpn="0", recovery="1", suffix="example.net", wan_extra=""):
    write_file("/etc/config/vemra", (
        "config wan 'wan'\n\toption medium 'ethernet'\n\toption proto 'dhcp'\n\toption ipRecovery '%s'\n%s"
        "config vpn 'vpn'\n\toption enabled '%s'\n\toption viaDomainSuffix '%s'\n") % (recovery, wan_extra, vpn, suffix))


def bus_state(wan_status=None):
    wan = {"device": "eth0"}
    if wan_status is not None:
        wan["status"] = wan_status
    os.makedirs("/var/run/ubus", exist_ok=True)
    write_file("/var/run/ubus/state.json", json.dumps({
        "network.interface.wan": wan, "network.interface.wwan": {"device": "apcli0"},
        "network.interface.wlan": {"device": "ra0"}}))


class Wan(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        sh("ip link add eth0 type veth peer name up0", "ip link add apcli0 type veth peer name up1",
           "ip addr add 10.1.0.2/24 dev eth0", "ip addr add 10.1.0.1/24 dev up0",
           "ip addr add 10.2.0.2/24 dev apcli0", "ip addr add 10.2.0.1/24 dev up1",
           "ip addr add 8.8.8.8/32 dev up0",
           "for d in eth0 up0 apcli0 up1; do ip link set $d up; done")
        cls.system = DnsServer(SYSTEM_DNS)
        cls.public = DnsServer(PUBLIC_DNS)
        write_file("/etc/init.d/network", '#!/bin/sh\necho "$@" >> %s\n' % CALLS, 0o755)

    def setUp(self):
        sh("ip route del default 2>/dev/null || true")
        remove("/etc/resolv.conf", STATE, CALLS)
        write_file("/etc/resolv.conf", "nameserver %s\n" % SYSTEM_DNS)
        self.system.names, self.public.names = set(), set()
        self.system.silent = self.public.silent = False
        settings()
        bus_state()

    def check(self):
        status, out = worker("--checkAndRecoverWan")
        self.assertEqual(status, 0, out)
        return int(state("connectivity"))

    def test_score_table_through_real_routes_and_name_servers(self):
        sh("ip route add default via 10.1.0.1 dev eth0")
        cases = [
            ("the via host through the system's name server", {VIA, FALLBACK}, set(), False, 90),
            ("only the fallback host through the system's", {FALLBACK}, {VIA}, False, 80),
            ("the via host through the public name server", set(), {VIA, FALLBACK}, False, 70),
            ("only the fallback host through the public one", set(), {FALLBACK}, False, 60),
            ("no name resolves", set(), set(), False, 50),
            ("the system's name server is silent: its pass counts as nothing", {VIA}, {VIA}, True, 70),
        ]
        for name, system, public, silent, want in cases:
            with self.subTest(name):
                self.system.names, self.public.names, self.system.silent = system, public, silent
                started = time.monotonic()
                self.assertEqual(self.check(), want)
                # Each look-up waits at most a second.
                self.assertLess(time.monotonic() - started, 15)
        self.assertEqual(reloads(), 0, "every score reached the minimum of 30")

    def test_the_status_decides_before_any_lookup(self):
        sh("ip route add default via 10.1.0.1 dev eth0")
        self.system.names = {VIA}
        cases = [
            ("no address", {"ipv4-address": []}, 20),
            ("no gateway route", {"route": [{"target": "10.1.0.0", "mask": 24, "nexthop": "0.0.0.0"}]}, 30),
            ("a gateway route without next hop", {"route": [{"target": "0.0.0.0", "mask": 0}]}, 30),
            ("no name servers", {"dns-server": []}, 40),
            ("the status names another device", {"device": "eth1"}, 50),
        ]
        for name, status, want in cases:
            with self.subTest(name):
                bus_state(status)
                self.assertEqual(self.check(), want)
        self.assertEqual(reloads(), 1, "only the score below 30 reloads")

    def test_recovery_below_the_minimum(self):
        # No default route: 0; every check reloads, the retries grow to ten.
        for n in range(1, 13):
            self.assertEqual(self.check(), 0)
            self.assertEqual(state("recoverRetries"), "+" * min(n, 10))
        self.assertEqual(reloads(), 12)
        # A good score clears the retries.
        sh("ip route add default via 10.1.0.1 dev eth0")
        self.system.names = {FALLBACK}
        self.assertEqual(self.check(), 80)
        self.assertIsNone(state("recoverRetries"))
        # With the VPN on, 80 is exactly the minimum; 50 is below it.
        settings(vpn="1")
        self.assertEqual(self.check(), 80)
        self.assertEqual(reloads(), 12)
        self.system.names = set()
        self.assertEqual(self.check(), 50)
        self.assertEqual((reloads(), state("recoverRetries")), (13, "+"))
        # Recovery off: no reload whatever the score, the retries cleared.
        settings(vpn="1", recovery="0")
        self.assertEqual(self.check(), 50)
        self.assertEqual((reloads(), state("recoverRetries")), (13, None))

    def test_a_failing_check_stores_nothing_and_reloads_nothing(self):
        sh("ip route add default via 10.1.0.1 dev eth0")
        write_file("/etc/config/vemra", "config wan 'wan'\n\toption ipRecovery '1'\n"
                                        "config vpn 'vpn'\n\toption enabled '0'\n")
        status, out = worker("--checkAndRecoverWan")
        self.assertEqual(status, 1)
        self.assertIn("Unable to lookup proto", out)
        self.assertEqual((state("connectivity"), reloads()), (None, 0))

    def test_default_gateway_and_the_station_uplink(self):
        self.assertEqual(worker("--getDefaultGateway"), (0, "<null>\n"))
        sh("ip route add default dev apcli0")  # no gateway: not a default route with one
        self.assertEqual(worker("--getDefaultGateway"), (0, "<null>\n"))
        sh("ip route replace default via 10.2.0.1 dev apcli0")
        self.assertEqual(worker("--getDefaultGateway"), (0, "apcli0\n"))
        # The station's uplink: below 80 nothing is stored, from 80 on the interface and score.
        self.public.names = {VIA}
        self.assertEqual(worker("--interfaceUp", "wwan")[0], 0)
        self.assertEqual((state("interface"), state("connectivity")), (None, None))
        self.system.names = {VIA}
        self.assertEqual(worker("--interfaceUp", "wwan")[0], 0)
        self.assertEqual((state("interface"), state("connectivity")), ("wwan", "90"))
        # Down twice: the second run finds "0:down" and commits nothing.
        self.assertEqual(worker("--interfaceDown", "wwan")[0], 0)
        self.assertEqual(state("connectivity"), "0:down")
        before = os.stat(STATE)
        time.sleep(0.05)
        self.assertEqual(worker("--interfaceDown", "wwan")[0], 0)
        after = os.stat(STATE)
        self.assertEqual((before.st_ino, before.st_mtime_ns), (after.st_ino, after.st_mtime_ns))

    def test_setup_wan_writes_the_network_configuration(self):
        write_file("/etc/config/network", "config interface 'loopback'\n\toption ifname 'lo'\n")
        settings(wan_extra="\toption dns '10.1.0.1,8.8.8.8'\n")
        status, out = worker("--setupWan")
        self.assertEqual(status, 0, out)
        with open("/etc/config/network") as f:
            network = f.read()
        self.assertIn("config interface 'wan'", network)
        self.assertIn("option ifname 'eth0'", network)
        self.assertIn("option proto 'dhcp'", network)
        self.assertEqual(re.findall(r"list dns '([^']*)'", network), ["10.1.0.1", "8.8.8.8"])
        self.assertEqual(reloads(), 1)
        # The same settings again change nothing.
        self.assertEqual(worker("--setupWan")[0], 0)
        self.assertEqual(reloads(), 1)
        # Static, with a list that smuggles a command: refused before anything is written.
        write_file("/etc/config/vemra", "config wan 'wan'\n\toption medium 'ethernet'\n\toption proto 'static'\n"
                                        "\toption ipaddr '10.1.0.9'\n\toption netmask '255.255.255.0'\n"
                                        "\toption dns '10.1.0.1,1.2.3.4 ;reboot'\n")
        status, out = worker("--setupWan")
        self.assertEqual(status, 1)
        self.assertIn("Invalid name server address '1.2.3.4 ;reboot'", out)
        with open("/etc/config/network") as f:
            self.assertEqual(f.read(), network)
        write_file("/etc/config/vemra", "config wan 'wan'\n\toption medium 'ethernet'\n\toption proto 'static'\n"
                                        "\toption ipaddr '10.1.0.9'\n\toption netmask '255.255.255.0'\n")
        self.assertEqual(worker("--setupWan")[0], 0)
        with open("/etc/config/network") as f:
            network = f.read()
        self.assertIn("option ipaddr '10.1.0.9'", network)
        self.assertNotIn("list dns", network)
        self.assertNotIn("option gateway", network)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--worker", required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
