"""The task runner's Wi-Fi actions, inside tools/nsrun (--tmpfs /etc/config
--tmpfs /etc/init.d --tmpfs /mnt/mtdblock7) with a private network namespace.

The real secret store holds the keys of the settings; "wifi" and "wpa_cli"
are scripted fakes (wpa_cli answers from a state file and, on "wps_pbc",
writes the network that the test gives it into wpa_supplicant's file);
sleep() returns at once (LD_PRELOAD). The captive-portal redirect goes into
the real iptables of the namespace and is read back with "iptables -t nat -S".
"""
import argparse
import json
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import worker_fixture as wf  # noqa: E402
from vault_options import encrypted_option  # noqa: E402
from vm_e2e import FAKEBIN, remove  # noqa: E402

ARGS = None
WPA_STATE = "/tmp/wpa-state"
WPA_NETWORK = "/tmp/wpa-network"
WPA_CONFIG = "/var/run/wpa_supplicant-wlan0-sta.conf"

WPA_CLI = """#!/bin/sh
echo "wpa_cli $*" >> /tmp/commands.log
case "$1" in
  status) echo "bssid=02:00:00:00:10:01"; echo "wpa_state=$(cat %(state)s)" ;;
  remove_network) echo INACTIVE > %(state)s; echo OK ;;
  wps_pbc) cp %(network)s %(config)s; echo COMPLETED > %(state)s; echo OK ;;
  *) echo OK ;;
esac
""" % {"state": WPA_STATE, "network": WPA_NETWORK, "config": WPA_CONFIG}

WIRELESS = """config wifi-device 'radio0'
\toption type 'ralink'
\toption channel 'auto'

config wifi-iface
\toption device 'radio0'
\toption mode 'ap'
\toption ssid 'old'
"""


def option(text, section_pattern, name):
    """An option of the first section whose head matches the pattern."""
    for block in text.split("\n\n"):
        if re.search(section_pattern, block):
            found = re.search(r"\toption %s '([^']*)'" % name, block)
            return found.group(1) if found else None
    return None


def wireless():
    return wf.read("/etc/config/wireless") or ""


def vemra():
    return wf.read("/etc/config/vemra") or ""


def iface(mode, name):
    for block in wireless().split("\n\n"):
        if "config wifi-iface" in block and "option mode '%s'" % mode in block:
            found = re.search(r"\toption %s '([^']*)'" % name, block)
            return found.group(1) if found else None
    return None


def sections(mode):
    return sum(1 for b in wireless().split("\n\n") if "wifi-iface" in b and "option mode '%s'" % mode in b)


