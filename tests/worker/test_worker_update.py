"""The task runner's update actions end to end, inside tools/nsrun: the
automatic forms never fail, an update stream's outcome as JSON, the display
controller's installation after its restart refused for another changeset
(with the uploaded release removed), the controller's actions refused on a
variant without one, and none of them beside another update. The update server is unreachable here (its host name
cannot be resolved): the query and download themselves are the update
module's tests."""
import argparse
import base64
import fcntl
import json
import os
import struct
import socket
import subprocess
import sys
import threading
import unittest

import cbor2
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

import worker_fixture as wf
from worker_fixture import error_message, run, write
# tests/support, through worker_fixture
from vm_e2e import (UPDATE_LOCK, HeldUpdateLock, Syslog, update_lock_is_free, wait_for,  # noqa: E402
                    write_device)

SETTINGS = """config device 'device'
\toption vendorId 'Harlund'
\toption productId 'GW-2'
\toption version '3.1.0'
\toption build '1234'
\toption serial 'ABCDEF123456'

config update 'update'
\toption enabled '1'
\toption urlPrefix 'https://update.invalid'
\toption autoDownloadFirmware '1'
\toption autoUpdateFirmware '0'
\toption autoUpdateKsf1 '0'
"""
FIRMWARE_DIR = "/mnt/mmcblk0p1/sdks/firmware/"
UPLOADED = [FIRMWARE_DIR + name for name in ("vemra-firmware-uploaded-info.json", "vemra-firmware-uploaded-image.bin",
                                             "vemra-firmware-uploaded-hmi.bin")]
KSF1 = {"info": "/usr/share/vemra/kelo_specification.json", "image": "/usr/share/vemra/kelo_specification.ksf"}
KSF1_UPLOADED = ["/tmp/vemra-ksf1-uploaded-info.json", "/tmp/vemra-ksf1-uploaded-image.bin"]
ARGS = None
PROGRESS = "/tmp/.hmiUpdateProgress.bin"
PROGRESS_MESSAGE = "/tmp/.hmiUpdateProgressMessage.txt"


def lock_holders():
    """The processes that hold a flock on the update lock file now, read from
    /proc/locks without touching the lock."""
    try:
        inode = os.stat(UPDATE_LOCK).st_ino
    except FileNotFoundError:
        return []
    with open("/proc/locks") as f:
        return [line.split()[4] for line in f
                if line.split()[1] == "FLOCK" and int(line.split()[5].rsplit(":", 1)[1]) == inode]


def last_error_message(output):
    """The message of the last error block (the run's own; blocks before it
    are errors that were logged and dropped)."""
    blocks = output.split("======== ERROR ========")
    return error_message(blocks[-1])


