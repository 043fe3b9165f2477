#!/usr/bin/python3
# The Modbus and BACnet configuration methods end to end, run by tools/nsrun
# (--mosquitto --tmpfs /etc/vemra): lighttpd runs the program as CGI beside
# the secret store and the settings stand-ins. The task runner is a
# recording fake in /usr/local/sbin (the first directory of the web API's
# fixed PATH), the init scripts are recording fakes in /etc/init.d, and
# "/bin/pidof" is the real one (a program named "vmg" is a copy of sleep).
# Register maps are built with tools/modbus-map-build and, once applied,
# served by the real Modbus/TCP server to pymodbus, an applied BACnet
# configuration by the real gateway to a ReadProperty on the loopback
# interface; the power forwarder's own reader checks its stored configuration.
import argparse
import base64
import hashlib
import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

import cbor2
from pymodbus.client import ModbusTcpClient

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import test_webapi_http as base  # noqa: E402

from test_webapi_http import headline, rpc, rpc_batch  # noqa: E402
from test_webapi_system_http import CALLS, FAILING, Failing, calls  # noqa: E402
from vm_e2e import Process, connects, wait_for  # noqa: E402

FAKEBIN = "/usr/local/sbin"
MAP = "/tmp/uploaded-modbus-config.cbor"
PDF = "/tmp/uploaded-modbus-config.pdf"
BACNET_JSON = "/tmp/uploaded-bacnet-config.json"
BACNET_CONTAINER = "/tmp/uploaded-bacnet-config.cbor"
UPLOADED = (MAP, PDF, BACNET_JSON, BACNET_CONTAINER)
NOBODY = 65534
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
FAKE = """#!/bin/sh
echo "$*" >> %s/%%(name)s
[ -e %s/%%(name)s ] && exit 3
exit 0
""" % (CALLS, FAILING)
INIT_SCRIPTS = ("vemra-modbus-gateway", "vemra-kelo-modbus-daemon")
APP = 7053801


def b64(data):
    return base64.b64encode(data).decode()


def error_of(answer):
    return (answer["error"]["code"], headline(answer["error"])) if "error" in answer else answer["result"]


def build_map(scratch, **changes):
    """A register map file's bytes: the demo map with `changes`."""
    with open(os.path.join(SOURCE, "tools/sim/modbus-map.json")) as f:
        description = json.load(f)
    description.update(changes)
    path = os.path.join(scratch, "map.json")
    with open(path, "w") as f:
        json.dump(description, f)
    out = os.path.join(scratch, "map.cbor")
    subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "tools/modbus-map-build"), path,
                    "--spec", os.path.join(scratch, "spec.ksf"), "-o", out], check=True)
    with open(out, "rb") as f:
        return f.read()


def bacnet_config(**meta):
    with open(os.path.join(SOURCE, "tools/sim/bacnet-gateway.json")) as f:
        config = json.load(f)["config"]
    config["meta"].update(meta)
    return config


def settings():
    with open("/etc/config/vemra", "rb") as f:
        return f.read()


def read(path, binary=True):
    try:
        with open(path, "rb" if binary else "r") as f:
            return f.read()
    except FileNotFoundError:
        return None


