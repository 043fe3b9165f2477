#!/usr/bin/python3
# The WAN, Wi-Fi, remote-access, VPN and SSH methods end to end, run by
# tools/nsrun: lighttpd runs the program as CGI beside the real secret store
# and the configuration and system-bus stand-ins; requests are made with
# Python's HTTP client. The uplink and the station's radio device are a veth pair of the
# test's own network namespace, whose addresses the bus stand-in reports.
#
# The task runner, "wifi" and "iwinfo" are recording fakes in /usr/local/sbin,
# the first directory of the web API's fixed PATH: each call's arguments go
# to /tmp/calls/<name>, a marker in /tmp/failing makes a fake fail with
# status 3, and a hook file /tmp/hooks/<name> is run by the fake (the way a
# test lets the task runner change settings).
import argparse
import json
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import test_webapi_http as base  # noqa: E402

from test_webapi_http import rpc, run  # noqa: E402
from vm_e2e import wait_for  # noqa: E402
from test_webapi_system_http import CALLS, FAILING, Failing, calls, error_of  # noqa: E402

FAKEBIN = "/usr/local/sbin"
HOOKS = "/tmp/hooks"
AUTH_ERROR = (7053802, "Must be authenticated to access this resource")
AP_KEY = "ap-key-0123456789"
ROOT_PASSWORD = "root-pass-42"

FAKE = """#!/bin/sh
echo "$*" >> %s/%%(name)s
[ -e %s/%%(name)s ] && exit 3
[ -f %s/%%(name)s ] && . %s/%%(name)s
exit 0
""" % (CALLS, FAILING, HOOKS, HOOKS)

STATE = {
    "network.interface.wan": {"device": "eth0"},
    "network.interface.wwan": {"device": "apcli0", "status": {"proto": "dhcp"}},
    "network.interface.wlan": {
        "status": {"up": True, "proto": "static", "device": "ra0",
                   "ipv4-address": [{"address": "192.168.240.1", "mask": 24}]}},
    "iwinfo": {
        "info": {"ra0": {"ssid": "vemra-A1B2C3", "mode": "Master", "channel": 6},
                 "apcli0": {"ssid": "home", "mode": "Client", "signal": -61}},
        "assoclist": {"ra0": {"results": [{"mac": "02:00:00:00:00:02", "signal": -52}]}},
        "scan": {"ra0": {"results": [{"ssid": "home", "channel": 6}, {"ssid": "cafe", "channel": 11}]}},
    },
}


def write_state(state):
    os.makedirs("/var/run/ubus", exist_ok=True)
    with open("/var/run/ubus/state.json", "w") as f:
        json.dump(state, f)


def write_settings():
    with open("/etc/config/vemra", "w") as f:
        f.write(
            "config users\n\toption username 'admin'\n\toption role 'admin'\n\n"
            "config users\n\toption username 'viewer'\n\toption role 'user'\n\n"
            "config wan 'wan'\n\toption medium 'wired'\n\toption proto 'dhcp'\n\toption gateway '192.0.2.254'\n\n"
            "config wifi 'wifi'\n\toption enabled '1'\n\toption country 'DE'\n\toption channel 'auto'\n\n"
            "config wifiap 'wifiap'\n\toption enabled '1'\n\toption ssid 'vemra-A1B2C3'\n"
            "\toption encryption 'psk2'\n\toption encKey '%s'\n\toption keyChanged '0'\n\n"
            "config wifista 'wifista'\n\toption enabled '1'\n\toption autoJoin '0'\n\toption ssid 'old-net'\n"
            "\toption encryption 'psk'\n\toption phase 'initialized'\n\n"
            "config remote 'remote'\n\n"
            "config vpn 'vpn'\n\toption enabled '0'\n\toption accessToken 'ACCESS-42'\n\toption phase 'unclaimed'\n"
            "\toption encApiToken '%s'\n\n"
            "config ssh 'ssh'\n\toption enabled '1'\n\n"
            "config system 'system'\n\toption encPassword '%s'\n"
            % (base.encrypted_option(AP_KEY), base.encrypted_option(base.API_TOKEN),
               base.encrypted_option(ROOT_PASSWORD)))
    with open("/etc/config/dropbear", "w") as f:
        f.write("")
    with open("/etc/config/network", "w") as f:
        f.write("config interface 'wlan'\n\toption proto 'static'\n\toption ipaddr '192.168.240.1'\n")
    os.makedirs("/var/state", exist_ok=True)
    with open("/var/state/vemra", "w") as f:
        f.write("config wan 'wan'\n\toption connectivity '90'\n\nconfig vpn 'vpn'\n\toption connected '1'\n")


