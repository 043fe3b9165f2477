#!/usr/bin/python3
# The user, device and system methods end to end, run by tools/nsrun:
# lighttpd runs the program as CGI beside the real secret store and the
# configuration and session stand-ins; requests are made with Python's
# HTTP client and, for a login inside an encrypted batch, with the
# independent client of test_webapi_http. The task runner is the real one
# behind a recording wrapper (with the clock's register model and sleep()
# returning at once preloaded); the commands that would change the host
# ("date", passwd, reboot, mtd, killall and the init scripts) are recording
# fakes. Wrapper and fakes are in /usr/local/sbin (private to the
# namespace), first on the search path the program sets for itself: each
# call's arguments and environment go to files, and a marker file makes the
# wrapper or the fake fail.
import argparse
import base64
import fcntl
import json
import os
import sys
import time
import unittest

import nacl.pwhash
import nacl.utils

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_webapi_http as base  # noqa: E402

from test_webapi_http import HEADERS, decrypt_batch, encrypt_batch, headline, rpc, rpc_batch, run  # noqa: E402

FAKEBIN = "/usr/local/sbin"
SAFE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
CALLS = "/tmp/calls"
FAILING = "/tmp/failing"
AUTH_ERROR = (7053802, "Must be authenticated to access this resource")

FAKE = """#!/bin/sh
echo "$*" >> %s/%%s
{ env; echo "umask=$(umask)"; } > %s/%%s.env
[ -e %s/%%s ] && exit 3
exit 0
""" % (CALLS, CALLS, FAILING)
# The real task runner, recorded like a fake and failing like one.
WORKER_WRAPPER = """#!/bin/sh
echo "$*" >> %s/vemra-worker
{ env; echo "umask=$(umask)"; } > %s/vemra-worker.env
[ -e %s/vemra-worker ] && exit 3
exec env LD_PRELOAD="%%s %%s" RTC_MODEL_FILE=/tmp/rtc-model.bin ASAN_OPTIONS=verify_asan_link_order=0 %%s "$@"
""" % (CALLS, CALLS, FAILING)
INIT_SCRIPTS = ("avahi-daemon", "dropbear", "uhttpd")


def write_script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def wrap64(data):
    text = base64.b64encode(data).decode()
    return "\n".join(text[i:i + 64] for i in range(0, len(text), 64))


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
        "config logging 'logging'\n\toption interval '60'\n\toption mode 'cyclic'\n"
        "\toption rawDataLoggingEnabled '1'\n\n"
        "config vpn 'vpn'\n\toption encApiToken '%s'\n\toption accessToken 'portal-token-123'\n"
        "\toption ownershipEmail 'owner@example.org'\n\n"
        "config quenta 'quenta'\n\toption ftpUsername 'logger'\n"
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


