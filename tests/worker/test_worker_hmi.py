"""The display-controller actions end to end, inside tools/nsrun
(--mosquitto --overlay /dev --tmpfs /sys/class): the controller simulator
on a pseudo-terminal at /dev/ttyS1, the backend relaying the task runner's
requests to it, and on a variant without a controller nothing contacted."""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import unittest

import nacl.pwhash

import worker_fixture as wf
from worker_fixture import error_message, run, write
from vault_options import encrypted_option  # noqa: E402 (tests/support, through worker_fixture)
from vm_e2e import run as run_process, stop_all, write_device  # noqa: E402

ARGS = None
PIN = "/sys/class/gpio/gpio15/value"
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