class WebapiModbusHttp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        base.ARGS = ARGS
        for directory in (CALLS, FAILING, FAKEBIN, "/etc/init.d"):
            os.makedirs(directory, exist_ok=True)
        with open(os.path.join(FAKEBIN, "vemra-worker"), "w") as f:
            f.write(FAKE % {"name": "vemra-worker"})
        os.chmod(os.path.join(FAKEBIN, "vemra-worker"), 0o755)
        for name in INIT_SCRIPTS:
            with open(os.path.join("/etc/init.d", name), "w") as f:
                f.write(FAKE % {"name": name})
            os.chmod(os.path.join("/etc/init.d", name), 0o755)
        cls.processes = base.start_system()
        with open("/etc/config/vemra", "a") as f:
            f.write("\nconfig modbus 'modbus'\n\toption enabled '0'\n\nconfig bacnet 'bacnet'\n\toption enabled '0'\n")
        cls.admin = base.new_session("admin")
        cls.viewer = base.new_session("viewer")
        cls.scratch = tempfile.mkdtemp()
        subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "tools/ksf-build"),
                        os.path.join(SOURCE, "tools/sim/spec.json"), "-o", os.path.join(cls.scratch, "spec.ksf")],
                       check=True)

    @classmethod
    def tearDownClass(cls):
        base.stop_system(cls.processes)

    def setUp(self):
        for name in os.listdir(CALLS):
            os.unlink(os.path.join(CALLS, name))

    def call(self, name, /, **params):
        return error_of(rpc(name, dict(params, authId=self.admin)))

    def uci_set(self, option, value):
        base.uci_set(option, value)

    def assert_refused(self, method, cases):
        """Each case's params are refused with its validation messages, and nothing is written."""
        before = settings()
        answers = rpc_batch([(method, dict(params, authId=self.admin)) for params, _ in cases])
        for (params, messages), answer in zip(cases, answers):
            with self.subTest(method=method, params=params):
                self.assertEqual(answer["error"]["category"], "WebapiValidation", answer)
                self.assertEqual(answer["error"]["message"].split("\n\nBacktrace")[0],
                                 "\n".join(["Validation errors:"] + messages))
        self.assertEqual(settings(), before)

    # ---- settings ----

    def test_only_for_administrators(self):
        for method in ("modbusGetState", "modbusSetConfig", "modbusSetMode", "modbusSetActiveConfig",
                       "modbusUploadConfig", "bacnetGetConfig", "bacnetSetConfig", "bacnetApplyConfig"):
            with self.subTest(method=method):
                self.assertEqual(rpc(method, {"authId": self.viewer})["error"]["code"], 7053802)

    def test_modbus_and_bacnet_exclude_each_other(self):
        self.uci_set("bacnet.enabled", "1")
        self.uci_set("modbus.enabled", "0")
        try:
            before = settings()
            for method, params in (("modbusSetConfig", {"enabled": True}),
                                   ("modbusSetMode", {"activeModeEnabled": True, "passiveModeEnabled": True})):
                with self.subTest(method=method):
                    self.assertEqual(self.call(method, **params), (APP, "Unable to activate both BACnet and Modbus"))
            self.assertEqual(settings(), before)
            self.assertEqual(calls("vemra-worker") + calls("vemra-kelo-modbus-daemon"), [])
            # Switching off is always allowed.
            self.assertFalse(self.call("modbusSetConfig", enabled=False)["enabled"])
            self.uci_set("bacnet.enabled", "0")
            self.assertTrue(self.call("modbusSetConfig", enabled=True)["enabled"])
            self.assertEqual(calls("vemra-worker"), ["--restartKeloModbusDaemon"])
            before = settings()
            self.assertEqual(self.call("bacnetSetConfig", enabled=True),
                             (APP, "Unable to activate both BACnet and Modbus"))
            self.assertEqual(settings(), before)
            self.uci_set("modbus.enabled", "0")
            self.uci_set("modbus.passiveModeEnabled", "1")
            self.assertEqual(self.call("bacnetSetConfig", enabled=True),
                             (APP, "Unable to activate both BACnet and Modbus"))
        finally:
            self.uci_set("modbus.enabled", "0")
            self.uci_set("modbus.passiveModeEnabled", "0")
            self.uci_set("bacnet.enabled", "0")

    def test_modbus_settings(self):
        state = self.call("modbusSetConfig", enabled=False)
        self.assertEqual(state, {"enabled": False, "activeModeEnabled": False, "passiveModeTimeout": 600,
                                 "installedConfig": state["installedConfig"],
                                 "installedPdfUrl": state["installedPdfUrl"],
                                 "uploadedConfig": state["uploadedConfig"], "uploadedPdfUrl": state["uploadedPdfUrl"]})
        # The same value again commits nothing and restarts nothing.
        self.assertEqual(calls("vemra-worker"), [])
        for value in (1, 600, 86400):
            with self.subTest(value=value):
                self.assertEqual(self.call("modbusSetPassiveModeTimeout", passiveModeTimeout=value)
                                 ["passiveModeTimeout"], value)
        self.assertEqual(calls("vemra-worker"), ["--reloadBackend"] * 3)
        self.assert_refused("modbusSetPassiveModeTimeout", [
            ({"passiveModeTimeout": "600"}, ["Parameter 'passiveModeTimeout' must be an integer"]),
            ({"passiveModeTimeout": None}, ["Parameter 'passiveModeTimeout' must be an integer"]),
            ({"passiveModeTimeout": -5}, ["Parameter 'passiveModeTimeout' must be in range of 1 to 86400"]),
            ({"passiveModeTimeout": 0}, ["Parameter 'passiveModeTimeout' must be in range of 1 to 86400"]),
            ({"passiveModeTimeout": 86401}, ["Parameter 'passiveModeTimeout' must be in range of 1 to 86400"]),
        ])
        self.assert_refused("modbusSetConfig", [({"enabled": 1}, ["Parameter 'enabled' must be a boolean"])])
        # A task runner that fails is an error answer; the setting stays.
        with Failing("vemra-worker"):
            self.assertEqual(self.call("modbusSetPassiveModeTimeout", passiveModeTimeout=30),
                             (APP, "Unable to reconfigure backend (exit status 3)"))
        self.assertEqual(self.call("modbusGetConfig")["passiveModeTimeout"], 30)

    def test_bacnet_settings(self):
        state = self.call("bacnetSetConfig", deviceInstance=4194302, devicePort=1)
        self.assertEqual((state["deviceInstance"], state["devicePort"]), (4194302, 1))
        self.assertEqual(calls("vemra-worker"), ["--restartBacnetGateway"])
        state = self.call("bacnetSetConfig", deviceInstance=0, devicePort=65535, enabled=False)
        self.assertEqual((state["enabled"], state["deviceInstance"], state["devicePort"]), (False, 0, 65535))
        self.call("bacnetSetConfig", deviceInstance=0)
        self.assertEqual(len(calls("vemra-worker")), 2)
        self.assert_refused("bacnetSetConfig", [
            ({"enabled": "on"}, ["Parameter 'enabled' must be a boolean"]),
            ({"deviceInstance": "7"}, ["Parameter 'deviceInstance' must be an integer"]),
            ({"deviceInstance": -1}, ["Parameter 'deviceInstance' must be in range of 0 to 4194302"]),
            ({"deviceInstance": 4194303}, ["Parameter 'deviceInstance' must be in range of 0 to 4194302"]),
            ({"devicePort": 0}, ["Parameter 'devicePort' must be in range of 1 to 65535"]),
            ({"devicePort": 65536}, ["Parameter 'devicePort' must be in range of 1 to 65535"]),
            ({"devicePort": 1.5}, ["Parameter 'devicePort' must be an integer"]),
            ({"enabled": True, "deviceInstance": 4194303, "devicePort": None},
             ["Parameter 'deviceInstance' must be in range of 0 to 4194302",
              "Parameter 'devicePort' must be an integer"]),
        ])
        with Failing("vemra-worker"):
            self.assertEqual(self.call("bacnetSetConfig", devicePort=47808),
                             (APP, "Unable to reconfigure BACnet (exit status 3)"))

    def test_a_failing_program_is_an_error_answer(self):
        map_bytes = build_map(self.scratch)
        bacnet = json.dumps(bacnet_config()).encode()
        cases = [
            ("vemra-worker", "modbusSetConfig", {"enabled": True}, "Unable to reconfigure Modbus (exit status 3)"),
            ("vemra-worker", "modbusApplyConfig", {},
             "Unable to reconfigure Kelo Modbus daemon (exit status 3)"),
            ("vemra-worker", "bacnetApplyConfig", {}, "Unable to reconfigure BACnet daemon (exit status 3)"),
            ("vemra-modbus-gateway", "modbusSetActiveModeEnabled", {"activeModeEnabled": True},
             "Unable to start vemra-modbus-gateway (exit status 3)"),
            ("vemra-modbus-gateway", "modbusSetMode", {},
             "Unable to reconfigure vemra-modbus-gateway (exit status 3)"),
        ]
        try:
            for program, method, params, message in cases:
                with self.subTest(method=method):
                    self.call("modbusUploadConfig", config=b64(map_bytes))
                    self.call("bacnetUploadConfig", config=b64(bacnet))
                    with Failing(program):
                        self.assertEqual(self.call(method, **params), (APP, message))
        finally:
            self.call("modbusSetConfig", enabled=False)
            self.call("modbusSetMode")

    def test_modes_follow_the_running_programs(self):
        self.assertEqual(self.call("modbusGetMode"), {"activeModeEnabled": False, "passiveModeEnabled": False})
        bindir = tempfile.mkdtemp()
        shutil.copy("/bin/sleep", os.path.join(bindir, "vmg"))
        forwarder = subprocess.Popen([os.path.join(bindir, "vmg"), "300"])
        try:
            self.assertEqual(self.call("modbusGetMode"), {"activeModeEnabled": True, "passiveModeEnabled": False})
            # The forwarder runs: stopped, and started again when the mode is on.
            self.assertTrue(self.call("modbusSetActiveModeEnabled", activeModeEnabled=True)["activeModeEnabled"])
            self.assertEqual(calls("vemra-modbus-gateway"), ["stop", "start"])
        finally:
            forwarder.kill()
            forwarder.wait()
        # The setting is on but the forwarder does not run.
        state = self.call("modbusGetState")
        self.assertFalse(state["activeModeEnabled"])
        self.assertEqual(self.call("modbusSetActiveModeEnabled"), self.call("modbusGetState"))
        self.assertEqual(calls("vemra-modbus-gateway"), ["stop", "start"])
        self.assertEqual(self.call("modbusSetMode", activeModeEnabled=True), {})
        self.assertEqual(calls("vemra-modbus-gateway")[-1], "start")
        self.assertEqual(calls("vemra-kelo-modbus-daemon"), ["stop"])
        self.assertEqual(base.run(ARGS.uci, "get", "vemra.modbus.activeModeEnabled").strip(), b"1")
        with Failing("vemra-kelo-modbus-daemon"):
            self.assertEqual(self.call("modbusSetMode", passiveModeEnabled=True),
                             (APP, "Unable to reconfigure vemra-kelo-modbus-daemon (exit status 3)"))
        self.call("modbusSetMode")

    def test_forwarder_configuration(self):
        config = {"host": "192.0.2.7", "port": 502, "deviceId": 1, "unit": 47, "valueRegister": 40000,
                  "scalingRegister": 40002, "dataType": "int32", "bigEndian": True, "registerReadWrite": False,
                  "factor": 0.5, "pollInterval": 2, "reconnectInterval": 10}
        # Keys of the browser's own are stored as it sent them; the session
        # id is the request's, not the configuration's.
        own = {"comment": "meter in the cellar", "ui": {"collapsed": True, "order": [3, 1, 2]}, "note": None}
        self.assertEqual(self.call("modbusSetActiveConfig", **config, **own), {})
        path = "/etc/vemra/vmg-modbus-config.json"
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o644)
        with open(path) as f:
            text = f.read()
        self.assertEqual(json.loads(text), dict(config, **own))
        self.assertNotIn(self.admin, text)
        self.assertEqual(self.call("modbusGetActiveConfig"), dict(config, **own))
        # The forwarder's own reader takes it (and says so before it connects).
        forwarder = Process([ARGS.forwarder, "-v", path])
        try:
            self.assertTrue(forwarder.wait_output("Modbus host 192.0.2.7:502"), forwarder.output())
        finally:
            forwarder.stop()
        before = read(path)
        cases = [
            ({"host": 5}, ["Parameter 'host' must be a string"]),
            ({"port": 0}, ["Parameter 'port' must be in range of 1 to 65535"]),
            ({"port": "502"}, ["Parameter 'port' must be an integer"]),
            ({"deviceId": 65536}, ["Parameter 'deviceId' must be in range of 0 to 65535"]),
            ({"valueRegister": -1}, ["Parameter 'valueRegister' must be in range of 0 to 65535"]),
            ({"bigEndian": "yes"}, ["Parameter 'bigEndian' must be a boolean"]),
            ({"factor": "1"}, ["Parameter 'factor' must be a number"]),
            ({"pollInterval": -1}, ["Parameter 'pollInterval' must be a number"]),
        ]
        answers = rpc_batch([("modbusSetActiveConfig", dict(config, authId=self.admin, **params))
                             for params, _ in cases])
        for (params, messages), answer in zip(cases, answers):
            with self.subTest(params=params):
                self.assertEqual(answer["error"]["message"].split("\n\nBacktrace")[0],
                                 "\n".join(["Validation errors:"] + messages))
        self.assertEqual(read(path), before)

    # ---- register maps ----

    def test_register_map_upload_apply_and_serve(self):
        first = build_map(self.scratch)
        state = self.call("modbusUploadConfig", config=b64(first))
        self.assertEqual(state["uploadedConfig"], {"id": "demo-solar", "versionHr": "1.0", "versionMr": 1,
                                                   "buildTimestamp": 0,
                                                   "description": "Demo solar controller on Modbus/TCP",
                                                   "hash": hashlib.sha256(first).hexdigest()})
        self.assertEqual(state["uploadedPdfUrl"], "/modbus/UploadedModbusConfig.pdf")
        self.assertEqual(read(PDF), b"Register map of the demo solar controller.")
        # The web server serves the preview of the documentation from there.
        reply = base.http(state["uploadedPdfUrl"])
        self.assertEqual((reply.status, reply.body), ("HTTP/1.1 200 OK", b"Register map of the demo solar controller."))
        # Never through a link that another user put there: the web server
        # does not serve what it may read and he may not.
        with open("/tmp/server-only", "wb") as f:
            f.write(b"for the web server's eyes only")
        os.chown("/tmp/server-only", 0, 33)
        os.chmod("/tmp/server-only", 0o640)
        os.rename(PDF, PDF + ".kept")
        os.symlink("/tmp/server-only", PDF)
        try:
            reply = base.http(state["uploadedPdfUrl"])
            self.assertNotIn(b"eyes only", reply.body)
            self.assertNotEqual(reply.status, "HTTP/1.1 200 OK")
        finally:
            os.unlink(PDF)
            os.rename(PDF + ".kept", PDF)
            os.unlink("/tmp/server-only")
        for path in (MAP, PDF):
            info = os.lstat(path)
            self.assertEqual((stat.S_ISREG(info.st_mode), info.st_uid, stat.S_IMODE(info.st_mode)), (True, 0, 0o644))
        # Damaged maps are refused and leave the upload as it was.
        for bad in (first[:-3], first + b"\x00", b"", b"\x84\x01\x02\x03\x04", b"not base64 at all!"):
            with self.subTest(bad=bad[:8]):
                self.assertEqual(self.call("modbusUploadConfig", config=b64(bad))[0], APP)
        self.assertEqual(self.call("modbusUploadConfig", config=5), (APP, "Unable to get parameter 'config'"))
        self.assertEqual(read(MAP), first)
        # A map without documentation removes the earlier one's.
        with open(os.path.join(SOURCE, "tools/sim/modbus-map.json")) as f:
            description = json.load(f)
        description["devices"][0]["values"][6]["default"] = 1234
        description["documentation"] = ""
        second = build_map(self.scratch, **dict(description, id="second"))
        state = self.call("modbusUploadConfig", config=b64(second))
        self.assertEqual((state["uploadedConfig"]["id"], state["uploadedPdfUrl"]), ("second", None))
        self.assertIsNone(read(PDF))
        # Apply installs it and restarts the server.
        self.assertEqual(calls("vemra-worker"), [])
        state = self.call("modbusApplyConfig")
        self.assertEqual(calls("vemra-worker"), ["--restartKeloModbusDaemon"])
        self.assertEqual((state["installedConfig"]["id"], state["uploadedConfig"]), ("second", None))
        self.assertEqual(read("/etc/vemra/modbus-config.cbor"), second)
        self.assertEqual(self.call("modbusApplyConfig")[0], APP)
        self.assertEqual(len(calls("vemra-worker")), 1)
        # The Modbus/TCP server serves the applied map.
        daemon = Process([ARGS.modbus_daemon, "-v"])
        client = ModbusTcpClient("127.0.0.1", port=502, timeout=5)
        try:
            self.assertTrue(wait_for(lambda: connects(("127.0.0.1", 502)) or not daemon.running()), daemon.output())
            self.assertTrue(client.connect())
            reply = client.read_input_registers(0, 8, slave=1)
            self.assertFalse(reply.isError(), reply)
            self.assertEqual(reply.registers, [0] * 7 + [1234])
        finally:
            client.close()
            daemon.stop()

    # What another local user may have put at an upload's path in /tmp.
    PLANTS = ("a link to a root file", "a second name of a root file", "a file of another user", "a directory",
              "a fifo")

    @staticmethod
    def plant(how, path, data, scratch):
        """Puts `how` at `path`; the root file outside that a link leads to is returned."""
        target = os.path.join(scratch, "target")
        linked = how in ("a link to a root file", "a second name of a root file")
        if how == "a directory":
            os.mkdir(path)
        if how == "a fifo":
            os.mkfifo(path)
        else:
            with open(target if linked else os.path.join(path, "inside") if how == "a directory" else path, "wb") as f:
                f.write(data)
        if how == "a link to a root file":
            os.symlink(target, path)
        elif how == "a second name of a root file":
            os.link(target, path)
        else:
            os.chown(path, NOBODY, NOBODY)
        return target if linked else None

    @staticmethod
    def unplant(path):
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.unlink(path)
        for name in os.listdir("/tmp"):
            if name.startswith(os.path.basename(path) + ".planted."):
                shutil.rmtree(os.path.join("/tmp", name))

    def test_an_upload_replaces_what_was_planted_at_its_paths(self):
        map_bytes = build_map(self.scratch)
        text = json.dumps(bacnet_config(id="acme_fresh")).encode()
        for how in self.PLANTS:
            with self.subTest(how=how):
                self.call("modbusDiscardConfig")
                self.call("bacnetDiscardConfig")
                scratch = tempfile.mkdtemp()
                outside = {}
                for i, path in enumerate(UPLOADED):
                    os.mkdir(os.path.join(scratch, str(i)))
                    outside[path] = self.plant(how, path, b"planted", os.path.join(scratch, str(i)))
                try:
                    self.assertIsInstance(self.call("modbusUploadConfig", config=b64(map_bytes)), dict)
                    self.assertIsInstance(self.call("bacnetUploadConfig", config=b64(text)), dict)
                    for path in UPLOADED:
                        info = os.lstat(path)
                        self.assertEqual((stat.S_ISREG(info.st_mode), info.st_uid, stat.S_IMODE(info.st_mode),
                                          info.st_nlink), (True, 0, 0o644, 1), path)
                        # A link's target is never written; a directory is moved aside whole.
                        if outside[path] is not None:
                            self.assertEqual(read(outside[path]), b"planted")
                        if how == "a directory":
                            aside = [n for n in os.listdir("/tmp")
                                     if n.startswith(os.path.basename(path) + ".planted.")]
                            self.assertEqual(len(aside), 1, path)
                            self.assertEqual(read(os.path.join("/tmp", aside[0], "planted", "inside")), b"planted")
                    self.assertEqual(read(MAP), map_bytes)
                    self.assertEqual(read(PDF), b"Register map of the demo solar controller.")
                    self.assertEqual(read(BACNET_JSON), text)
                    self.assertEqual(cbor2.loads(read(BACNET_CONTAINER))[6], text.decode())
                finally:
                    for path in UPLOADED:
                        self.unplant(path)
                    shutil.rmtree(scratch)

    def test_apply_installs_only_what_the_web_api_wrote(self):
        # Uploads that would pass their checks, planted by another user:
        # apply installs none, restarts nothing, and leaves the installed
        # configuration as it was.
        self.call("modbusUploadConfig", config=b64(build_map(self.scratch, id="planted")))
        self.call("bacnetUploadConfig", config=b64(json.dumps(bacnet_config(id="acme_planted")).encode()))
        planted = {path: read(path) for path in UPLOADED}
        self.call("modbusDiscardConfig")
        self.call("bacnetDiscardConfig")
        installed = {path: read(path) for path in ("/etc/vemra/modbus-config.cbor", "/etc/vemra/modbus-config.pdf",
                                                   "/etc/vemra/bacnet-config.cbor", "/etc/vemra/bacnet-config.json")}
        cases = [(MAP, "modbusApplyConfig"), (BACNET_CONTAINER, "bacnetApplyConfig")]
        for how in self.PLANTS:
            for path, method in cases:
                with self.subTest(how=how, path=path):
                    scratch = tempfile.mkdtemp()
                    try:
                        self.unplant(path)
                        self.plant(how, path, planted[path], scratch)
                        state = self.call(method)
                        self.assertEqual(state[0], APP, state)
                        self.assertEqual({p: read(p) for p in installed}, installed)
                        self.assertEqual(calls("vemra-worker"), [])
                        # The getter shows no upload that apply would refuse.
                        getter = "modbusGetConfig" if path == MAP else "bacnetGetConfig"
                        self.assertIsNone(self.call(getter)["uploadedConfig"])
                    finally:
                        self.unplant(path)
                        self.call("modbusDiscardConfig")
                        self.call("bacnetDiscardConfig")
                        shutil.rmtree(scratch)
        # Documentation planted beside a map uploaded without any is no part
        # of the upload: the getter shows none, and apply installs the map
        # alone, neither reading nor removing what was planted.
        with open(os.path.join(SOURCE, "tools/sim/modbus-map.json")) as f:
            description = json.load(f)
        description["documentation"] = ""
        bare = build_map(self.scratch, **dict(description, id="bare"))
        for how in self.PLANTS:
            with self.subTest(how=how, path=PDF):
                scratch = tempfile.mkdtemp()
                try:
                    self.assertIsNone(self.call("modbusUploadConfig", config=b64(bare))["uploadedPdfUrl"])
                    self.plant(how, PDF, planted[PDF], scratch)
                    before = os.lstat(PDF)
                    self.assertIsNone(self.call("modbusGetConfig")["uploadedPdfUrl"])
                    state = self.call("modbusApplyConfig")
                    self.assertEqual((state["installedConfig"]["id"], state["installedPdfUrl"]), ("bare", None))
                    self.assertEqual(read("/etc/vemra/modbus-config.cbor"), bare)
                    self.assertIsNone(read("/etc/vemra/modbus-config.pdf"))
                    self.assertEqual(calls("vemra-worker"), ["--restartKeloModbusDaemon"])
                    after = os.lstat(PDF)
                    self.assertEqual((after.st_ino, after.st_uid), (before.st_ino, before.st_uid))
                finally:
                    self.unplant(PDF)
                    self.call("modbusDiscardConfig")
                    shutil.rmtree(scratch)
                    for name in os.listdir(CALLS):
                        os.unlink(os.path.join(CALLS, name))

    def test_an_upload_that_fails_half_way_leaves_nothing_to_apply(self):
        # The second file of an upload cannot be written (here: a mount
        # point at its path, which cannot be moved aside; as well a full
        # /tmp): the upload is an error, and its first file goes too.
        map_bytes = build_map(self.scratch, id="half")
        text = json.dumps(bacnet_config(id="acme_half")).encode()
        for second, upload, config, getter, first in ((PDF, "modbusUploadConfig", map_bytes, "modbusGetConfig", MAP),
                                                      (BACNET_CONTAINER, "bacnetUploadConfig", text,
                                                       "bacnetGetConfig", BACNET_JSON)):
            with self.subTest(upload=upload):
                os.mkdir(second)
                subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "stuck", second], check=True)
                try:
                    answer = self.call(upload, config=b64(config))
                    self.assertEqual(answer[0], APP, answer)
                    self.assertFalse(os.path.lexists(first))
                    self.assertIsNone(self.call(getter)["uploadedConfig"])
                    apply = "modbusApplyConfig" if upload == "modbusUploadConfig" else "bacnetApplyConfig"
                    self.assertEqual(self.call(apply)[0], APP)
                    self.assertEqual(calls("vemra-worker"), [])
                finally:
                    subprocess.run(["umount", second], check=True)
                    self.unplant(second)

    # ---- BACnet configurations ----

    def test_bacnet_json_upload_makes_the_container(self):
        config = bacnet_config(id="acme_solar_pro", versionMr=0x01020304, buildTimestamp=1700000000)
        text = json.dumps(config).encode()
        state = self.call("bacnetUploadConfig", config=b64(text))
        self.assertEqual(state["uploadedConfig"], {"id": "acme_solar_pro", "versionHr": "1.0.0",
                                                   "versionMr": 0x01020304, "buildTimestamp": 1700000000,
                                                   "description": config["meta"]["description"], "hash": ""})
        self.assertEqual(read(BACNET_JSON), text)
        self.assertEqual(cbor2.loads(read(BACNET_CONTAINER)),
                         ["solar pro", "acme", 29473, "1.2.3", 0x01020304, 1700000000, text.decode(), None])
        for meta_id, oem, device in (("acme", "acme", ""), ("", "VEMRA", ""), ("a__b", "a", " b")):
            with self.subTest(id=meta_id):
                self.call("bacnetUploadConfig", config=b64(json.dumps(bacnet_config(id=meta_id)).encode()))
                self.assertEqual(cbor2.loads(read(BACNET_CONTAINER))[:2], [device, oem])
        # Apply installs both and restarts the gateway.
        state = self.call("bacnetApplyConfig")
        self.assertEqual(calls("vemra-worker"), ["--restartBacnetGateway"])
        self.assertEqual((state["installedConfig"]["id"], state["uploadedConfig"]), ("a__b", None))
        self.assertEqual(cbor2.loads(read("/etc/vemra/bacnet-config.cbor"))[6],
                         read("/etc/vemra/bacnet-config.json").decode())
        self.assertEqual(self.call("bacnetApplyConfig")[0], APP)
        self.assertEqual(len(calls("vemra-worker")), 1)

    def test_bacnet_container_upload_is_kept_as_it_is(self):
        with open(os.path.join(self.scratch, "spec.ksf"), "rb") as f:
            ksf = f.read()
        text = json.dumps(bacnet_config()).encode().decode()
        container = cbor2.dumps(["Name", "oem", 7, "1.0.0", 1, 2, text, ksf])
        self.call("bacnetUploadConfig", config=b64(container))
        self.assertEqual(read(BACNET_CONTAINER), container)
        self.assertEqual(read(BACNET_JSON), text.encode())
        good = ["Name", "oem", 7, "1.0.0", 1, 2, text, None]
        bad_items = [
            (0, 5), (1, None), (2, 0x10000), (2, -1), (3, b"1.0"), (4, "1"), (5, 2 ** 32), (6, b"{}"),
            (7, ksf[:-1]), (7, b"KSF1"), (7, "text"),
        ]
        before = read(BACNET_CONTAINER)
        cases = [cbor2.dumps(good[:i] + [value] + good[i + 1:]) for i, value in bad_items]
        cases += [cbor2.dumps(good) + b"\x00", b"\x88", cbor2.dumps(good)[:-2],
                  b"\x88" + cbor2.dumps(good)[1:20]]
        for config in [json.dumps(bacnet_config(id=5)).encode(), b"{", b"[]", json.dumps({"meta": {}}).encode()]:
            cases.append(config)
        document = bacnet_config()
        document["device"]["kelo"]["keloid"] = 0x10000
        cases.append(json.dumps(document).encode())
        answers = rpc_batch([("bacnetUploadConfig", {"authId": self.admin, "config": b64(case)}) for case in cases])
        for case, answer in zip(cases, answers):
            with self.subTest(case=case[:40]):
                self.assertEqual(answer.get("error", {}).get("code"), APP, answer)
        self.assertEqual(read(BACNET_CONTAINER), before)
        self.call("bacnetDiscardConfig")
        self.assertIsNone(read(BACNET_CONTAINER))
        self.assertIsNone(read(BACNET_JSON))

    def test_applied_bacnet_configuration_is_served(self):
        config = bacnet_config(id="acme_served")
        config["device"]["name"] = "applied-through-webapi"
        text = json.dumps(config).encode()
        self.call("bacnetUploadConfig", config=b64(text))
        self.call("bacnetSetConfig", deviceInstance=4711)
        self.call("bacnetApplyConfig")
        os.makedirs("/usr/share/vemra", exist_ok=True)
        shutil.copy(os.path.join(self.scratch, "spec.ksf"), "/usr/share/vemra/kelo_specification.ksf")
        instance = int(base.run(ARGS.uci, "get", "vemra.bacnet.deviceInstance"))
        saved = os.path.join(self.scratch, "saved.json")
        gateway = Process([ARGS.gateway, "-D", "-d", str(instance), "-b", saved, "/etc/vemra/bacnet-config.cbor"],
                          env=dict(os.environ, BACNET_IFACE="lo"))
        try:
            self.assertTrue(gateway.wait_output("entering main loop"), gateway.output())
            self.assertEqual(read(saved), text)
            # ReadProperty of the device's Object_Name, written from the wire format.
            oid = (8 << 22) | instance
            apdu = bytes([0x00, 0x05, 0x01, 0x0C, 0x0C]) + oid.to_bytes(4, "big") + bytes([0x19, 77])
            packet = bytes([0x81, 0x0A]) + (6 + len(apdu)).to_bytes(2, "big") + bytes([0x01, 0x04]) + apdu
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.settimeout(10)
            sock.sendto(packet, ("127.0.0.1", 47808))
            reply, _ = sock.recvfrom(1500)
            sock.close()
            # Complex-ACK of ReadProperty (service 12) carrying the name as a character string.
            self.assertEqual(reply[6:8], bytes([0x30, 0x01]), reply.hex())
            self.assertEqual(reply[8], 12)
            name = b"applied-through-webapi"
            self.assertIn(bytes([0x75, len(name) + 1, 0x00]) + name, reply)
        finally:
            gateway.stop()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--webapi", required=True)
    parser.add_argument("--vault", required=True)
    parser.add_argument("--ubus", required=True)
    parser.add_argument("--uci", required=True)
    parser.add_argument("--modbus-daemon", required=True)
    parser.add_argument("--forwarder", required=True)
    parser.add_argument("--gateway", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