class SystemFixture(unittest.TestCase):
    """The program behind the server with its settings and the recording fakes."""

    @classmethod
    def setUpClass(cls):
        base.ARGS = ARGS
        os.makedirs(FAKEBIN, exist_ok=True)
        for directory in (CALLS, FAILING):
            os.makedirs(directory, exist_ok=True)
        for name in ("date", "passwd", "reboot", "mtd", "killall"):
            write_script(os.path.join(FAKEBIN, name), FAKE % (name, name, name))
        os.makedirs("/etc/init.d", exist_ok=True)
        for name in INIT_SCRIPTS:
            write_script("/etc/init.d/" + name, FAKE % (name, name, name))
        write_script(os.path.join(FAKEBIN, "vemra-worker"), WORKER_WRAPPER % (ARGS.rtc_model, ARGS.fast_sleep, ARGS.worker))
        # The system log of the device; "iwinfo" stays missing, as this host has no radio.
        write_script(os.path.join(FAKEBIN, "logread"),
                     "#!/bin/sh\necho 'Dec 17 12:00:00 vemra-gw daemon.info backend: started'\n")
        if not os.path.exists(os.path.join(FAKEBIN, "uci")):
            os.symlink(ARGS.uci, os.path.join(FAKEBIN, "uci"))
        cls.processes = base.start_system()
        write_settings()
        # The packages the task runner's host-name and SSH set-ups touch.
        for package, text in (("system", "config system\n\toption hostname 'OpenWrt'\n"),
                              ("network", "config interface 'wan'\n\toption proto 'dhcp'\n"), ("dropbear", "")):
            with open("/etc/config/" + package, "w") as f:
                f.write(text)
        with open("/usr/share/vemra/firmware-info.json", "w") as f:
            f.write('{"hardwareId": "GX7"}')

    @classmethod
    def tearDownClass(cls):
        base.stop_system(cls.processes)

    def setUp(self):
        for name in os.listdir(CALLS):
            os.unlink(os.path.join(CALLS, name))

    def environment_of(self, name):
        """The environment and umask the named fake ran with last."""
        with open(os.path.join(CALLS, name + ".env")) as f:
            return dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)

    def login(self, username, password):
        answer = rpc("login", {"username": username, "password": password})
        self.assertIn("result", answer, answer)
        return answer["result"]["authId"]

    def call(self, method, session=None, **params):
        if session is not None:
            params["authId"] = session
        return rpc(method, params)

    def calls(self, method, session, cases):
        """The answers to `method` with each params of `cases`, sent as one batch."""
        return rpc_batch([(method, dict(params, **({} if session is None else {"authId": session})))
                          for params in cases])


