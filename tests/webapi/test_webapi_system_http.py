#!/usr/bin/python3
# The user, device and system methods end to end, run by tools/nsrun:
# lighttpd runs the program as CGI beside the real secret store and the
# configuration and session stand-ins; requests are made with curl and, for
# a login inside an encrypted batch, with the independent client of
# test_webapi_http. The task runner and "date" are recording fakes first on
# the program's PATH: each call's arguments go to a file, and a marker file
# makes the fake fail.
import argparse
import os
import sys
import time
import unittest

import nacl.pwhash
import nacl.utils

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_webapi_http as base  # noqa: E402

from test_webapi_http import HEADERS, decrypt_batch, encrypt_batch, headline, rpc, run  # noqa: E402

FAKEBIN = "/tmp/fakebin"
CALLS = "/tmp/calls"
FAILING = "/tmp/failing"
AUTH_ERROR = (7053802, "Must be authenticated to access this resource")

FAKE = """#!/bin/sh
echo "$*" >> %s/%%s
[ -e %s/%%s ] && exit 3
exit 0
""" % (CALLS, FAILING)


def password_hash(password):
    return nacl.pwhash.argon2id.str(password.encode(), opslimit=3, memlimit=1 << 20).decode()


def write_settings():
    settings = (
        "config users\n\toption username 'admin'\n\toption role 'admin'\n\toption encPassword '%s'\n\n"
        "config users\n\toption username 'viewer'\n\toption role 'user'\n\toption encPassword '%s'\n\n"
        "config users\n\toption username 'nopass'\n\toption role 'admin'\n\n"
        "config user 'user'\n\toption dataLivePublicAccess '1'\n\toption dataDownloadPublicAccess '0'\n\n"
        "config device 'device'\n\toption hardwareId 'GX7'\n\toption vendorId 'vmr'\n\toption productId 'gw1'\n"
        "\toption layoutId '3'\n\toption vendorName 'Vemra'\n\toption productName 'Gateway'\n"
        "\toption serial 'SN0042'\n\toption version '2.1.0'\n\toption build '77'\n\toption datecode '202612'\n\n"
        "config system 'system'\n\toption hostname 'vemra-gw'\n\toption language 'de'\n"
        "\toption timezone 'Europe/Berlin'\n\toption expertMode '1'\n\toption encPassword '%s'\n\n"
        "config wifiap 'wifiap'\n\toption keyChanged '1'\n\n"
        "config update 'update'\n\toption autoDownloadFirmware '0'\n\n"
        "config vpn 'vpn'\n\toption encApiToken '%s'\n"
        % (base.encrypted_option(password_hash("admin-pass")), base.encrypted_option(password_hash("viewer-pass")),
           base.encrypted_option("root-pass"), base.encrypted_option(base.API_TOKEN)))
    with open("/etc/config/vemra", "w") as f:
        f.write(settings)


def uci_get(option):
    result = base.subprocess.run([ARGS.uci, "get", "vemra." + option], capture_output=True)
    return result.stdout.decode().strip() if result.returncode == 0 else None


def calls(name):
    try:
        with open(os.path.join(CALLS, name)) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def sessions():
    return sorted(os.listdir("/var/run/ubus/session")) if os.path.isdir("/var/run/ubus/session") else []


class Failing:
    """Makes the named fake fail while the block runs."""

    def __init__(self, name):
        self.path = os.path.join(FAILING, name)

    def __enter__(self):
        open(self.path, "w").close()

    def __exit__(self, *_):
        os.unlink(self.path)


def error_of(answer):
    return (answer["error"]["code"], headline(answer["error"])) if "error" in answer else answer["result"]


