"""The task runner's update actions end to end, inside tools/nsrun: the
automatic forms never fail, an update stream's outcome as JSON, the display
controller's installation after its restart refused for another changeset
(with the uploaded release removed), and the controller's actions refused on
a variant without one. The update server is unreachable here (its host name
cannot be resolved): the query and download themselves are the update
module's tests."""
import argparse
import json
import os
import struct
import sys
import unittest

import worker_fixture as wf
from worker_fixture import error_message, run, write
from vm_e2e import write_device  # noqa: E402 (tests/support, through worker_fixture)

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
PROGRESS = "/tmp/.hmiUpdateProgress.bin"
PROGRESS_MESSAGE = "/tmp/.hmiUpdateProgressMessage.txt"


def last_error_message(output):
    """The message of the last error block (the run's own; blocks before it
    are errors that were logged and dropped)."""
    blocks = output.split("======== ERROR ========")
    return error_message(blocks[-1])


class Updates(unittest.TestCase):
    def setUp(self):
        wf.install_fakes()
        write_device("HQ4", vault_keys=None, version="3.1.0", build="1234", datecode="20240301")
        write("/usr/share/vemra/kelo_specification.json", '{"version": "2.0", "datecode": "20240115"}')
        write("/etc/config/vemra", SETTINGS)
        os.makedirs(FIRMWARE_DIR, exist_ok=True)
        for path in UPLOADED + [PROGRESS, PROGRESS_MESSAGE]:
            if os.path.exists(path):
                os.unlink(path)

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
        # The changeset is the controller's unsigned 32-bit number, nothing else.
        for argument in ("", "12x", "4294967296", "-1"):
            code, out, _ = run("--hmiApplyUploadedUpdate", argument)
            self.assertEqual((code, last_error_message(out)), (1, "Bad changeset id: %s" % argument), argument)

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
    args, rest = parser.parse_known_args()
    wf.WORKER = args.worker
    unittest.main(argv=[sys.argv[0]] + rest)