class Updates(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.syslog = Syslog()
        # The secret store signs the cache ids.
        write("/mnt/mtdblock7/vemra/device-info.json", '{"prngSeed":"5eed1234","pwdStrategy":"1"}')
        write("/tmp/vault-bin/umount", "#!/bin/sh\nexit 0\n", 0o755)
        cls.vault = subprocess.Popen([ARGS.vault], env=dict(os.environ, PATH="/tmp/vault-bin:" + os.environ["PATH"]),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wf.wait_for(lambda: wf.vm_e2e.connects("/tmp/vemra-vault.sock"), what="the secret store")

    @classmethod
    def tearDownClass(cls):
        cls.vault.terminate()
        cls.vault.wait(10)

    def setUp(self):
        wf.install_fakes()
        write_device("HQ4", vault_keys=None, version="3.1.0", build="1234", datecode="20240301")
        write("/usr/share/vemra/kelo_specification.json", '{"version": "2.0", "datecode": "20240115"}')
        write("/etc/config/vemra", SETTINGS)
        os.makedirs(FIRMWARE_DIR, exist_ok=True)
        for path in UPLOADED + [PROGRESS, PROGRESS_MESSAGE]:
            if os.path.exists(path):
                os.unlink(path)

    def test_a_signed_release_is_stored_from_a_stream_installed_and_renews_the_cache_id(self):
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        public = key.public_key().public_bytes(serialization.Encoding.PEM,
                                               serialization.PublicFormat.SubjectPublicKeyInfo).decode()
        write(KSF1["info"], json.dumps({"version": "2.0", "datecode": "20240115", "firmwareSignatureKey": public}))
        write(KSF1["image"], b"old description")
        image = b"KSF1 new bus description " * 100
        signature = base64.b64encode(key.sign(image, padding.PKCS1v15(), hashes.SHA1())).decode()
        # Stored, but an info document without its build is no release to report.
        info = {"version": "2.1", "datecode": "20240301", "firmwareSignature": signature,
                "firmwareSignatureKey": public}
        stream = cbor2.dumps({"firmware.json": json.dumps(info), "firmware.bin": image})
        code, out, _ = run("--updateComponent", "ksf1", "-j", "--processUpdateStream", "-", stdin=stream)
        self.assertEqual((code, json.loads(out)), (0, {"result": None}), out)
        info["build"] = "7"
        stream = cbor2.dumps({"firmware.json": json.dumps(info), "firmware.bin": image})
        code, out, _ = run("--updateComponent", "ksf1", "-j", "--processUpdateStream", "-", stdin=stream)
        self.assertEqual((code, json.loads(out)), (0, {"result": info}), out)
        self.assertEqual(wf.read(KSF1_UPLOADED[1], binary=True), image)
        # A stream whose image does not carry its signature is refused; the upload before it stays.
        tampered = cbor2.dumps({"firmware.json": json.dumps(info), "firmware.bin": image + b"!"})
        code, out, _ = run("--updateComponent", "ksf1", "-j", "--processUpdateStream", "-", stdin=tampered)
        self.assertEqual((code, list(json.loads(out))), (1, ["error"]), out)
        self.assertEqual(wf.read(KSF1_UPLOADED[1], binary=True), image)
        # A stream cut short (at its end, or in the image) is an error, never a stored release.
        for cut in (stream[:-1], stream[:len(stream) // 2]):
            code, out, _ = run("--updateComponent", "ksf1", "-j", "--processUpdateStream", "-", stdin=cut)
            self.assertEqual((code, list(json.loads(out))), (1, ["error"]), out)
            self.assertEqual(wf.read(KSF1_UPLOADED[1], binary=True), image)
        # Installed without a restart; the cache id follows the installed release.
        cache_before = self.device_option("ksf1CacheId")
        self.assertEqual(run("--updateComponent", "ksf1", "--updateSkipRestart", "--applyUploadedUpdate")[:2], (0, ""))
        self.assertEqual(wf.read(KSF1["image"], binary=True), image)
        self.assertEqual(json.loads(wf.read(KSF1["info"]))["datecode"], "20240301")
        cache_after = self.device_option("ksf1CacheId")
        self.assertRegex(cache_after, "^[0-9a-f]{10}$")
        self.assertNotEqual(cache_after, cache_before)
        # Another upload, then discarded.
        self.assertEqual(run("--updateComponent", "ksf1", "--processUpdateStream", "-", stdin=stream)[0], 0)
        self.assertEqual(run("--updateComponent", "ksf1", "--discardUploadedUpdate")[:2], (0, ""))
        for path in KSF1_UPLOADED:
            self.assertFalse(os.path.exists(path), path)

    def device_option(self, name):
        for line in (wf.read("/etc/config/vemra") or "").splitlines():
            words = line.split()
            if len(words) == 3 and words[:2] == ["option", name]:
                return words[2].strip("'")
        return None

    def test_the_automatic_forms_never_fail_and_the_others_do(self):
        for options in (["--queryAllUpdates"], ["--queryAllAutoUpdates"], ["--performAutoUpdates"],
                        ["-j", "--queryAllUpdates", "--performAutoUpdates"]):
            self.assertEqual(run(*options)[:2], (0, ""), options)
        # The query of one component reports why it failed, and ends the run there.
        code, out, _ = run("--queryUpdate", "--reloadBackend")
        self.assertEqual(code, 1)
        self.assertIn("__QueryUpdate", out)
        self.assertEqual(wf.commands(), [])
        code, out, _ = run("--updateComponent", "ksf1", "--performUpdate")
        self.assertEqual(code, 1)
        self.assertIn("__PerformUpdate", out)

    def test_a_stream_that_cannot_be_stored_is_reported_as_json(self):
        write("/tmp/stream.bin", b"\x00\x01 not an update stream")
        for source, stdin in (("/tmp/stream.bin", None), ("-", b"\x00\x01 not an update stream")):
            code, out, _ = run("-j", "--processUpdateStream", source, stdin=stdin)
            self.assertEqual(code, 1, out)
            line = json.loads(out)
            self.assertEqual(list(line), ["error"], out)
            self.assertTrue(line["error"], out)
        code, out, _ = run("-j", "--processUpdateStream", "/tmp/missing.bin")
        self.assertEqual((code, json.loads(out)),
                         (1, {"error": "Unable to open update stream file: No such file or directory"}))
        # Without -j the error block.
        code, out, _ = run("--processUpdateStream", "/tmp/missing.bin")
        self.assertEqual((code, error_message(out)), (1, "Unable to open update stream file: No such file or directory"))

    def test_what_an_upload_ended_by_a_power_cut_left_on_the_card_goes_with_the_next(self):
        """An upload that a power cut (SIGKILL here) ends leaves its temporary
        files on the card, which keeps them across restarts: the next update
        operation removes them, so that they never take the room of releases
        and recordings for good."""
        def leftovers():
            return sorted(name for name in os.listdir(FIRMWARE_DIR) if name.startswith("vemra-firmware-temp-"))

        self.assertEqual(leftovers(), [])
        upload = subprocess.Popen([ARGS.worker, "--processUpdateStream", "-"], stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, env=wf.environment())
        wait_for(leftovers, what="the upload's temporary files")
        upload.kill()
        upload.wait(60)
        upload.stdin.close()
        self.assertNotEqual(leftovers(), [])
        code, out, _ = run("-j", "--processUpdateStream", "-", stdin=b"\x00 no update stream")
        self.assertEqual((code, list(json.loads(out))), (1, ["error"]), out)
        self.assertEqual(leftovers(), [])

    def test_a_controller_restart_with_another_changeset_installs_nothing_and_removes_the_release(self):
        write(UPLOADED[0], '{"version": "3.2.0", "build": "1300", "hmiChangesetId": "4660"}')
        write(UPLOADED[1], b"image")
        write(UPLOADED[2], b"hmi")
        code, out, _ = run("--hmiApplyUploadedUpdate", "4661")
        self.assertEqual((code, last_error_message(out)), (1, "new firmware could not be applied"), out)
        with open(PROGRESS, "rb") as f:
            self.assertEqual(struct.unpack("=IIc3x", f.read()), (0, 0, b"E"))
        self.assertEqual(wf.read(PROGRESS_MESSAGE),
                         "New Firmware could not be applied due to controller's changeset missmatch")
        for path in UPLOADED:
            self.assertFalse(os.path.exists(path), path)
        # The changeset is the controller's unsigned 32-bit number, nothing else.
        for argument in ("", "12x", "4294967296", "-1"):
            code, out, _ = run("--hmiApplyUploadedUpdate", argument)
            self.assertEqual((code, last_error_message(out)), (1, "Bad changeset id: %s" % argument), argument)

    def test_no_update_action_runs_beside_another_update(self):
        write(UPLOADED[0], '{"version": "3.2.0", "build": "1300", "hmiChangesetId": "4660"}')
        write(UPLOADED[1], b"image")
        write(UPLOADED[2], b"hmi")
        self.syslog.clear()
        with HeldUpdateLock() as lock:
            # The automatic forms of the periodic job log it and ask again at
            # their next turn.
            self.assertEqual(run("--queryAllAutoUpdates", "--performAutoUpdates")[:2], (0, ""))
            wait_for(lambda: sum("Another update is in progress: the automatic update waits for its next turn"
                                 in m for m in self.syslog.messages()) == 2, what="both notices")
            # The others fail at once, and touch nothing: a controller restart
            # that cannot install leaves the release another update may use.
            for options in (["--discardUploadedUpdate"], ["--hmiApplyUploadedUpdate", "4661"], ["--queryUpdate"],
                            ["--updateComponent", "ksf1", "--applyUploadedUpdate"], ["--hmiSendStartUpdate"],
                            ["--hmiTransferBinary", UPLOADED[2]]):
                code, out, _ = run(*options)
                self.assertEqual((code, error_message(out)), (1, "Another update is in progress"), options)
            code, out, _ = run("-j", "--processUpdateStream", "-", stdin=b"")
            self.assertEqual((code, json.loads(out)), (1, {"error": "Another update is in progress"}))
            for path in UPLOADED:
                self.assertTrue(os.path.exists(path), path)
            self.assertFalse(os.path.exists(PROGRESS))
            # Started by the update that holds the lock, with its descriptor,
            # the task runner takes the lock over; it stays with its holder.
            result = subprocess.run([ARGS.worker, "--discardUploadedUpdate"], pass_fds=(lock.fd,),
                                    env=wf.environment(), capture_output=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stdout)
            for path in UPLOADED:
                self.assertFalse(os.path.exists(path), path)
            self.assertFalse(update_lock_is_free())
        self.assertTrue(update_lock_is_free())

    def test_the_periodic_job_queries_and_installs_under_one_hold_of_the_lock(self):
        """The weekly job's query and install are one update: the lock is not
        let go between them, else another update starts there and the install
        waits a week for its next turn. Every flock of the lock file is held
        up for seconds (strace; the leak check cannot run traced), so that a
        gap between the two could not be missed by another update waiting for
        the lock meanwhile."""
        delay_us = 5 * 1000 * 1000
        self.syslog.clear()
        job = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-P", os.path.realpath(UPDATE_LOCK),
                                "-e", "trace=flock", "-e",
                                "inject=flock:delay_enter=%d:delay_exit=%d" % (delay_us, delay_us),
                                ARGS.worker, "--queryAllAutoUpdates", "--performAutoUpdates"],
                               env=wf.environment(ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        wait_for(lambda: lock_holders(), what="the job to hold the update lock")
        taken = threading.Event()
        release = threading.Event()

        def another_update():
            fd = os.open(UPDATE_LOCK, os.O_RDWR | os.O_CLOEXEC)
            fcntl.flock(fd, fcntl.LOCK_EX)
            taken.set()
            release.wait()
            os.close(fd)

        waiter = threading.Thread(target=another_update)
        waiter.start()
        try:
            out, _ = job.communicate(timeout=120)
        finally:
            release.set()
            waiter.join()
        self.assertEqual(job.returncode, 0, out)
        self.assertTrue(taken.is_set())
        # Whatever the job logged arrived before this.
        sentinel = "end of the periodic job"
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as log:
            log.sendto(sentinel.encode(), "/dev/log")
        wait_for(lambda: any(sentinel in m for m in self.syslog.messages()), what="the sentinel")
        self.assertEqual([m for m in self.syslog.messages() if "Another update is in progress" in m], [])

    def test_controller_actions_need_a_controller(self):
        write_device("GX7", vault_keys=None)
        write("/tmp/combi.bin", b"combined")
        for options in (["--combiUpdate", "/tmp/combi.bin"], ["--hmiApplyUploadedUpdate", "17"]):
            code, out, _ = run(*options)
            self.assertEqual((code, error_message(out)), (1, "Unsupported method on this hardware. No HMI support"),
                             options)
        self.assertTrue(os.path.exists("/tmp/combi.bin"))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--worker", required=True)
    parser.add_argument("--vault", required=True)
    ARGS, rest = parser.parse_known_args()
    wf.WORKER = ARGS.worker
    unittest.main(argv=[sys.argv[0]] + rest)
