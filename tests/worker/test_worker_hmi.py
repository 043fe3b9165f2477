"""The display-controller actions end to end, inside tools/nsrun
(--mosquitto --overlay /dev --tmpfs /sys/class): the controller simulator
on a pseudo-terminal at /dev/ttyS1, the backend relaying the task runner's
requests to it, and on a variant without a controller nothing contacted.
Firmware releases are signed with a key made for the run; a small HTTP
server in the test stands in for the update server."""
import argparse
import base64
import hashlib
import http.server
import json
import os
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

import cbor2
import nacl.pwhash
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

import worker_fixture as wf
from worker_fixture import error_message, run, write
from vault_options import encrypted_option  # noqa: E402 (tests/support, through worker_fixture)
from vm_e2e import run as run_process, stop_all, write_device  # noqa: E402

ARGS = None
PIN = "/sys/class/gpio/gpio15/value"
INSTALL_GPIO = "/sys/class/gpio/gpio16/value"
PROGRESS = "/tmp/.hmiUpdateProgress.bin"
FIRMWARE_DIR = "/mnt/mmcblk0p1/sdks/firmware/"
UPLOADED = [FIRMWARE_DIR + "vemra-firmware-uploaded-" + name
            for name in ("info.json", "image.bin", "hmi.bin", "assets.tar.bz2")]
DOWNLOADED = [FIRMWARE_DIR + "vemra-firmware-downloaded-" + name
              for name in ("info.json", "image.bin", "hmi.bin", "assets.tar.bz2")]
SETTINGS = """config device 'device'
\toption version '2.1.4'
\toption serial 'ABCDEF123456'

config logging 'logging'
\toption interval '600'

config hmi 'hmi'
\toption powerOriginNeedsNetwork '0'

config modbus 'modbus'
\toption enabled '0'

config bacnet 'bacnet'
\toption enabled '0'

config wifi 'wifi'
\toption enabled '1'

config wifiap 'wifiap'
\toption enabled '0'
\toption ssid 'gateway'

config vpn 'vpn'
\toption accessToken 'token-123'
"""


class Release:
    """A signed firmware release with display firmware and assets."""

    def __init__(self, key, changeset, **extra):
        self.image = os.urandom(6000)
        self.hmi = os.urandom(4096 + 300)
        self.assets = os.urandom(2000)
        sign = lambda data: base64.b64encode(key.sign(data, padding.PKCS1v15(), hashes.SHA1())).decode()
        self.info = json.dumps({"version": "9.0.0", "build": "900", "datecode": "20990101",
                                "firmwareSignature": sign(self.image), "hmiBinarySignature": sign(self.hmi),
                                "assetsSignature": sign(self.assets), "hmiChangesetId": str(changeset), **extra})
        self.stream = cbor2.dumps({"firmware.json": self.info, "firmware.bin": self.image,
                                   "hmi-firmware.bin": self.hmi, "assets.tar.bz2": self.assets})