class WebapiSystemHttp(SystemFixture):
    """Logins, users, access, passwords and device."""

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
        for (params, messages), answer in zip(cases, self.calls("login", None, [p for p, _ in cases])):
            with self.subTest(params=params):
                error = answer["error"]
                self.assertEqual((error["code"], error["category"]), (7053801, "WebapiValidation"))
                self.assertEqual(error["message"].split("\n\nBacktrace")[0],
                                 "\n".join(["Validation errors:"] + messages))
        # An unknown user, a wrong password and a user without a password look alike.
        wrong = [{"username": "nobody", "password": "admin-pass"}, {"username": "admin", "password": "wrong-pass"},
                 {"username": "nopass", "password": "anything"}]
        for params, answer in zip(wrong, self.calls("login", None, wrong)):
            with self.subTest(username=params["username"]):
                error = answer["error"]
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
        challenge, token, key = base.solved_token(self)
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
        # A captured batch that logged in opens no session again.
        before = sessions()
        replay = rpc("jsonrpcPerform", {"token": token, "requests": requests, "nonce": nonce}, headers=HEADERS)
        self.assertEqual(headline(replay["error"]), "Requests nonce already used")
        self.assertEqual(sessions(), before)
        # One whose log-in failed did nothing a password opens: it is neither
        # recorded nor refused.
        failed = encrypt_batch(key, inner[1:])
        for _ in range(2):
            outer = rpc("jsonrpcPerform", dict(zip(("token", "requests", "nonce"), (token,) + failed)),
                        headers=HEADERS)
            self.assertEqual(headline(decrypt_batch(key, outer["result"])[0]["error"]), "Invalid credentials")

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
        methods = ["userGetConfig", "userSetConfig", "userChangePassword", "deviceGetSetupState",
                   "deviceSetSetupDone", "systemGetState", "systemGetConfig", "systemSetConfig",
                   "systemResetToDefaults", "systemChangePassword", "systemRestart", "systemSetTime"]
        calls_of = [(method, {} if session is None else {"authId": session})
                    for method in methods for session in (None, viewer)]
        for (method, params), answer in zip(calls_of, rpc_batch(calls_of)):
            with self.subTest(method=method, session=params.get("authId")):
                self.assertEqual(error_of(answer), AUTH_ERROR)
        self.assertEqual(calls("vemra-worker") + calls("date"), [])

    def test_an_unprivileged_caller_sets_nothing_of_the_environment(self):
        # A local user starts the set-user-id program with an administrator's
        # session and an environment of their own: a search path that leads
        # to their program first, loader, locale and temporary-directory
        # variables, an open umask.
        admin = self.login("admin", "admin-pass")
        evil = "/tmp/evil"
        os.makedirs(evil, exist_ok=True)
        with open(os.path.join(evil, "vemra-worker"), "w") as f:
            f.write("#!/bin/sh\ntouch %s/ran\n" % evil)
        os.chmod(os.path.join(evil, "vemra-worker"), 0o755)
        os.chown(evil, 65534, 65534)
        hostile = {"PATH": evil + ":/usr/bin:/bin", "LD_LIBRARY_PATH": evil, "TMPDIR": evil, "LANG": "C.UTF-8",
                   "DOCUMENT_ROOT": evil, "REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/json",
                   "HTTP_USER_AGENT": "local/1"}
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "loggerSetConfig",
                           "params": {"authId": admin, "interval": 120}})
        try:
            out = base.subprocess.run(["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                       "/bin/sh", "-c", "umask 0; exec %s/api" % base.WWW],
                                      input=body.encode(), env=hostile, capture_output=True, check=True).stdout
            self.assertEqual(json.loads(out.partition(b"\n\n")[2])["result"]["interval"], 120)
            self.assertFalse(os.path.exists(os.path.join(evil, "ran")))
            self.assertEqual(calls("vemra-worker"), ["--reloadBackend"])
            seen = self.environment_of("vemra-worker")
            self.assertEqual((seen["PATH"], seen["umask"]), (SAFE_PATH, "0022"))
            self.assertEqual([name for name in ("LD_LIBRARY_PATH", "TMPDIR", "LANG", "DOCUMENT_ROOT") if name in seen],
                             [])
            self.assertEqual((seen["REQUEST_METHOD"], seen["HTTP_USER_AGENT"]), ("POST", "local/1"))
        finally:
            self.call("loggerSetConfig", admin, interval=60)

    def test_a_nul_character_in_any_text_is_refused(self):
        # The checks see the whole text, a handler only what comes before a
        # NUL: "ab" would become the host name and "2026" the date.
        admin = self.login("admin", "admin-pass")
        cases = [("systemSetConfig", "hostname", "ab\0cdefgh"), ("systemSetTime", "time", "2026\0" + "1234567"),
                 ("deviceSetSetupDone", "setupDoneId", "setup\0x"), ("login", "username", "admin\0junk")]
        batch = [{"jsonrpc": "2.0", "id": i, "method": method, "params": {"authId": admin, member: value,
                                                                        "password": "admin-pass"}}
                 for i, (method, member, value) in enumerate(cases)]
        before = (uci_get("system.hostname"), uci_get("device.setupDoneId"))
        answers = base.http("/api", json.dumps(batch), "application/json").json()
        for (method, member, _), answer in zip(cases, answers):
            with self.subTest(method=method):
                error = answer["error"]
                self.assertEqual((error["code"], error["category"]), (7053801, "WebapiValidation"))
                self.assertEqual(error["message"].split("\n\nBacktrace")[0],
                                 "Validation errors:\nParameter '%s' must not contain a NUL character" % member)
        self.assertEqual((uci_get("system.hostname"), uci_get("device.setupDoneId")), before)
        self.assertEqual(calls("date") + calls("vemra-worker"), [])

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
        answers = self.calls("userChangePassword", admin, [p for p, _ in cases])
        for (params, message), answer in zip(cases, answers):
            with self.subTest(params=params):
                self.assertEqual(answer["error"]["message"].split("\n\nBacktrace")[0], message)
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
        self.assertEqual(calls("passwd"), ["root"])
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

    def test_hostile_texts_stay_plain_values(self):
        admin = self.login("admin", "admin-pass")
        # Quotes, line ends and configuration syntax in a free text are stored
        # as that text; they add no option and no user.
        hostile = "x'\n\toption role 'admin'\nconfig users\n\toption username 'evil' $(reboot) `id`"
        self.assertEqual(self.call("deviceSetSetupDone", admin, setupDoneId=hostile)["result"], {})
        self.assertEqual(self.call("deviceGetSetupState", admin)["result"]["setupDoneId"], hostile)
        self.assertIsNone(uci_get("@users[3].username"))
        self.assertEqual(uci_get("@users[1].role"), "user")
        self.assertEqual(headline(rpc("login", {"username": "evil", "password": "evil-pass"})["error"]),
                         "Invalid credentials")
        self.assertEqual(self.call("deviceSetSetupDone", admin, setupDoneId="setup-1")["result"], {})
        self.assertEqual(calls("vemra-worker") + calls("date"), [])
        # Numbers past the range of the setting's type are refused, not wrapped.
        values = [2 ** 32 + 60, 2 ** 63, -(2 ** 63), 2 ** 64 - 1]
        for value, answer in zip(values, self.calls("loggerSetConfig", admin, [{"interval": v} for v in values])):
            with self.subTest(value=value):
                self.assertEqual(error_of(answer)[1], "Validation errors:")
        self.assertEqual(uci_get("logging.interval"), "60")
        self.assertEqual(error_of(self.call("userCheckAccess", id=["DataLive"])), (7053801, "Unable to find id"))


class WebapiSystemCommandsHttp(SystemFixture):
    """System settings and commands, logger, notifications and the support report."""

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
        answers = self.calls("systemSetConfig", admin, [p for p, _ in cases])
        for (params, messages), answer in zip(cases, answers):
            with self.subTest(params=params):
                self.assertEqual(answer["error"]["message"].split("\n\nBacktrace")[0],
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
        self.assertEqual(calls("avahi-daemon"), ["restart"])
        with open("/proc/sys/kernel/hostname") as f:
            self.assertEqual(f.read(), "gateway_2\n")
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
        answers = self.calls("systemSetTime", admin, [{"time": v} for v, _ in cases])
        for (value, messages), answer in zip(cases, answers):
            with self.subTest(value=value):
                self.assertEqual(answer["error"]["message"].split("\n\nBacktrace")[0],
                                 "\n".join(["Validation errors:"] + messages))
        self.assertEqual(calls("date") + calls("vemra-worker"), [])

        before = time.gmtime().tm_year % 100
        self.assertEqual(self.call("systemSetTime", admin, time="203001011200")["result"], {})
        self.assertEqual((calls("date"), calls("vemra-worker")), (["-u -s 203001011200"], ["--writeRtc"]))
        # The clock chip holds the system time (this host's, the date being a
        # fake), of the year before or after the call.
        with open("/tmp/rtc-model.bin", "rb") as f:
            registers = f.read()
        years = {before, time.gmtime().tm_year % 100}
        self.assertIn((registers[0x16], registers[0x1F]), [((year // 10) << 4 | year % 10, 0) for year in years])
        self.setUp()
        with Failing("date"):
            self.assertEqual(error_of(self.call("systemSetTime", admin, time="203001011200")),
                             (7053801, "Unable to set date (exit status 3)"))
        self.assertEqual(calls("vemra-worker"), [])

        self.assertEqual(self.call("systemResetToDefaults", admin)["result"], {})
        self.assertEqual(self.call("systemRestart", admin)["result"], {})
        self.assertEqual(calls("vemra-worker"), ["--resetToDefaults", "--delay 2 --reboot"])
        # The reboots and the reset run in the background, the reset's commands after a pause.
        base.wait_for(lambda: sorted(calls("reboot")) == ["", "-f"], what="the reboot and the forced one")
        base.wait_for(lambda: calls("mtd") == ["-r erase rootfs_data"], what="the overlay erase")
        self.assertEqual((calls("dropbear"), calls("uhttpd")), (["stop"], ["stop"]))
        failing = [("systemResetToDefaults", "Unable to reset to defaults"),
                   ("systemRestart", "Unable to reboot system"), ("systemSetTime", "Unable to write date to RTC")]
        with Failing("vemra-worker"):
            answers = rpc_batch([(method, {"authId": admin, "time": "202612171200"}) for method, _ in failing])
        for (method, message), answer in zip(failing, answers):
            with self.subTest(method=method):
                self.assertEqual(error_of(answer), (7053801, message + " (exit status 3)"))

    # ---- logger ----

    def test_logger_config(self):
        admin = self.login("admin", "admin-pass")
        config = {"interval": 60, "mode": "cyclic", "rawDataLoggingEnabled": True}
        self.assertEqual(self.call("loggerGetConfig", admin)["result"], config)
        cases = [(0, "Interval must be between 1 and 86400"), (86401, "Interval must be between 1 and 86400"),
                 ("300", "Interval must be a number"), (2.5, "Interval must be a number")]
        answers = self.calls("loggerSetConfig", admin, [{"interval": v} for v, _ in cases])
        for (value, message), answer in zip(cases, answers):
            with self.subTest(value=value):
                self.assertEqual(answer["error"]["message"].split("\n\nBacktrace")[0],
                                 "Validation errors:\n" + message)
        self.assertEqual(self.call("loggerSetConfig", admin, interval=60)["result"], config)
        self.assertEqual(self.call("loggerSetConfig", admin)["result"], config)
        self.assertEqual(calls("vemra-worker"), [])
        self.assertEqual(self.call("loggerSetConfig", admin, interval=300)["result"], dict(config, interval=300))
        self.assertEqual((uci_get("logging.interval"), calls("vemra-worker")), ("300", ["--reloadBackend"]))
        self.assertEqual(calls("killall"), ["-HUP vemra-backend"])
        with Failing("vemra-worker"):
            self.assertEqual(error_of(self.call("loggerSetConfig", admin, interval=60)),
                             (7053801, "Unable to reconfigure logger (exit status 3)"))
        self.assertEqual(self.call("loggerGetConfig", admin)["result"], config)

    def test_logger_state_on_card_and_flash(self):
        admin = self.login("admin", "admin-pass")
        config = self.call("loggerGetConfig", admin)["result"]
        os.makedirs("/mnt/mmcblk0p1/recorded-data", exist_ok=True)
        open("/mnt/mmcblk0p1/.vemra-sdcard", "w").close()
        try:
            os.unlink(base.CURRENT)
        except FileNotFoundError:
            pass
        # A card of 64 MiB keeps a quarter free for itself.
        state = self.call("loggerGetState", admin)["result"]
        free = os.statvfs("/mnt/mmcblk0p1").f_bavail * os.statvfs("/mnt/mmcblk0p1").f_frsize // 1024 - 16384
        self.assertEqual(state, dict(config, sdCardIsMounted=True, kiloBytesTotal=49152, kiloBytesFree=free,
                                     usage=round(100 * (49152 - free) / 49152), currentDataLength=0))
        os.makedirs(os.path.dirname(base.CURRENT), exist_ok=True)
        with open(base.CURRENT, "wb") as f:
            f.write(b"\xa5" * 1234)
        self.assertEqual(self.call("loggerGetState", admin)["result"]["currentDataLength"], 1234)
        # Internal flash keeps no reserve; a missing directory is an error.
        os.unlink("/mnt/mmcblk0p1/.vemra-sdcard")
        self.assertEqual(error_of(self.call("loggerGetState", admin))[1].split(":")[0], "Unable to statvfs dir")
        os.makedirs("/usr/share/vemra/recorded-data")
        try:
            with open("/usr/share/vemra/recorded-data/20261217_packets.kelo", "wb") as f:
                f.write(b"\0" * 8 * 1024 * 1024)
            state = self.call("loggerGetState", admin)["result"]
            self.assertEqual((state["sdCardIsMounted"], state["kiloBytesTotal"]), (False, 32768))
            self.assertTrue(8192 <= 32768 - state["kiloBytesFree"] < 8192 + 64, state)
            self.assertEqual(state["usage"], round(100 * (32768 - state["kiloBytesFree"]) / 32768))
        finally:
            base.subprocess.run(["rm", "-rf", "/usr/share/vemra/recorded-data"], check=True)

    # ---- notifications ----

    def test_notifications_appear_and_vanish(self):
        admin = self.login("admin", "admin-pass")
        base.subprocess.run(["rm", "-rf", "/tmp/notifications"], check=True)
        self.assertEqual(self.call("notificationGetCurrentNotifications", admin)["result"],
                         {"currentNotifications": "", "currentNotificationsCount": 0})
        # Written as the backend and the task runner leave them: whole, under an exclusive lock.
        def push(module, type_, id_, text, at):
            path = "/tmp/notifications/notification.%s.%d" % (module, id_)
            with open(path, "w") as f:
                fcntl.flock(f, fcntl.LOCK_EX)
                f.write("%d|%d|%s|%d|%s" % (at, type_, module, id_, text))
            return path
        now = int(time.time())
        timeout = push("LPC", 0, 0, "Timeout", now)
        update = push("Update", 2, 31337, "u" * 600, now - 5)
        answer = self.call("notificationGetCurrentNotifications", admin)["result"]
        self.assertEqual(answer["currentNotificationsCount"], 2)
        self.assertTrue(answer["currentNotifications"].endswith("\n"))
        long_one = ("%d|2|Update|31337|" % (now - 5) + "u" * 600)[:512]
        self.assertEqual(sorted(answer["currentNotifications"].split("\n")[:-1]),
                         sorted(["%d|0|LPC|0|Timeout" % now, long_one]))
        os.unlink(timeout)
        self.assertEqual(self.call("notificationGetCurrentNotifications", admin)["result"],
                         {"currentNotifications": long_one + "\n", "currentNotificationsCount": 1})
        os.unlink(update)
        self.assertEqual(self.call("notificationGetCurrentNotifications", admin)["result"]["currentNotificationsCount"],
                         0)
        self.assertEqual(error_of(self.call("notificationGetCurrentNotifications")), AUTH_ERROR)

    # ---- support report ----

    def test_support_report_frame_and_content(self):
        admin = self.login("admin", "admin-pass")
        bacnet = bytes(range(256)) * 3
        with open("/etc/vemra/bacnet-config.json", "wb") as f:
            f.write(bacnet)
        if os.path.exists("/etc/vemra/openvpn_client_csr.pem"):
            os.unlink("/etc/vemra/openvpn_client_csr.pem")
        # The VPN configuration with keys in inline blocks, as the portal hands it out.
        vpn_config = ("client\nremote vpn.example 1194\n<ca>\n-----BEGIN CERTIFICATE-----\nMIIB\n"
                      "-----END CERTIFICATE-----\n</ca>\n<key>\n-----BEGIN PRIVATE KEY-----\nSECRET-KEY\n"
                      "-----END PRIVATE KEY-----\n</key>\n\"<tls-crypt>\"\n-----BEGIN OpenVPN Static key V1-----\n"
                      + "5ec7e7" * 40 + "\n-----END OpenVPN Static key V1-----\n  </tls-crypt>\nverb 3\n")
        with open("/etc/vemra/openvpn.conf", "w") as f:
            f.write(vpn_config)
        os.chmod("/etc/vemra/openvpn.conf", 0o600)
        # A secret that runs over more than one line is masked whole.
        for option, value in (("ftpPassword", "first-line\nsecond-line"), ("ftpDirectory", "/logs\nold")):
            base.subprocess.run([ARGS.uci, "set", "vemra.quenta.%s=%s" % (option, value)], check=True)
        base.subprocess.run([ARGS.uci, "commit", "vemra"], check=True)
        before = int(time.time())
        text = self.call("supportReport", admin)["result"]["report"]
        # The same report is served for a GET of its path.
        served = base.http("/api/support/report?authId=" + admin).json()["result"]["report"]
        self.assertTrue(served.startswith("-----BEGIN VMR GW1 SUPPORT REPORT-----\n"), served[:80])
        lines = text.split("\n")
        self.assertEqual((lines[0], lines[-2], lines[-1]), ("-----BEGIN VMR GW1 SUPPORT REPORT-----",
                                                            "-----END VMR GW1 SUPPORT REPORT-----", ""))
        body = lines[1:-2]
        self.assertTrue(all(len(line) == 64 for line in body[:-1]) and 0 < len(body[-1]) <= 64)
        raw = base64.b64decode("".join(body))
        self.assertEqual(text, "-----BEGIN VMR GW1 SUPPORT REPORT-----\n" + wrap64(raw) +
                         "\n-----END VMR GW1 SUPPORT REPORT-----\n")
        report = json.loads(raw)
        self.assertEqual(list(report), [
            "now", "topOutput", "dfOutput", "netstatOutput", "ifconfigOutput", "iwinfoOutput", "routeOutput",
            "digLocalOutput", "digGoogleOutput", "configUciShowOutput", "stateUciShowOutput", "dmesgOutput",
            "logReadOutput", "firmwareInfoContents", "openVpnCaCrtContents", "openVpnClientCsrContents",
            "openVpnClientCrtChainContents", "openVpnConfigContents", "resolvConfContents", "bacnetConfigContents"])
        self.assertTrue(before <= report["now"] <= time.time() + 1)
        self.assertTrue(report["dfOutput"].startswith("Filesystem"), report["dfOutput"])
        self.assertIn("Unable to execute command 'iwinfo'", report["iwinfoOutput"])
        self.assertEqual(report["logReadOutput"], "Dec 17 12:00:00 vemra-gw daemon.info backend: started\n")
        self.assertEqual(report["bacnetConfigContents"], wrap64(bacnet))
        with open("/usr/share/vemra/firmware-info.json", "rb") as f:
            self.assertEqual(report["firmwareInfoContents"], wrap64(f.read()))
        self.assertIn("Unable to open file: /etc/vemra/openvpn_client_csr.pem", report["openVpnClientCsrContents"])
        # The report leaves the device: the VPN configuration goes without the
        # keys of its inline blocks; certificates are public.
        self.assertEqual(base64.b64decode(report["openVpnConfigContents"]).decode(),
                         "client\nremote vpn.example 1194\n<ca>\n-----BEGIN CERTIFICATE-----\nMIIB\n"
                         "-----END CERTIFICATE-----\n</ca>\n<key>\n</key>\n\"<tls-crypt>\"\n  </tls-crypt>\nverb 3\n")
        self.assertNotIn(b"SECRET-KEY", raw)
        self.assertNotIn(b"5ec7e7", raw)
        # The configuration goes with its secrets masked; encrypted ones stay as they are.
        shown = report["configUciShowOutput"]
        self.assertIn("vemra.quenta.ftpPassword='***'\n", shown)
        self.assertNotIn("second-line", shown)
        self.assertIn("vemra.quenta.ftpDirectory='/logs\nold'\n", shown)
        self.assertIn("vemra.device.vendorId='vmr'\n", shown)
        self.assertIn("vemra.vpn.accessToken='***'\n", shown)
        self.assertIn("vemra.vpn.ownershipEmail='***'\n", shown)
        self.assertIn("vemra.vpn.encApiToken='", shown)
        self.assertNotIn("portal-token-123", text + shown)
        self.assertNotIn("owner@example.org", shown)
        # A visitor gets no report.
        self.assertEqual(error_of(self.call("supportReport")), AUTH_ERROR)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--webapi", required=True)
    parser.add_argument("--vault", required=True)
    parser.add_argument("--ubus", required=True)
    parser.add_argument("--uci", required=True)
    parser.add_argument("--pow", required=True)
    parser.add_argument("--worker", required=True)
    parser.add_argument("--rtc-model", required=True)
    parser.add_argument("--fast-sleep", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
