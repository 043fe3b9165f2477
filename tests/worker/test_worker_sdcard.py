"""The SD card actions end to end with the real sfdisk, mkfs.ext4 and mount,
inside tools/nsrun (--private-root --overlay /dev --tmpfs /www): an image
file on loop devices behind the nodes /dev/mmcblk0 (the whole card) and
/dev/mmcblk0p1 (its partition's area, from 1 MiB on, where sfdisk puts the
one partition). The loop devices clear themselves when the last user (this
test, a mount) lets go, so none outlives the test."""
import argparse
import errno
import fcntl
import os
import stat
import struct
import subprocess
import sys
import unittest

import worker_fixture as wf
from worker_fixture import error_message, run

IMAGE = "/tmp/sdcard.img"
SIZE = 32 << 20
PARTITION_START = 1 << 20
LOOP_CTL_GET_FREE = 0x4C82
LOOP_CONFIGURE = 0x4C0A
LO_FLAGS_READ_ONLY = 1
LO_FLAGS_AUTOCLEAR = 4


def attach_loop(path, offset=0, size=0, read_only=False):
    """A loop device over the file's area, which clears itself once closed
    by everybody; its open descriptor and minor number. Another process on
    the host may take the free device between the query and the set-up
    (EBUSY): then another free one is asked for, as losetup does."""
    backing = os.open(path, os.O_RDONLY if read_only else os.O_RDWR)
    flags = LO_FLAGS_AUTOCLEAR | (LO_FLAGS_READ_ONLY if read_only else 0)
    info = struct.pack("=QQQQQIIII64s64s32sQQ", 0, 0, 0, offset, size, 0, 0, 0, flags, b"", b"", b"", 0, 0)
    config = struct.pack("=II", backing, 0) + info + bytes(64)
    try:
        for attempt in range(100):
            with open("/dev/loop-control", "rb") as control:
                number = fcntl.ioctl(control, LOOP_CTL_GET_FREE)
            loop = os.open("/dev/loop%d" % number, os.O_RDWR)
            try:
                fcntl.ioctl(loop, LOOP_CONFIGURE, config)
                return loop, number
            except OSError as e:
                os.close(loop)
                if e.errno != errno.EBUSY or attempt == 99:
                    raise
    finally:
        os.close(backing)


def mounted_lines():
    with open("/proc/self/mounts") as f:
        return [line for line in f if " /mnt/mmcblk0p1 " in line]