class UpdateServer:
    """Answers the update query and download, and any other path it was given,
    from memory over plain HTTP; counts the requests of each path."""

    def __init__(self):
        self.files, self.counts = {}, {}
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *unused):
                pass

            def do_GET(self):
                path = self.path.split("?")[0]
                server.counts[path] = server.counts.get(path, 0) + 1
                body = server.files.get(path)
                self.send_response(200 if body is not None else 404)
                self.send_header("Content-Length", str(len(body or b"")))
                self.end_headers()
                self.wfile.write(body or b"")

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.prefix = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Controller(unittest.TestCase):
    maxDiff = None
    @classmethod
    def setUpClass(cls):
        # The secret store: the device parameters carry the administrator's
        # password while it is the default, which the task runner checks there.
        write("/mnt/mtdblock7/vemra/device-info.json", '{"prngSeed":"5eed1234","pwdStrategy":"1"}')
        write("/tmp/vault-bin/umount", "#!/bin/sh\nexit 0\n", 0o755)
        cls.vault = subprocess.Popen([ARGS.vault], env=dict(os.environ, PATH="/tmp/vault-bin:" + os.environ["PATH"]),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wf.wait_for(lambda: wf.vm_e2e.connects("/tmp/vemra-vault.sock"), what="the secret store")
        write_device("HQ4", vault_keys=None, hmiChangesetId="17")
        digest = nacl.pwhash.argon2id.str(b"changed", opslimit=3, memlimit=1 << 20).decode()
        write("/etc/config/vemra", SETTINGS + "\nconfig users\n\toption username 'admin'\n\toption encPassword '%s'\n"
              % encrypted_option(digest))
        # The device parameters carry the output of the task runner's
        # --printAdminPassword: the real one (without a secret store here, "********").
        write(wf.FAKEBIN + "/vemra-worker", "#!/bin/sh\nexec %s \"$@\"\n" % ARGS.worker, 0o755)
        os.makedirs(os.path.dirname(PIN), exist_ok=True)
        cls.dir = tempfile.mkdtemp(prefix="hmi-sim-")
        cls.sim = subprocess.Popen([ARGS.sim, "--pty", "/dev/ttyS1", "--dir", cls.dir, "--gpio", PIN,
                                    "--changeset", "0x10"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert cls.sim.stdout.readline().startswith("pty ")
        cls.key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        cls.public_key = cls.key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()
        # "-d" returns once the backend's subscriptions are active.
        result = run_process([ARGS.backend, "-d"], env=wf.environment())
        assert result.returncode == 0, result.stdout

    @classmethod
    def tearDownClass(cls):
        stop_all(ARGS.backend)
        cls.sim.terminate()
        cls.sim.wait(10)
        cls.vault.terminate()
        cls.vault.wait(10)

    def tearDown(self):
        for path in UPLOADED + DOWNLOADED + [DOWNLOADED[2] + ".transferred", PROGRESS, wf.COMMANDS]:
            if os.path.exists(path):
                os.unlink(path)
        write_device("HQ4", vault_keys=None, hmiChangesetId="17")

    def command(self, line):
        self.sim.stdin.write(line + "\n")
        self.sim.stdin.flush()
        self.assertTrue(self.sim.stdout.readline().startswith("ok"), line)

    def requests(self):
        log = wf.read(os.path.join(self.dir, "requests.jsonl")) or ""
        return [e["method"] for e in map(json.loads, log.splitlines()) if e["method"] != 24]

    def since(self, before):
        return self.requests()[len(before):]

    def test_state_version_and_update_start_reach_the_controller(self):
        before = self.requests()
        self.assertEqual(run("--hmiSendState")[:2], (0, ""))
        self.assertIn(21, self.since(before))
        before = self.requests()
        self.assertEqual(run("--verifyHmiRestart", "3")[:2], (0, ""))
        self.assertIn(21, self.since(before))
        code, out, _ = run("--hmiGetRpcVersion")
        self.assertEqual(code, 0)
        self.assertRegex(out, r"^\d+ [0-9a-f]{8} \d+ \d+ \d+ [0-9A-F]{8}\n$")
        before = self.requests()
        self.assertEqual(run("--hmiSendStartUpdate")[:2], (0, ""))
        self.assertIn(17, self.since(before))

    def install_release_key(self):
        write_device("HQ4", vault_keys=None, hmiChangesetId="17", version="3.0.0", build="300",
                     datecode="20240101", firmwareSignatureKey=self.public_key)
        os.makedirs(FIRMWARE_DIR, exist_ok=True)

    def test_a_controller_that_does_not_take_the_reset_report_stops_no_install(self):
        # The reset report is only the controller's notice: unanswered or
        # refused, the firmware is still installed, nothing left half done.
        self.install_release_key()
        os.makedirs(os.path.dirname(INSTALL_GPIO), exist_ok=True)
        wf.install_fake(os.path.join(wf.FAKEBIN, "sysupgrade"))
        for command, reported in (("drop 20 1", "hmi-errorcode = 32000"), ("fail 20 -5 1", "hmi-errorcode = -5")):
            with self.subTest(command=command):
                wf.commands()
                wf.write(INSTALL_GPIO, "1\n")
                release = Release(self.key, 0x10)
                self.assertEqual(run("--processUpdateStream", "-", stdin=release.stream)[0], 0)
                self.command(command)
                code, out, err = run("--hmiApplyUploadedUpdate", "16")
                self.assertEqual(code, 0, out + err)
                self.assertIn(reported, err)
                with open(PROGRESS, "rb") as f:
                    self.assertEqual(struct.unpack("=IIc3x", f.read()), (10000, 10000, b"X"))
                self.assertEqual(wf.read(INSTALL_GPIO), "0")
                self.assertEqual(wf.recorded(1), ["sysupgrade /tmp/firmware.bin"])
                self.assertEqual(wf.read("/tmp/firmware.bin", binary=True), release.image)
                self.assertEqual(wf.read("/mnt/mmcblk0p1/assets.tar.bz2", binary=True), release.assets)
                for path in UPLOADED:
                    self.assertFalse(os.path.exists(path), path)

    def test_a_downloaded_display_firmware_waits_for_the_controller_without_a_second_download(self):
        self.install_release_key()
        server = UpdateServer()
        settings = wf.read("/etc/config/vemra")
        try:
            release = Release(self.key, 0x99, firmwareSdkUrl=server.prefix + "/sdk.zip",
                              firmwareSdkHash=hashlib.sha256(b"sdk").hexdigest())
            server.files = {"/api/update/query": release.info.encode(), "/api/update/download": release.stream,
                            "/sdk.zip": b"sdk"}
            wf.write("/etc/config/vemra", settings + "\nconfig update 'update'\n\toption urlPrefix '%s'\n" % server.prefix)
            # The controller does not answer: the transfer fails, the release stays.
            self.command("drop 17 1")
            code, out, _ = run("--queryUpdate")
            self.assertEqual(code, 1, out)
            self.assertIn("32000", out)
            self.assertEqual(wf.read(DOWNLOADED[2], binary=True), release.hmi)
            self.assertEqual(wf.read(DOWNLOADED[1], binary=True), release.image)
            # The next query transfers it, without downloading it again.
            before = len(self.requests())
            self.assertEqual(run("--queryUpdate")[:2], (0, ""))
            self.assertEqual(server.counts.get("/api/update/download"), 1)
            self.assertIn(22, self.requests()[before:])
            self.assertTrue(wf.wait_for(lambda: (wf.read(os.path.join(self.dir, "image.bin"), binary=True) or b"")
                                        [:len(release.hmi)] == release.hmi))
            # Once there, it is not transferred again.
            before = len(self.requests())
            self.assertEqual(run("--queryUpdate")[:2], (0, ""))
            self.assertFalse({14, 15, 17, 22} & set(self.requests()[before:]))
            self.assertEqual(server.counts.get("/api/update/download"), 1)
        finally:
            server.stop()
            wf.write("/etc/config/vemra", settings)

    def test_firmware_transfer_lands_in_the_controller_storage(self):
        image = bytes((i * 7 + 3) & 0xFF for i in range(9000))
        write("/tmp/hmi-image.bin", image)
        self.assertEqual(run("--hmiTransferBinary", "/tmp/hmi-image.bin", timeout=120)[:2], (0, ""))
        self.assertTrue(wf.wait_for(lambda: os.path.exists(os.path.join(self.dir, "image.bin"))))
        with open(os.path.join(self.dir, "image.bin"), "rb") as f:
            self.assertEqual(f.read()[:len(image)], image)
        code, out, _ = run("--hmiTransferBinary", "/tmp/missing.bin")
        self.assertEqual((code, error_message(out)), (1, "Unable to open file: /tmp/missing.bin"))


class NoController(unittest.TestCase):
    def test_every_controller_action_fails_the_same_way(self):
        write_device("GX7")
        for options in (["--hmiSendState"], ["--hmiGetRpcVersion"], ["--hmiSendStartUpdate"],
                        ["--verifyHmiRestart", "1"], ["--hmiTransferBinary", "/tmp/any.bin"]):
            code, out, _ = run(*options)
            self.assertEqual((code, error_message(out)), (1, "Unsupported method on this hardware. No HMI support"),
                             options)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--worker", required=True)
    parser.add_argument("--backend", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--vault", required=True)
    ARGS, rest = parser.parse_known_args()
    wf.WORKER = ARGS.worker
    unittest.main(argv=[sys.argv[0]] + rest)