def uci_get(option, package="vemra"):
    result = base.subprocess.run([ARGS.uci, "get", "%s.%s" % (package, option)], capture_output=True)
    return result.stdout.decode().strip() if result.returncode == 0 else None


def settings():
    """The stored settings, bytes and time of the last write."""
    with open("/etc/config/vemra", "rb") as f:
        return f.read(), os.stat("/etc/config/vemra").st_mtime_ns


def wait_for_calls(name, count):
    wait_for(lambda: len(calls(name)) >= count, what="%d calls of %s" % (count, name))
    return calls(name)


class Missing:
    """Takes the named fake off the PATH while the block runs."""

    def __init__(self, name):
        self.path = os.path.join(FAKEBIN, name)

    def __enter__(self):
        os.rename(self.path, self.path + ".away")

    def __exit__(self, *_):
        os.rename(self.path + ".away", self.path)


def batch(requests):
    """Answers of one batch of (method, params) requests, in order."""
    body = [{"jsonrpc": "2.0", "id": i, "method": method, "params": params}
            for i, (method, params) in enumerate(requests)]
    return base.http("/api", json.dumps(body), "application/json").json()


def message(answer):
    error = answer["error"]
    return error["message"].split("\n\nBacktrace")[0]


class WebapiNetworkHttp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        base.ARGS = ARGS
        for directory in (CALLS, FAILING, HOOKS, FAKEBIN):
            os.makedirs(directory, exist_ok=True)
        for name in ("vemra-worker", "wifi", "iwinfo"):
            with open(os.path.join(FAKEBIN, name), "w") as f:
                f.write(FAKE % {"name": name})
            os.chmod(os.path.join(FAKEBIN, name), 0o755)
        shutil.copy(ARGS.uci, os.path.join(FAKEBIN, "uci"))
        # What the task runner's SSH set-up calls: root's password and the
        # SSH server's init script.
        with open(os.path.join(FAKEBIN, "passwd"), "w") as f:
            f.write("#!/bin/sh\n{ echo \"$*\"; cat; } >> %s/passwd\n" % CALLS)
        os.makedirs("/etc/init.d", exist_ok=True)
        with open("/etc/init.d/dropbear", "w") as f:
            f.write("#!/bin/sh\necho \"$*\" >> %s/dropbear\n" % CALLS)
        for path in (os.path.join(FAKEBIN, "passwd"), "/etc/init.d/dropbear"):
            os.chmod(path, 0o755)
        # The uplink and the station's device, with an address and a default route.
        run("ip", "link", "add", "eth0", "type", "veth", "peer", "name", "apcli0")
        # The devices of this namespace, not the host's.
        run("mount", "-t", "sysfs", "sysfs", "/sys")
        run("ip", "addr", "add", "192.0.2.10/24", "dev", "eth0")
        for device in ("eth0", "apcli0"):
            run("ip", "link", "set", device, "up")
        run("ip", "route", "add", "default", "via", "192.0.2.1", "dev", "eth0")
        cls.processes = base.start_system()
        write_settings()
        write_state(STATE)
        cls.admin = base.new_session("admin")
        cls.viewer = base.new_session("viewer")

    @classmethod
    def tearDownClass(cls):
        base.stop_system(cls.processes)

    def setUp(self):
        for directory in (CALLS, HOOKS):
            for name in os.listdir(directory):
                os.unlink(os.path.join(directory, name))

    def call(self, method, **params):
        return rpc(method, dict(params, authId=self.admin))

    def result(self, method, **params):
        answer = self.call(method, **params)
        self.assertIn("result", answer, answer)
        return answer["result"]

    def assert_refused(self, method, cases):
        """Each case's params are refused with its messages, and nothing is written."""
        before = settings()
        answers = batch([(method, dict(params, authId=self.admin)) for params, _ in cases])
        for (params, messages), answer in zip(cases, answers):
            with self.subTest(method=method, params=params):
                self.assertEqual(answer["error"]["category"], "WebapiValidation", answer)
                self.assertEqual(message(answer), "\n".join(["Validation errors:"] + messages))
        self.assertEqual(settings(), before)

    def barrier(self):
        """Waits until every background task runner started so far has been recorded."""
        count = len(calls("vemra-worker"))
        self.result("sshSetConfig")
        return wait_for_calls("vemra-worker", count + 1)[:-1]

    # ---- access ----

    def test_every_method_is_for_administrators_only(self):
        methods = ["wanGetState", "wanGetConfig", "wanSetConfig", "wifiGetState", "wifiGetConfig", "wifiSetConfig",
                   "wifiApGetState", "wifiApGetConfig", "wifiApSetConfig", "wifiApGetAssocList", "wifiApSetIpAddr",
                   "wifiStaGetConfig", "wifiStaSetConfig", "wifiStaGetState", "wifiStaScan", "wifiStaJoin",
                   "wifiStaLeave", "remoteGetState", "remoteGetConfig", "remoteSetConfig", "remoteChangePassword",
                   "vpnGetState", "vpnGetConfig", "vpnSetConfig", "vpnUpdatePortalState", "vpnRecover",
                   "vpnRerollAccessToken", "sshGetState", "sshGetConfig", "sshSetConfig"]
        requests = [(method, {"enabled": False}) for method in methods]
        requests += [(method, {"enabled": False, "authId": self.viewer}) for method in methods]
        for (method, params), answer in zip(requests, batch(requests)):
            with self.subTest(method=method, params=params):
                self.assertEqual(error_of(answer), AUTH_ERROR)
        listed = self.result("jsonrpcGetMethods")["methods"]
        self.assertEqual([m for m in methods if m not in listed], [])
        # WPS and the upload service are not offered, to anyone.
        for method in ("wifiStaStartWpsPbc", "quentaGetState", "quentaGetConfig", "quentaSetConfig",
                       "quentaImportValuesConfig", "quentaExportValuesConfig", "quentaTestFtpConnection",
                       "quentaTestSmsRouterConnection"):
            self.assertNotIn(method, listed)
        for answer in batch([(m, {"authId": self.admin}) for m in ("wifiStaStartWpsPbc", "quentaGetState",
                             "quentaGetConfig", "quentaSetConfig", "quentaImportValuesConfig",
                             "quentaExportValuesConfig", "quentaTestFtpConnection",
                             "quentaTestSmsRouterConnection")]):
            self.assertEqual(error_of(answer), (7053801, "Unsupported method found"))
        for name in ("vemra-worker", "wifi", "iwinfo"):
            self.assertEqual(calls(name), [])

    # ---- WAN ----

    def test_wan_validation_table_and_stored_values(self):
        config = {"medium": "wired", "proto": "dhcp", "ipaddr": None, "netmask": None, "gateway": "192.0.2.254",
                  "dns": None, "ipRecovery": False}
        self.assertEqual(self.result("wanGetConfig"), config)
        address = "Parameter '%s' must be an IPv4 address"
        self.assert_refused("wanSetConfig", [
            ({"medium": "fiber"}, ["Parameter 'medium' must be a valid value"]),
            ({"medium": 1, "proto": "ppp"}, ["Parameter 'medium' must be a string",
                                             "Parameter 'proto' must be a valid value"]),
            ({"proto": None}, ["Parameter 'proto' must be a string"]),
            ({"proto": "static", "ipaddr": None, "netmask": "255.255.255.0"}, ["Parameter 'ipaddr' is required"]),
            ({"proto": "static", "ipaddr": "192.0.2.10"}, ["Parameter 'netmask' is required"]),
            ({"proto": "static", "ipaddr": "999.1.1.1", "netmask": "abc", "gateway": "1;2|3",
              "dns": "8.8.8.8,abc"}, [address % n for n in ("ipaddr", "netmask", "gateway", "dns")]),
            ({"ipaddr": "1.2.3", "netmask": "1a2b3c4", "dns": "8.8.8.8, 9.9.9.9"},
             [address % n for n in ("ipaddr", "netmask", "dns")]),
            ({"ipaddr": 5, "gateway": ["192.0.2.1"]}, ["Parameter 'ipaddr' must be a string",
                                                       "Parameter 'gateway' must be a string"]),
            ({"dns": "8.8.8.8,"}, [address % "dns"]),
            ({"ipRecovery": "maybe"}, ["Parameter 'ipRecovery' must be a boolean"]),
            ({"ipRecovery": None, "medium": "wireless"}, ["Parameter 'ipRecovery' must be a boolean"]),
        ])
        static = {"medium": "wired", "proto": "static", "ipaddr": "192.0.2.10", "netmask": "255.255.255.0",
                  "gateway": "192.0.2.1", "dns": "192.0.2.53,9.9.9.9"}
        self.assertEqual(self.result("wanSetConfig", ipRecovery="yes", **static), dict(static, ipRecovery=True))
        self.assertEqual([uci_get("wan." + n) for n in ("proto", "ipaddr", "dns", "ipRecovery")],
                         ["static", "192.0.2.10", "192.0.2.53,9.9.9.9", "1"])
        # The same values again write nothing.
        before = settings()
        self.assertEqual(self.result("wanSetConfig", ipRecovery=True, **static), dict(static, ipRecovery=True))
        self.assertEqual(settings(), before)
        # With static addressing stored, a null address is refused; with
        # DHCP chosen it is left alone.
        self.assert_refused("wanSetConfig", [({"dns": None}, ["Parameter 'dns' is required"])])
        answer = self.result("wanSetConfig", proto="dhcp", ipaddr=None, dns=None)
        self.assertEqual(answer, dict(static, proto="dhcp", ipRecovery=True))
        # An absent gateway stays; a null one is removed.
        self.assertEqual(self.result("wanSetConfig", medium="wireless")["gateway"], "192.0.2.1")
        self.assertEqual(self.result("wanSetConfig", gateway=None, ipRecovery=False),
                         dict(static, proto="dhcp", medium="wireless", gateway=None, ipRecovery=False))
        self.assertIsNone(uci_get("wan.gateway"))
        self.result("wanSetConfig", medium="wired", gateway="192.0.2.254")
        # The settings take effect at the next boot set-up: nothing is started.
        self.assertEqual(calls("vemra-worker"), [])

    def test_wan_state_of_the_uplink(self):
        with open("/sys/class/net/eth0/address") as f:
            eth0 = f.read()
        state = self.result("wanGetState")
        self.assertEqual({k: v for k, v in state.items() if k not in ("status", "config")},
                         {"ipaddr": "192.0.2.10", "device": "eth0", "macaddr": eth0, "connectivity": "90"})
        self.assertEqual(state["config"], self.result("wanGetConfig"))
        self.assertEqual((state["status"]["device"], state["status"]["ipv4-address"][0]["address"]),
                         ("eth0", "192.0.2.10"))
        self.assertEqual(list(state), ["status", "config", "ipaddr", "device", "macaddr", "connectivity"])
        # The wireless uplink is the station's interface; no score stored yet
        # reads as unknown.
        self.result("wanSetConfig", medium="wireless")
        os.rename("/var/state/vemra", "/var/state/vemra.away")
        try:
            state = self.result("wanGetState")
        finally:
            os.rename("/var/state/vemra.away", "/var/state/vemra")
            self.result("wanSetConfig", medium="wired")
        with open("/sys/class/net/apcli0/address") as f:
            self.assertEqual((state["device"], state["macaddr"], state["ipaddr"], state["connectivity"]),
                             ("apcli0", f.read(), None, "0:unknown"))

    # ---- Wi-Fi radio ----

    def test_wifi_radio_settings_start_the_set_up_in_the_background(self):
        config = {"enabled": True, "country": "DE"}
        self.assertEqual(self.result("wifiGetConfig"), config)
        self.assertEqual(self.result("wifiGetState"), config)
        self.assert_refused("wifiSetConfig", [
            ({"country": "XX"}, ["Parameter 'country' must be a valid value"]),
            ({"country": "de", "enabled": "1"}, ["Parameter 'enabled' must be a boolean",
                                                 "Parameter 'country' must be a valid value"]),
            ({"country": 49, "enabled": None}, ["Parameter 'enabled' must be a boolean",
                                               "Parameter 'country' must be a string"]),
        ])
        self.assertEqual(self.result("wifiSetConfig"), config)
        self.assertEqual(self.result("wifiSetConfig", enabled=True, country="DE"), config)
        self.assertEqual(self.result("wifiSetConfig", enabled="no", country="ZW"), {"enabled": False, "country": "ZW"})
        self.assertEqual((uci_get("wifi.enabled"), uci_get("wifi.country")), ("0", "ZW"))
        self.assertEqual(self.barrier(), ["--delay 4 --setupWifi"])
        # A task runner that cannot be started is reported; the settings stay.
        with Missing("vemra-worker"):
            self.assertEqual(error_of(self.call("wifiSetConfig", enabled=True, country="DE")),
                             (7053801, "Unable to setup WiFi (exit status 127)"))
        self.assertEqual(self.result("wifiGetConfig"), config)

    # ---- access point ----

    def test_access_point_settings_and_key(self):
        config = {"enabled": True, "ssid": "vemra-A1B2C3", "encryption": "psk2", "key": AP_KEY}
        self.assertEqual(self.result("wifiApGetConfig"), config)
        psk = "Parameter 'key' must consist of 8 to 63 characters or 64 hexadecimal digits"
        self.assert_refused("wifiApSetConfig", [
            ({"ssid": "a"}, ["Parameter 'ssid' must consist of 2 to 32 characters"]),
            ({"ssid": "s" * 33, "encryption": "psk"}, ["Parameter 'ssid' must consist of 2 to 32 characters",
                                                        "Parameter 'encryption' must be a valid value"]),
            ({"key": "short"}, [psk]),
            ({"key": "k" * 64}, [psk]),
            ({"key": "x" * 65}, [psk]),
            ({"key": "new-key\n1234"}, [psk]),
            # Between quotes in the radio's files, a line end would start a line of its own.
            ({"ssid": "ap\nwpa=0"}, ["Parameter 'ssid' must consist of 2 to 32 characters"]),
            ({"key": None, "enabled": "on"}, ["Parameter 'enabled' must be a boolean",
                                              "Parameter 'key' must be a string"]),
            ({"encryption": "wep", "key": "abcde"}, ["Parameter 'encryption' must be a valid value", psk]),
        ])
        # The same settings again write nothing; keyChanged keeps its value.
        self.assertEqual(self.result("wifiApSetConfig", **config), config)
        self.assertEqual(uci_get("wifiap.keyChanged"), "0")
        changed = dict(config, ssid="gateway-ap", key="0123abcd" * 8)
        self.assertEqual(self.result("wifiApSetConfig", **changed), changed)
        self.assertEqual((uci_get("wifiap.ssid"), uci_get("wifiap.keyChanged")), ("gateway-ap", "1"))
        with open("/etc/config/vemra") as f:
            self.assertNotIn("0123abcd", f.read())
        # The key is answered by the configuration getter only.
        state = self.result("wifiApGetState")
        self.assertEqual(state["config"], {"enabled": True, "ssid": "gateway-ap", "encryption": "psk2"})
        self.assertEqual(state["networkStatus"]["device"], "ra0")
        self.assertEqual(state["iwinfoResult"], STATE["iwinfo"]["info"]["ra0"])
        self.assertEqual(self.result("wifiApSetConfig", enabled=False, key=AP_KEY),
                         dict(config, enabled=False, ssid="gateway-ap"))
        self.assertEqual(self.barrier(), ["--delay 2 --setupWifiAp"] * 2)
        with Missing("vemra-worker"):
            self.assertEqual(error_of(self.call("wifiApSetConfig", enabled=True, ssid="vemra-A1B2C3")),
                             (7053801, "Unable to setup WiFi AP (exit status 127)"))
        self.assertEqual(self.result("wifiApGetConfig"), config)

    def test_access_point_state_clients_and_address(self):
        self.assertEqual(self.result("wifiApGetAssocList"), STATE["iwinfo"]["assoclist"]["ra0"])
        # Without the interface and the radio on the bus the state still answers.
        write_state({})
        try:
            state = self.result("wifiApGetState")
            self.assertEqual((state["networkStatus"], state["iwinfoResult"]), (None, None))
            self.assertEqual(self.call("wifiApGetAssocList")["error"]["category"], "Ubus")
        finally:
            write_state(STATE)
        self.assert_refused("wifiApSetIpAddr", [
            ({"ipaddr": "192.168.1.1"}, ["Parameter 'ipaddr' must be a valid value"]),
            ({"ipaddr": 10}, ["Parameter 'ipaddr' must be a string"]),
        ])
        self.assertEqual(self.result("wifiApSetIpAddr")["networkStatus"]["device"], "ra0")
        self.assertEqual(self.result("wifiApSetIpAddr", ipaddr="192.168.240.1")["config"]["ssid"], "vemra-A1B2C3")
        self.assertEqual(calls("wifi"), [])
        self.assertNotIn("key", self.result("wifiApSetIpAddr", ipaddr="10.168.240.1")["config"])
        self.assertEqual((uci_get("wlan.ipaddr", "network"), calls("wifi")), ("10.168.240.1", [""]))
        with Failing("wifi"):
            self.assertEqual(error_of(self.call("wifiApSetIpAddr", ipaddr="192.168.240.1")),
                             (7053801, "Unable to restart WiFi (exit status 3)"))
        self.assertEqual(uci_get("wlan.ipaddr", "network"), "192.168.240.1")

    # ---- station ----

    def test_station_join_leave_and_settings(self):
        # Without auto-join the stored network is not shown.
        for option in ("ssid=old-net", "encryption=psk", "autoJoin=0"):
            run(ARGS.uci, "set", "vemra.wifista." + option)
        run(ARGS.uci, "commit", "vemra")
        config = self.result("wifiStaGetConfig")
        self.assertEqual((config["autoJoin"], config["ssid"], config["encryption"]), (False, None, None))
        wep = "Parameter 'key' must consist of 5 or 13 characters or 10 or 26 hexadecimal digits"
        psk = "Parameter 'key' must consist of 8 to 63 characters or 64 hexadecimal digits"
        self.assert_refused("wifiStaJoin", [
            ({"ssid": "h"}, ["Parameter 'ssid' must consist of 2 to 32 characters"]),
            ({"encryption": "wpa3", "ssid": 5}, ["Parameter 'ssid' must be a string",
                                                 "Parameter 'encryption' must be a valid value"]),
            ({"encryption": "wep", "key": "abcdef"}, [wep]),
            ({"encryption": "wep", "key": "0123456789abcdef0123456789ab"}, [wep]),
            ({"encryption": "psk2", "key": "1234567"}, [psk]),
            ({"key": "1234567"}, [psk]),    # the stored encryption is "psk"
        ])
        self.assert_refused("wifiStaSetConfig", [({"enabled": "maybe"}, ["Parameter 'enabled' must be a boolean"]),
                                                 ({"enabled": None}, ["Parameter 'enabled' must be a boolean"])])
        self.assertEqual(self.result("wifiStaSetConfig", enabled=True)["enabled"], True)
        joined = self.result("wifiStaJoin", ssid="home", encryption="wep", key="0123456789")
        self.assertEqual(joined, {"enabled": True, "autoJoin": True, "ssid": "home", "encryption": "wep",
                                  "phase": "joining"})
        with open("/etc/config/vemra") as f:
            self.assertNotIn("0123456789", f.read())
        self.assertIsNotNone(uci_get("wifista.encKey"))
        state = self.result("wifiStaGetState")
        with open("/sys/class/net/apcli0/address") as f:
            self.assertEqual((state["device"], state["macaddr"]), ("apcli0", f.read()))
        self.assertEqual(state["config"], joined)
        self.assertEqual(state["iwinfoResult"], STATE["iwinfo"]["info"]["apcli0"])
        self.assertEqual(self.result("wifiStaLeave"), {"enabled": True, "autoJoin": False, "ssid": None,
                                                      "encryption": None, "phase": "disconnected"})
        self.assertEqual([uci_get("wifista." + n) for n in ("ssid", "encryption", "encKey")], [None] * 3)
        # No encryption given or stored (or "none"): the key is still one any encryption can take.
        any_key = "Parameter 'key' must consist of 8 to 64 characters"
        self.assert_refused("wifiStaJoin", [
            ({"ssid": "x1", "key": "a"}, [any_key]),
            ({"ssid": "x1", "key": "k\n\x01" * 100 + "kk"}, [any_key]),
            ({"ssid": "x1", "key": "eight\nch"}, [any_key]),
            ({"ssid": "x1", "key": "k" * 65}, [any_key]),
            ({"ssid": "x1", "encryption": "none", "key": "short"}, [any_key]),
        ])
        self.assertEqual([uci_get("wifista." + n) for n in ("ssid", "encryption", "encKey")], [None] * 3)
        self.assertEqual(self.result("wifiStaSetConfig", enabled="false")["enabled"], False)
        self.assertEqual(self.barrier(), ["--delay 2 --setupWifiSta --checkWifiSta"] * 3)
        with Missing("vemra-worker"):
            self.assertEqual(error_of(self.call("wifiStaSetConfig", enabled=True)),
                             (7053801, "Unable to setup WiFi STA (exit status 127)"))
            self.assertEqual(error_of(self.call("wifiStaJoin", ssid="cafe", encryption="none")),
                             (7053801, "Unable to setup WiFi (exit status 127)"))
            self.assertEqual(self.result("wifiStaGetConfig")["ssid"], "cafe")
            self.assertEqual(error_of(self.call("wifiStaLeave")), (7053801, "Unable to setup WiFi (exit status 127)"))
        self.assertEqual(self.result("wifiStaGetConfig")["phase"], "disconnected")

    def test_station_settings_are_what_the_radio_files_read(self):
        # The SSID goes between quotes into the station's wpa_supplicant file:
        # no control character, which would start a line of its own there;
        # other UTF-8 characters stand. A key without encryption is one that
        # "psk" takes (64 characters are read as hexadecimal digits), and a
        # new encryption without a key must fit the stored key.
        ssid = "Parameter 'ssid' must consist of 2 to 32 characters"
        psk = "Parameter 'key' must consist of 8 to 63 characters or 64 hexadecimal digits"
        self.assert_refused("wifiStaJoin", [
            ({"ssid": "x\n}\nctrl_interface=/tmp/x"}, [ssid]),
            ({"ssid": "tab\tbed"}, [ssid]),
            ({"ssid": "del\x7f"}, [ssid]),
            ({"ssid": "x1", "key": "k" * 64}, [psk]),
        ])
        joined = self.result("wifiStaJoin", ssid="Caf\u00e9 Netz", encryption="wep", key="abcde")
        self.assertEqual((joined["ssid"], joined["encryption"]), ("Caf\u00e9 Netz", "wep"))
        self.assert_refused("wifiStaJoin", [({"encryption": "psk2"}, [psk]), ({"encryption": "psk"}, [psk])])
        self.assertEqual(self.result("wifiStaJoin", encryption="psk2", key="12345678")["encryption"], "psk2")
        self.assertEqual(self.result("wifiStaJoin", encryption="psk")["encryption"], "psk")
        self.assertEqual(self.barrier(), ["--delay 2 --setupWifiSta --checkWifiSta"] * 3)

    def test_station_scan_refreshes_the_radio_first(self):
        self.assertEqual(self.result("wifiStaScan"), STATE["iwinfo"]["scan"]["ra0"])
        self.assertEqual(calls("iwinfo"), ["ra0 scan"])
        # How the refresh went shows in the results; no results are an error.
        with Failing("iwinfo"):
            self.assertEqual(self.result("wifiStaScan"), STATE["iwinfo"]["scan"]["ra0"])
        write_state(dict(STATE, iwinfo={}))
        try:
            self.assertEqual(self.call("wifiStaScan")["error"]["category"], "Ubus")
        finally:
            write_state(STATE)

    # ---- remote access ----

    def test_remote_switches_and_password(self):
        self.assertEqual(self.result("remoteGetState"), {"enabled": False, "allowInsecure": False,
                                                         "canEnable": False})
        self.assert_refused("remoteSetConfig", [
            ({"enabled": 1}, ["Parameter 'enabled' must be a boolean"]),
            ({"enabled": True, "allowInsecure": "maybe"}, ["Parameter 'allowInsecure' must be a boolean"]),
        ])
        self.assertEqual(self.result("remoteSetConfig", enabled=True, allowInsecure="no"),
                         {"enabled": True, "allowInsecure": False})
        self.assertEqual((uci_get("remote.enabled"), uci_get("remote.allowInsecure")), ("1", "0"))
        self.assert_refused("remoteChangePassword", [
            ({}, ["Parameter 'oldPassword' is missing"]),
            ({"oldPassword": None, "newPassword": "ab"}, ["Parameter 'oldPassword' must be a string"]),
            ({"oldPassword": "x", "newPassword": "abc"},
             ["Parameter 'newPassword' must consist of at least 4 characters"]),
            ({"oldPassword": "x"}, ["Parameter 'newPassword' is missing"]),
        ])
        # Without a stored password any old one is taken.
        self.assertEqual(self.result("remoteChangePassword", oldPassword="x", newPassword="bus-pass-1"), {})
        self.assertEqual(self.result("remoteGetState")["canEnable"], True)
        self.assertEqual(uci_get("remote.passwordChanged"), "1")
        with open("/etc/config/vemra") as f:
            self.assertNotIn("bus-pass-1", f.read())
        # Now the old one counts: short ones are refused alone, wrong ones change nothing.
        self.assert_refused("remoteChangePassword", [
            ({"oldPassword": "bus", "newPassword": "ab"},
             ["Parameter 'oldPassword' must consist of at least 4 characters"]),
        ])
        before = settings()
        self.assertEqual(error_of(self.call("remoteChangePassword", oldPassword="bus-pass-2",
                                            newPassword="bus-pass-3")), (7053801, "Wrong old password"))
        self.assertEqual(settings(), before)
        self.assertEqual(self.result("remoteChangePassword", oldPassword="bus-pass-1", newPassword="bus-pass-2"), {})
        self.assertEqual(error_of(self.call("remoteChangePassword", oldPassword="bus-pass-1",
                                            newPassword="bus-pass-3")), (7053801, "Wrong old password"))
        self.assertEqual(calls("vemra-worker"), [])

    # ---- VPN ----

    def test_vpn_actions_are_waited_for_and_their_state_read_afresh(self):
        self.assertEqual(self.result("vpnGetConfig"), {"enabled": False})
        state = {"enabled": "0", "accessToken": "ACCESS-42", "phase": "unclaimed", "ownershipEmail": None,
                 "connected": True}
        self.assertEqual(self.result("vpnGetState"), state)
        # The task runner rewrites the portal's view while the method waits.
        with open(os.path.join(HOOKS, "vemra-worker"), "w") as f:
            f.write('[ "$1" = --updateVpnPortalState ] && uci set vemra.vpn.phase=claimed && '
                    'uci set vemra.vpn.ownershipEmail=owner@example.org && uci commit vemra\n'
                    '[ "$1" = --checkAndRecoverVpn ] && uci -c /var/state -P /var/run/vemra/.uci '
                    'set vemra.vpn.connected=0\n')
        claimed = dict(state, phase="claimed", ownershipEmail="owner@example.org")
        self.assertEqual(self.result("vpnUpdatePortalState"), claimed)
        self.assertEqual(self.result("vpnRecover"), dict(claimed, connected=False))
        self.assertEqual(self.result("vpnRerollAccessToken"), dict(claimed, connected=False))
        self.assert_refused("vpnSetConfig", [({"enabled": "1"}, ["Parameter 'enabled' must be a boolean"])])
        # The check runs also when nothing changed.
        self.assertEqual(self.result("vpnSetConfig", enabled=False), {"enabled": False})
        self.assertEqual(self.result("vpnSetConfig", enabled=True), {"enabled": True})
        self.assertEqual(calls("vemra-worker"), ["--updateVpnPortalState", "--checkAndRecoverVpn",
                                                 "--rerollVpnAccessToken", "--checkAndRecoverVpn",
                                                 "--checkAndRecoverVpn"])
        with Failing("vemra-worker"):
            for method, failure in (("vpnRecover", "Unable to setup VPN"),
                                    ("vpnUpdatePortalState", "Unable to setup VPN"),
                                    ("vpnRerollAccessToken", "Unable to reroll VPN access token"),
                                    ("vpnSetConfig", "Unable to setup VPN")):
                with self.subTest(method=method):
                    self.assertEqual(error_of(self.call(method, enabled=False)),
                                     (7053801, failure + " (exit status 3)"))
        self.assertEqual(uci_get("vpn.enabled"), "0")
        text = json.dumps(self.result("vpnGetState"))
        self.assertNotIn(base.API_TOKEN, text)
        run(ARGS.uci, "set", "vemra.vpn.phase=unclaimed")
        run(ARGS.uci, "delete", "vemra.vpn.ownershipEmail")
        run(ARGS.uci, "commit", "vemra")

    # ---- SSH ----

    def test_ssh_set_up_runs_on_every_call(self):
        self.assertEqual(self.result("sshGetConfig"), {"enabled": True})
        self.assertEqual(self.result("sshGetState"), {"enabled": True})
        self.assert_refused("sshSetConfig", [({"enabled": "off"}, ["Parameter 'enabled' must be a boolean"])])
        if ARGS.worker:
            # The task runner's own SSH set-up, where it is built.
            with open(os.path.join(HOOKS, "vemra-worker"), "w") as f:
                f.write('[ "$1" = --setupSsh ] && exec %s "$@"\n' % ARGS.worker)
        self.assertEqual(self.result("sshSetConfig"), {"enabled": True})
        self.assertEqual(self.result("sshSetConfig", enabled=False), {"enabled": False})
        self.assertEqual(calls("vemra-worker"), ["--setupSsh", "--setupSsh"])
        if ARGS.worker:
            # Root's password is set each time; the server follows the switch.
            self.assertEqual(calls("passwd"), ["root", ROOT_PASSWORD, ROOT_PASSWORD] * 2)
            self.assertEqual(calls("dropbear"), ["restart", "restart"])
            with open("/etc/config/dropbear") as f:
                self.assertNotIn("config dropbear", f.read())
        with Failing("vemra-worker"):
            self.assertEqual(error_of(self.call("sshSetConfig", enabled=True)),
                             (7053801, "Unable to setup SSH (exit status 3)"))
        self.assertEqual(uci_get("ssh.enabled"), "1")
        # A missing switch is an error of the getters and so of the setter.
        run(ARGS.uci, "delete", "vemra.ssh.enabled")
        run(ARGS.uci, "commit", "vemra")
        self.assertEqual(error_of(self.call("sshGetConfig")), (7053801, "Unable to lookup enabled"))
        self.assertEqual(self.result("sshSetConfig", enabled=True), {"enabled": True})
        if ARGS.worker:
            with open("/etc/config/dropbear") as f:
                self.assertIn("option PasswordAuth 'on'", f.read())

    # ---- secrets ----

    def test_no_state_answer_carries_a_key_or_password(self):
        self.result("remoteChangePassword", oldPassword="none", newPassword="remote-secret")
        self.result("wifiStaJoin", ssid="home", encryption="psk2", key="station-secret")
        try:
            answers = json.dumps([self.result(m) for m in (
                "wanGetState", "wanGetConfig", "wifiGetState", "wifiApGetState", "wifiStaGetState",
                "wifiStaGetConfig", "remoteGetState", "remoteGetConfig", "vpnGetState", "vpnGetConfig",
                "sshGetState")])
        finally:
            self.result("wifiStaLeave")
            run(ARGS.uci, "delete", "vemra.remote.encPassword")
            run(ARGS.uci, "delete", "vemra.remote.passwordChanged")
            run(ARGS.uci, "commit", "vemra")
        for secret in (AP_KEY, "station-secret", "remote-secret", base.API_TOKEN, self.admin):
            self.assertNotIn(secret, answers)

if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--webapi", required=True)
    parser.add_argument("--vault", required=True)
    parser.add_argument("--ubus", required=True)
    parser.add_argument("--uci", required=True)
    parser.add_argument("--worker", help="the task runner, for the actions it has")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