class WebapiSystemHttp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        base.ARGS = ARGS
        base.LIGHTTPD_CONF = base.LIGHTTPD_CONF.replace(
            'server.modules = ("mod_cgi")',
            'server.modules = ("mod_cgi", "mod_setenv")\n'
            'setenv.add-environment = ("PATH" => "%s:/usr/sbin:/usr/bin:/sbin:/bin")' % FAKEBIN)
        os.makedirs(FAKEBIN, exist_ok=True)
        for directory in (CALLS, FAILING):
            os.makedirs(directory, exist_ok=True)
        for name in ("vemra-worker", "date"):
            with open(os.path.join(FAKEBIN, name), "w") as f:
                f.write(FAKE % (name, name))
            os.chmod(os.path.join(FAKEBIN, name), 0o755)
        cls.processes = base.start_system()
        write_settings()
        with open("/usr/share/vemra/firmware-info.json", "w") as f:
            f.write('{"hardwareId": "GX7"}')

    @classmethod
    def tearDownClass(cls):
        for p in cls.processes:
            p.terminate()
            p.wait()

    def setUp(self):
        for name in os.listdir(CALLS):
            os.unlink(os.path.join(CALLS, name))

    def login(self, username, password):
        answer = rpc("login", {"username": username, "password": password})
        self.assertIn("result", answer, answer)
        return answer["result"]["authId"]

    def call(self, method, session=None, **params):
        if session is not None:
            params["authId"] = session
        return rpc(method, params)

    # ---- login, logout, access ----

    def test_login_checks_and_refusals_open_no_session(self):
        before = sessions()
        cases = [
            ({}, ["Parameter 'username' is missing", "Parameter 'password' is missing"]),
            ({"username": "adm", "password": "admin-pass"}, ["Parameter 'username' must have at least 4 characters"]),
            ({"username": 5, "password": "abc"}, ["Parameter 'username' must be a string",
                                                   "Parameter 'password' must have at least 4 characters"]),
            ({"username": "admin", "password": None}, ["Parameter 'password' must be a string"]),
        ]
        for params, messages in cases:
            with self.subTest(params=params):
                error = rpc("login", params)["error"]
                self.assertEqual((error["code"], error["category"]), (7053801, "WebapiValidation"))
                self.assertEqual(error["message"].split("\n\nBacktrace")[0],
                                 "\n".join(["Validation errors:"] + messages))
        # An unknown user, a wrong password and a user without a password look alike.
        for username, password in (("nobody", "admin-pass"), ("admin", "wrong-pass"), ("nopass", "anything")):
            with self.subTest(username=username):
                error = rpc("login", {"username": username, "password": password})["error"]
                self.assertEqual((error["category"], headline(error)), ("App", "Invalid credentials"))
        self.assertEqual(sessions(), before)

    def test_login_and_logout_of_every_role(self):
        admin = self.login("admin", "admin-pass")
        viewer = self.login("viewer", "viewer-pass")
        self.assertEqual(len({admin, viewer}), 2)
        self.assertIn("result", self.call("userGetConfig", admin))
        self.assertEqual(error_of(self.call("userGetConfig", viewer)), AUTH_ERROR)
        # Each user ends their own session; the session is gone afterwards.
        for session in (viewer, admin):
            self.assertEqual(self.call("logout", session), {"jsonrpc": "2.0", "id": 1, "result": {}})
            self.assertEqual(error_of(self.call("deviceGetInfo", session)), AUTH_ERROR)
        self.assertEqual(error_of(self.call("logout")), AUTH_ERROR)

    def test_login_inside_an_encrypted_batch(self):
        challenge, token, key = base.WebapiHttp.solved_token(self)
        inner = [{"jsonrpc": "2.0", "id": 1, "method": "login",
                  "params": {"username": "admin", "password": "admin-pass"}},
                 {"jsonrpc": "2.0", "id": 2, "method": "login",
                  "params": {"username": "admin", "password": "admin-pazz"}}]
        requests, nonce = encrypt_batch(key, inner)
        outer = rpc("jsonrpcPerform", {"token": token, "requests": requests, "nonce": nonce}, headers=HEADERS)
        answers = decrypt_batch(key, outer["result"])
        session = answers[0]["result"]["authId"]
        self.assertEqual(headline(answers[1]["error"]), "Invalid credentials")
        self.assertIn("serial", self.call("deviceGetState", session)["result"])

    def test_user_config_and_access_checks(self):
        admin = self.login("admin", "admin-pass")
        self.assertEqual(self.call("userGetConfig", admin)["result"],
                         {"dataLivePublicAccess": True, "dataDownloadPublicAccess": False})
        self.assertEqual(self.call("userCheckAccess", id="DataLive")["result"], {"accessGranted": True})
        self.assertEqual(self.call("userCheckAccess", id="DataDownload")["result"], {"accessGranted": False})
        self.assertEqual(self.call("userCheckAccess", admin, id="DataDownload")["result"], {"accessGranted": True})
        self.assertEqual(error_of(self.call("userCheckAccess")), (7053801, "Unable to find id"))
        self.assertEqual(error_of(self.call("userCheckAccess", id="Other")), (7053801, "Unknown access ID"))
        for params, message in (({"dataLivePublicAccess": False}, "Unable to get data download public access"),
                                ({"dataLivePublicAccess": "no", "dataDownloadPublicAccess": True},
                                 "Unable to get data live public access")):
            self.assertEqual(error_of(self.call("userSetConfig", admin, **params)), (7053801, message))
        self.assertEqual(uci_get("user.dataLivePublicAccess"), "1")
        answer = self.call("userSetConfig", admin, dataLivePublicAccess=False, dataDownloadPublicAccess=True)
        self.assertEqual(answer["result"], {"dataLivePublicAccess": False, "dataDownloadPublicAccess": True})
        self.assertEqual((uci_get("user.dataLivePublicAccess"), uci_get("user.dataDownloadPublicAccess")),
                         ("0", "1"))
        self.assertEqual(self.call("userCheckAccess", id="DataLive")["result"], {"accessGranted": False})
        self.call("userSetConfig", admin, dataLivePublicAccess=True, dataDownloadPublicAccess=False)

    def test_administrator_methods_refuse_other_callers(self):
        viewer = self.login("viewer", "viewer-pass")
        for method in ("userGetConfig", "userSetConfig", "userChangePassword", "deviceGetSetupState",
                       "deviceSetSetupDone", "systemGetState", "systemGetConfig", "systemSetConfig",
                       "systemResetToDefaults", "systemChangePassword", "systemRestart", "systemSetTime"):
            for session in (None, viewer):
                with self.subTest(method=method, session=session):
                    self.assertEqual(error_of(self.call(method, session)), AUTH_ERROR)
        self.assertEqual(calls("vemra-worker") + calls("date"), [])

    # ---- passwords ----

    def test_user_password_change(self):
        admin = self.login("admin", "admin-pass")
        cases = [
            ({"oldPassword": "admin-pass", "newPassword": "abc"},
             "Validation errors:\nParameter 'newPassword' must consist of at least 4 characters"),
            ({"username": "Admin", "oldPassword": "admin-pass", "newPassword": "abcd"},
             "Validation errors:\nParameter 'username' must consist of letters"),
            ({"newPassword": 1234}, "Validation errors:\nParameter 'oldPassword' is missing\n"
                                    "Parameter 'newPassword' must be a string"),
            ({"username": "viewer", "oldPassword": "viewer-pass", "newPassword": "abcd"}, "Invalid credentials"),
            ({"oldPassword": "admin-pazz", "newPassword": "abcd"}, "Invalid credentials"),
        ]
        for params, message in cases:
            with self.subTest(params=params):
                error = self.call("userChangePassword", admin, **params)["error"]
                self.assertEqual(error["message"].split("\n\nBacktrace")[0], message)
        self.assertIsNone(uci_get("@users[0].passwordChanged"))
        # Without a user name the password of the logged-in user changes.
        self.assertEqual(self.call("userChangePassword", admin, oldPassword="admin-pass",
                                   newPassword="admin-new")["result"], {})
        self.assertEqual(uci_get("@users[0].passwordChanged"), "1")
        self.assertEqual(headline(rpc("login", {"username": "admin", "password": "admin-pass"})["error"]),
                         "Invalid credentials")
        again = self.login("admin", "admin-new")
        self.assertEqual(self.call("userChangePassword", again, username="admin", oldPassword="admin-new",
                                   newPassword="admin-pass")["result"], {})
        self.login("admin", "admin-pass")

    def test_system_password_change(self):
        admin = self.login("admin", "admin-pass")
        self.assertEqual(error_of(self.call("systemChangePassword", admin, oldPassword="root-pasz",
                                            newPassword="root-new")), (7053801, "Invalid credentials"))
        self.assertEqual(error_of(self.call("systemChangePassword", admin, oldPassword="root-pass",
                                            newPassword="new"))[1], "Validation errors:")
        self.assertEqual(calls("vemra-worker"), [])
        self.assertEqual(self.call("systemChangePassword", admin, oldPassword="root-pass",
                                   newPassword="root-new")["result"], {})
        self.assertEqual(calls("vemra-worker"), ["--setupSsh"])
        self.assertEqual(uci_get("system.passwordChanged"), "1")
        with open("/etc/config/vemra") as f:
            self.assertNotIn("root-new", f.read())
        # The task runner failing is reported; the new password is stored all the same.
        with Failing("vemra-worker"):
            self.assertEqual(error_of(self.call("systemChangePassword", admin, oldPassword="root-new",
                                                newPassword="root-pass")),
                             (7053801, "Unable to reconfigure system (exit status 3)"))
        self.assertEqual(error_of(self.call("systemChangePassword", admin, oldPassword="root-new",
                                            newPassword="root-pass")), (7053801, "Invalid credentials"))
        # The same password again changes nothing and starts nothing.
        self.setUp()
        self.assertEqual(self.call("systemChangePassword", admin, oldPassword="root-pass",
                                   newPassword="root-pass")["result"], {})
        self.assertEqual(calls("vemra-worker"), [])

    # ---- device ----

    def test_device_info_state_and_setup(self):
        info = {"hardwareId": "GX7", "vendorId": "vmr", "productId": "gw1", "layoutId": "3", "vendorName": "Vemra",
                "productName": "Gateway", "generalCacheId": "", "ksf1CacheId": ""}
        self.assertEqual(self.call("deviceGetInfo")["result"], info)
        self.assertEqual(self.call("deviceGetState")["result"], info)
        viewer = self.login("viewer", "viewer-pass")
        self.assertEqual(self.call("deviceGetState", viewer)["result"],
                         dict(info, serial="SN0042", version="2.1.0", build="77", datecode="202612", language="de"))
        self.assertEqual(error_of(self.call("deviceGetHmiRpcInfo")),
                         (7053801, "Unsupported method on this hardware. No HMI support"))

        admin = self.login("admin", "admin-pass")
        state = {"adminPasswordChanged": False, "wifiApKeyChanged": True, "remotePasswordChanged": False,
                 "sshPasswordChanged": False, "updateAutoDownloadEnabled": False, "setupDoneId": None}
        self.assertEqual(self.call("deviceGetSetupState", admin)["result"], state)
        self.assertEqual(self.call("deviceSetSetupDone", admin, setupDoneId=7)["error"]["message"].split("\n\n")[0],
                         "Validation errors:\nParameter 'setupDoneId' must be a string")
        self.assertEqual(self.call("deviceSetSetupDone", admin)["result"], {})
        self.assertIsNone(uci_get("device.setupDoneId"))
        self.assertEqual(self.call("deviceSetSetupDone", admin, setupDoneId="setup-1")["result"], {})
        self.assertEqual(self.call("deviceGetSetupState", admin)["result"], dict(state, setupDoneId="setup-1"))

    # ---- system ----

    def test_system_config_checks_write_nothing_on_failure(self):
        admin = self.login("admin", "admin-pass")
        config = {"hostname": "vemra-gw", "language": "de", "timezone": "Europe/Berlin", "expertMode": True}
        self.assertEqual(self.call("systemGetConfig", admin)["result"], config)
        cases = [
            ({"hostname": "1gateway"}, ["Hostname must consist of letters, digits, dashes and underscores"]),
            ({"hostname": "gw"}, ["Hostname must consist of 4 to 32 characters"]),
            ({"hostname": "g" * 33, "language": 5}, ["Hostname must consist of 4 to 32 characters",
                                                     "Language must be a string"]),
            ({"language": "de1"}, ["Language must consist of letters, digits and dashes"]),
            ({"timezone": "Europe/Berlin; reboot", "expertMode": "maybe"},
             ["Timezone contains invalid characters", "Expert mode must be a boolean"]),
            ({"expertMode": False, "timezone": "x"}, ["Timezone must consist of 2 to 32 characters"]),
        ]
        for params, messages in cases:
            with self.subTest(params=params):
                error = self.call("systemSetConfig", admin, **params)["error"]
                self.assertEqual(error["message"].split("\n\nBacktrace")[0],
                                 "\n".join(["Validation errors:"] + messages))
        self.assertEqual(self.call("systemGetConfig", admin)["result"], config)

        # Only expert mode: "0" is written, the task runner is not started.
        self.assertEqual(self.call("systemSetConfig", admin, expertMode=False)["result"],
                         dict(config, expertMode=False))
        self.assertEqual(uci_get("system.expertMode"), "0")
        self.assertEqual(self.call("systemSetConfig", admin, expertMode="yes")["result"], config)
        self.assertEqual(calls("vemra-worker"), [])
        # A new host name reconfigures the system; its failure is reported.
        changed = dict(config, hostname="gateway_2", timezone="Etc/GMT+1")
        self.assertEqual(self.call("systemSetConfig", admin, hostname="gateway_2", timezone="Etc/GMT+1")["result"],
                         changed)
        self.assertEqual(calls("vemra-worker"), ["--setupHostname"])
        with Failing("vemra-worker"):
            self.assertEqual(error_of(self.call("systemSetConfig", admin, hostname="vemra-gw")),
                             (7053801, "Unable to reconfigure system (exit status 3)"))
        self.assertEqual(self.call("systemSetConfig", admin, timezone="Europe/Berlin")["result"], config)

        state = self.call("systemGetState", admin)["result"]
        self.assertLessEqual(abs(state.pop("time") - time.time()), 5)
        with open("/proc/uptime") as f:
            self.assertLessEqual(abs(state.pop("uptime") - float(f.read().split()[0])), 5)
        self.assertEqual(state, config)

    def test_time_reset_and_reboot_through_the_commands(self):
        admin = self.login("admin", "admin-pass")
        pattern = "Parameter 'time' must consist of 12 digits (YYYYMMDDHHMM)"
        cases = [
            ("199901011200", [pattern]),
            ("20300101120", ["Parameter 'time' must consist of 12 characters"]),
            ("2030010112a0", [pattern]),
            ("203001011200; reboot", ["Parameter 'time' must consist of 12 characters"]),
            (203001011200, ["Parameter 'time' must be a string"]),
        ]
        for value, messages in cases:
            with self.subTest(value=value):
                error = self.call("systemSetTime", admin, time=value)["error"]
                self.assertEqual(error["message"].split("\n\nBacktrace")[0],
                                 "\n".join(["Validation errors:"] + messages))
        self.assertEqual(calls("date") + calls("vemra-worker"), [])

        self.assertEqual(self.call("systemSetTime", admin, time="203001011200")["result"], {})
        self.assertEqual((calls("date"), calls("vemra-worker")), (["-u -s 203001011200"], ["--writeRtc"]))
        self.setUp()
        with Failing("date"):
            self.assertEqual(error_of(self.call("systemSetTime", admin, time="203001011200")),
                             (7053801, "Unable to set date (exit status 3)"))
        self.assertEqual(calls("vemra-worker"), [])

        self.assertEqual(self.call("systemResetToDefaults", admin)["result"], {})
        self.assertEqual(self.call("systemRestart", admin)["result"], {})
        self.assertEqual(calls("vemra-worker"), ["--resetToDefaults", "--delay 2 --reboot"])
        with Failing("vemra-worker"):
            for method, message in (("systemResetToDefaults", "Unable to reset to defaults"),
                                    ("systemRestart", "Unable to reboot system"),
                                    ("systemSetTime", "Unable to write date to RTC")):
                with self.subTest(method=method):
                    self.assertEqual(error_of(self.call(method, admin, time="202612171200")),
                                     (7053801, message + " (exit status 3)"))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--webapi", required=True)
    parser.add_argument("--vault", required=True)
    parser.add_argument("--ubus", required=True)
    parser.add_argument("--uci", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