def uci_get(name, state=False):
    """A setting as the configuration store reads it, saved changes included."""
    args = [ARGS.uci, "-q"] + (["-c", "/var/state", "-P", "/var/run/vemra/.uci"] if state else []) + ["get", name]
    r = subprocess.run(args, capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else None


def run(*options):
    asan = "verify_asan_link_order=0:" + os.environ.get("ASAN_OPTIONS", "")
    status, out, err = wf.run(*options, env=wf.environment(LD_PRELOAD=ARGS.fast_sleep, ASAN_OPTIONS=asan))
    return status, out + err


class Wifi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs("/mnt/mtdblock7/vemra", exist_ok=True)
        wf.write("/mnt/mtdblock7/vemra/device-info.json", '{"prngSeed":"5eed1234","pwdStrategy":"1"}')
        wf.write("/tmp/vault-bin/umount", "#!/bin/sh\nexit 0\n", 0o755)
        cls.vault = subprocess.Popen([ARGS.vault], env=dict(os.environ, PATH="/tmp/vault-bin:" + os.environ["PATH"]),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wf.wait_for(lambda: wf.vm_e2e.connects("/tmp/vemra-vault.sock"), what="the secret store")
        cls.key = encrypted_option("correct horse battery")

    @classmethod
    def tearDownClass(cls):
        cls.vault.terminate()
        cls.vault.wait(10)

    def setUp(self):
        wf.install_fakes()
        wf.install_fake(os.path.join(FAKEBIN, "wifi"))
        wf.write(os.path.join(FAKEBIN, "wpa_cli"), WPA_CLI, 0o755)
        wf.write(WPA_STATE, "SCANNING\n")
        wf.write("/etc/config/wireless", WIRELESS)
        wf.write("/etc/config/network", "config interface 'loopback'\n\toption ifname 'lo'\n")
        remove("/var/state/vemra", WPA_CONFIG)
        subprocess.run("rm -rf /tmp/.uci /var/run/vemra/.uci", shell=True, check=True)
        self.bus({"up": False})

    def bus(self, wwan_status, wlan_device="ra0"):
        os.makedirs("/var/run/ubus", exist_ok=True)
        wlan = {"status": {"up": True}}
        if wlan_device is not None:
            wlan["status"]["device"] = wlan_device
        wf.write("/var/run/ubus/state.json", json.dumps({
            "network.interface.wwan": {"status": wwan_status}, "network.interface.wlan": wlan}))

    def settings(self, text):
        wf.write("/etc/config/vemra", "config wifi 'wifi'\n\toption country 'DE'\n\toption channel '6'\n" + text)

    def test_toggle_switches_the_radio_and_restarts_it(self):
        self.settings("")
        self.assertEqual(run("--toggleWifi")[0], 0)
        self.assertEqual(option(vemra(), "config wifi 'wifi'", "enabled"), "1")
        self.assertEqual([option(wireless(), "radio0", n) for n in ("disabled", "country", "channel")],
                         ["0", "DE", "6"])
        self.assertEqual(run("--toggleWifi")[0], 0)
        self.assertEqual(option(wireless(), "radio0", "disabled"), "1")
        self.assertEqual(wf.commands().count("wifi"), 2)
        wf.fail("wifi", 1)
        status, out = run("--setupWifi")
        self.assertEqual((status, wf.error_message(out)), (1, "Unable to restart WiFi"))

    def test_access_point_key_options_by_encryption(self):
        cases = [
            ("psk2", True, {"key": "correct horse battery", "key1": None}),
            ("wep", True, {"key": "1", "key1": "correct horse battery"}),
            ("none", False, {"key": None, "key1": None}),  # an open network needs no key
        ]
        for encryption, with_key, keys in cases:
            with self.subTest(encryption):
                self.settings("config wifiap 'wifiap'\n\toption enabled '1'\n\toption ssid 'vemra-A1'\n"
                              "\toption encryption '%s'\n%s" % (
                                  encryption, "\toption encKey '%s'\n" % self.key if with_key else ""))
                status, out = run("--setupWifiAp")
                self.assertEqual(status, 0, out)
                self.assertEqual(sections("ap"), 1)
                got = {n: iface("ap", n) for n in ("ifname", "network", "disabled", "ssid", "encryption")}
                self.assertEqual(got, {"ifname": "ra0", "network": "wlan", "disabled": "0", "ssid": "vemra-A1",
                                       "encryption": encryption})
                self.assertEqual({n: iface("ap", n) for n in keys}, keys)
        self.settings("config wifiap 'wifiap'\n\toption enabled '1'\n\toption ssid 'x'\n\toption encryption 'psk2'\n")
        status, out = run("--setupWifiAp")
        self.assertEqual((status, wf.error_message(out)), (1, "Unable to lookup key"))
        self.settings("config wifiap 'wifiap'\n\toption enabled '0'\n")
        self.assertEqual(run("--setupWifiAp")[0], 0)
        self.assertEqual(iface("ap", "disabled"), "1")

    def test_station_setup(self):
        # An open network joins without a key; the section is made.
        self.settings("config wifista 'wifista'\n\toption enabled '1'\n\toption autoJoin '1'\n"
                      "\toption ssid 'cafe'\n\toption encryption 'none'\n")
        status, out = run("--setupWifiSta")
        self.assertEqual(status, 0, out)
        self.assertEqual([iface("sta", n) for n in ("device", "network", "ifname", "disabled", "ssid", "key")],
                         ["radio0", "wwan", "apcli0", "0", "cafe", None])
        # A protected one without its key fails.
        self.settings("config wifista 'wifista'\n\toption enabled '1'\n\toption autoJoin '1'\n"
                      "\toption ssid 'home'\n\toption encryption 'psk2'\n")
        status, out = run("--setupWifiSta")
        self.assertEqual((status, wf.error_message(out)), (1, "Unable to lookup key"))
        # Enabled without autoJoin: the existing section is switched off, none is made.
        self.settings("config wifista 'wifista'\n\toption enabled '1'\n\toption autoJoin '0'\n")
        self.assertEqual(run("--setupWifiSta")[0], 0)
        self.assertEqual((sections("sta"), iface("sta", "disabled")), (1, "1"))
        wf.write("/etc/config/wireless", WIRELESS)
        self.assertEqual(run("--setupWifiSta")[0], 0)
        self.assertEqual(sections("sta"), 0)

    def test_check_records_the_outcome(self):
        joining = ("config wifista 'wifista'\n\toption enabled '1'\n\toption autoJoin '1'\n\toption ssid 'cafe'\n"
                   "\toption encryption 'none'\n\toption phase 'joining'\n")
        self.settings(joining)
        status, out = run("--checkWifiSta")
        self.assertEqual(status, 0, out)
        self.assertEqual([option(vemra(), "wifista", n) for n in ("autoJoin", "phase")], ["0", "joinFailed"])
        self.assertEqual(iface("sta", "disabled"), None, "no station section was there to switch off")
        self.settings(joining)
        self.bus({"up": True})
        self.assertEqual(run("--checkWifiSta")[0], 0)
        self.assertEqual([option(vemra(), "wifista", n) for n in ("autoJoin", "phase")], ["1", "joined"])
        self.assertEqual(iface("sta", "disabled"), "0")
        # A station that is off is not checked.
        self.settings("config wifista 'wifista'\n\toption enabled '0'\n\toption phase 'disconnected'\n")
        self.assertEqual(run("--checkWifiSta")[0], 0)
        self.assertEqual(option(vemra(), "wifista", "phase"), "disconnected")

    def wps(self, block):
        wf.write(WPA_NETWORK, "ctrl_interface=/var/run/wpa_supplicant\nupdate_config=1\n\nnetwork={\n%s}\n" % block)
        self.settings("config wifista 'wifista'\n\toption enabled '0'\n\toption autoJoin '0'\n"
                      "\toption phase 'disconnected'\n")
        return run("--startWifiStaWpsPbc")

    def test_wps_learns_the_network(self):
        status, out = self.wps('\tssid="home"\n\tpsk="learned secret"\n\tproto=RSN\n\tkey_mgmt=WPA-PSK\n')
        self.assertEqual(status, 0, out)
        self.assertNotIn("learned secret", out)
        # Saved, not committed.
        self.assertEqual([uci_get("vemra.wifista." + n) for n in ("enabled", "autoJoin", "ssid", "encryption", "phase")],
                         ["1", "1", "home", "psk2", "joined"])
        self.assertNotIn("learned secret", uci_get("vemra.wifista.encKey"))
        # The queued set-up decrypted the stored key into the station section.
        self.assertEqual([iface("sta", n) for n in ("ssid", "encryption", "key", "disabled")],
                         ["home", "psk2", "learned secret", "0"])
        self.assertEqual(uci_get("vemra.wifista.wpsActive", state=True), "0")
        self.assertIn("wpa_cli wps_pbc", wf.commands())

    def test_wps_with_another_key_management_fails(self):
        status, out = self.wps('\tssid="corp"\n\tpsk="x"\n\tproto=WPA2\n\tkey_mgmt=WPA-EAP\n')
        self.assertEqual((status, wf.error_message(out)), (1, "Unknown proto WPA2 and key mgmt WPA-EAP"))
        self.assertEqual([uci_get("vemra.wifista." + n) for n in ("phase", "enabled")], ["joinFailed", "0"])
        self.assertEqual(uci_get("vemra.wifista.wpsActive", state=True), "0")

    def nat(self):
        return subprocess.run(["iptables", "-t", "nat", "-S"], capture_output=True, text=True, check=True).stdout

    def test_portal_redirect_in_real_iptables(self):
        jump = "-A PREROUTING ! -d 192.168.240.1/32 -p tcp -m tcp --dport 80 -g vemra-wispr"
        rule = "-A vemra-wispr -i ra0 -p tcp -j DNAT --to-destination 192.168.240.1:8080"
        for _ in range(2):
            status, out = run("--interfaceUp", "wlan")
            self.assertEqual(status, 0, out)
        rules = self.nat().splitlines()
        self.assertEqual((rules.count(jump), rules.count(rule)), (1, 1), rules)
        self.assertEqual(run("--interfaceDown", "wlan")[0], 0)
        self.assertNotIn("vemra-wispr", self.nat())
        # No device: no rule (one without -i would catch every interface).
        self.bus({"up": False}, wlan_device=None)
        self.assertEqual(run("--interfaceUp", "wlan")[0], 0)
        self.assertEqual([l for l in self.nat().splitlines() if "vemra-wispr" in l and l.startswith("-A")], [])
        # A device name that is no name reaches no command line.
        self.bus({"up": False}, wlan_device="ra0 -j ACCEPT; reboot")
        status, out = run("--interfaceUp", "wlan")
        self.assertEqual((status, wf.error_message(out)), (1, "Invalid access point device name"))
        self.assertEqual([l for l in self.nat().splitlines() if l.startswith("-A")], [])
        self.assertNotIn("reboot", wf.commands())


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    for name in ("worker", "vault", "fast-sleep", "uci"):
        ap.add_argument("--" + name, required=True)
    ARGS, rest = ap.parse_known_args()
    wf.WORKER = ARGS.worker
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