class SdCard(unittest.TestCase):
    def setUp(self):
        wf.install_fakes()
        os.makedirs("/mnt/mmcblk0p1", exist_ok=True)
        self.loops = []
        self.attach()

    def tearDown(self):
        while mounted_lines():
            if subprocess.run(["umount", "/mnt/mmcblk0p1"]).returncode != 0:
                break
        for fd in self.loops:
            os.close(fd)

    def attach(self, read_only_partition=False):
        with open(IMAGE, "wb") as f:
            f.truncate(SIZE)
        for node, offset, size, read_only in (("/dev/mmcblk0", 0, 0, False),
                                              ("/dev/mmcblk0p1", PARTITION_START, SIZE - PARTITION_START,
                                               read_only_partition)):
            fd, number = attach_loop(IMAGE, offset, size, read_only)
            self.loops.append(fd)
            if os.path.exists(node):
                os.unlink(node)
            os.mknod(node, 0o660 | stat.S_IFBLK, os.makedev(7, number))

    def test_initialize_formats_mounts_and_lays_out_the_card(self):
        self.assertEqual(run("--initializeSdCard")[:2], (0, ""))
        self.assertEqual([line.split()[:3] for line in mounted_lines()],
                         [["/dev/mmcblk0p1", "/mnt/mmcblk0p1", "ext4"]])
        self.assertIn("data=writeback", mounted_lines()[0])
        self.assertIn("noatime", mounted_lines()[0])
        listing = subprocess.run(["sfdisk", "-J", "/dev/mmcblk0"], capture_output=True, text=True).stdout
        self.assertIn('"type":"83"', listing.replace(" ", ""))
        self.assertTrue(os.path.isfile("/mnt/mmcblk0p1/.vemra-sdcard"))
        for directory in ("recorded-data", "view-data", "sdks", "sdks/firmware"):
            mode = os.stat("/mnt/mmcblk0p1/" + directory).st_mode & 0o7777
            self.assertEqual(mode, 0o755, directory)
        self.assertEqual(os.readlink("/www/sdks"), "/mnt/mmcblk0p1/sdks")

        # A check of the mounted card mounts nothing more and keeps what is there.
        with open("/mnt/mmcblk0p1/recorded-data/day.kelo", "w") as f:
            f.write("recording")
        self.assertEqual(run("--checkSdCard")[:2], (0, ""))
        self.assertEqual(len(mounted_lines()), 1)
        # Unmounted, with the link missing or pointing elsewhere: mounted again, link made.
        for link in (None, "/tmp"):
            subprocess.run(["umount", "/mnt/mmcblk0p1"], check=True)
            os.unlink("/www/sdks")
            if link:
                os.symlink(link, "/www/sdks")
            self.assertEqual(run("--checkSdCard")[:2], (0, ""), link)
            self.assertEqual(len(mounted_lines()), 1)
            self.assertEqual(os.readlink("/www/sdks"), "/mnt/mmcblk0p1/sdks")
        with open("/mnt/mmcblk0p1/recorded-data/day.kelo") as f:
            self.assertEqual(f.read(), "recording")

    def test_a_card_mounted_otherwise_does_not_pass(self):
        # (how the card is mounted when checked): read-only after the kernel
        # met errors on it, or with other options.
        cases = (["mount", "-o", "remount,ro", "/mnt/mmcblk0p1"],
                 ["sh", "-c", "umount /mnt/mmcblk0p1 && mount -t ext4 -o relatime /dev/mmcblk0p1 /mnt/mmcblk0p1"])
        self.assertEqual(run("--initializeSdCard")[0], 0)
        for command in cases:
            with self.subTest(command=command):
                subprocess.run(command, check=True)
                if os.path.lexists("/www/sdks"):
                    os.unlink("/www/sdks")
                code, out, _ = run("--checkSdCard")
                self.assertEqual(code, 1, out)
                self.assertTrue(error_message(out).startswith("Unable to mount SD card"), out)
                self.assertFalse(os.path.lexists("/www/sdks"))
                while mounted_lines():
                    subprocess.run(["umount", "/mnt/mmcblk0p1"], check=True)
                # Mounted as it should be, it passes.
                self.assertEqual(run("--checkSdCard")[:2], (0, ""))
                self.assertEqual(len(mounted_lines()), 1)

    def test_what_is_mounted_over_the_card_counts(self):
        # The card mounted as it should be, then hidden by a later mount on
        # the same path: the path shows the later one, so the card is
        # mounted on top again, and what the check lays out lands on it.
        self.assertEqual(run("--initializeSdCard")[0], 0)
        card_line = mounted_lines()[0]
        subprocess.run(["mount", "-t", "tmpfs", "hiding", "/mnt/mmcblk0p1"], check=True)
        self.assertEqual(run("--checkSdCard")[:2], (0, ""))
        self.assertEqual(mounted_lines()[-1], card_line)
        self.assertTrue(os.path.isfile("/mnt/mmcblk0p1/.vemra-sdcard"))

    def test_links_on_the_card_lead_nowhere(self):
        self.assertEqual(run("--initializeSdCard")[0], 0)
        os.makedirs("/tmp/elsewhere", exist_ok=True)
        os.rmdir("/mnt/mmcblk0p1/sdks/firmware")
        os.rmdir("/mnt/mmcblk0p1/sdks")
        os.symlink("/tmp/elsewhere", "/mnt/mmcblk0p1/sdks")
        code, out, _ = run("--checkSdCard")
        self.assertEqual((code, error_message(out)), (1, "Not a directory: /mnt/mmcblk0p1/sdks"))
        self.assertEqual(os.listdir("/tmp/elsewhere"), [])

    def test_a_card_that_is_not_laid_out_is_not_mounted(self):
        # (sfdisk script, the check's error)
        for script, message in ((",16M,83\n,,83\n", "Expected SDcard to have 1 partition, but got 2"),
                                (",,c\n", "Unexpected partition type 'c'"),
                                (None, "Unable to parse sfdisk output")):
            if script is None:
                subprocess.run(["wipefs", "-a", "/dev/mmcblk0"], capture_output=True, check=True)
            else:
                subprocess.run(["sfdisk", "/dev/mmcblk0"], input=script, capture_output=True, text=True)
            code, out, _ = run("--checkSdCard")
            self.assertEqual((code, error_message(out)), (1, message), script)
            self.assertEqual(mounted_lines(), [])

    def test_an_unreadable_card(self):
        os.unlink("/dev/mmcblk0")
        code, out, _ = run("--checkSdCard")
        self.assertEqual((code, error_message(out)), (1, "Unable to parse sfdisk output"))
        code, out, _ = run("--initializeSdCard")
        self.assertEqual(code, 1)
        self.assertTrue(error_message(out).startswith("Unable to partition SD card"), out)
        self.assertEqual(mounted_lines(), [])

    def test_a_failing_mkfs_stops_the_initialisation(self):
        for fd in self.loops:
            os.close(fd)
        self.loops = []
        self.attach(read_only_partition=True)
        code, out, _ = run("--initializeSdCard")
        self.assertEqual(code, 1)
        self.assertRegex(error_message(out), r"^Unable to format SD card \(exit status [1-9]")
        self.assertEqual(mounted_lines(), [])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--worker", required=True)
    args, rest = parser.parse_known_args()
    wf.WORKER = args.worker
    unittest.main(argv=[sys.argv[0]] + rest)
