"""vemra-kelo-data-daemon end to end, inside tools/nsrun (--mosquitto
--overlay /dev --tmpfs /mnt/mtdblock7).

The real chain: the bus simulator on a pseudo-terminal at /dev/ttyS1, the
backend publishing its packets, the secret store, a pyftpdlib FTP server and
the SMS router stand-in. The daemon runs under faketime from a few seconds
before an upload time of the day (the clock stands until its loop runs; its
monotonic clock stays real), so the upload pass, the SMS poll and the rows of
both upload periods happen within seconds.
"""
import argparse
import calendar
import fcntl
import glob
import json
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import vm_e2e  # noqa: E402
from vm_e2e import read_file as read, wait_for, write_file as write  # noqa: E402

ARGS = None
HERE = os.path.dirname(os.path.abspath(__file__))
DATA = "/usr/share/vemra/quenta-data"
FTP_ROOT = "/tmp/ftp-root"
ROUTER = "/tmp/router"
LOCK = "/var/run/vemra/quenta-upload.lock"
PACKET = "00_0010_7321_10_0100"
CLOCK = "/tmp/faketime"  # the daemon's wall clock (libfaketime)


def set_clock(text):
    """A standing time ("YYYY-mm-dd HH:MM:SS") or an offset from the real
    time in seconds ("+N", "-N"), put in place whole."""
    write(CLOCK + ".new", text + "\n")
    os.replace(CLOCK + ".new", CLOCK)


def started(args, ready, env=None):
    """A helper program that says `ready` once it serves."""
    process = vm_e2e.Process(args, env=env)
    assert process.wait_output(ready), process.output()
    return process


def settings(**quenta):
    options = {"enabled": "1", "identification": "GW42", "interval": "2", "ftpHostname": "127.0.0.1",
               "ftpPort": "2121", "ftpUsername": "meter", "ftpPassword": "p@ss:w/rd", "ftpDirectory": "/upload/",
               "smsRouterType": "rut230", "smsRouterHostname": "127.0.0.1:8088", "smsRouterUsername": "admin",
               "smsRouterPassword": "r&uter pw=1", "smsAllowedSenders": "+49111",
               "time0": "360", "time1": "-1", "time2": "-1", "time3": "-1", "time4": "-1", "time5": "-1",
               "values": json.dumps([
                   {"name": "collector", "packetFieldId": PACKET + "_temp_collector"},
                   {"name": "collector_avg", "packetFieldId": PACKET + "_temp_collector", "conversion": "average"},
                   {"name": "heat", "packetFieldId": PACKET + "_heat_quantity", "conversion": "integral"},
                   {"name": "pump_on", "packetFieldId": PACKET + "_pump_speed", "conversion": "active"},
                   {"name": "unbound"}])}
    options.update(quenta)
    text = "config quenta 'quenta'\n" + "".join(
        "\toption %s '%s'\n" % (k, v.replace("'", "'\\''")) for k, v in options.items())
    write("/etc/config/vemra", text)


class Chain(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The secret store on a private key partition, mount stand-ins on PATH.
        write("/mnt/mtdblock7/vemra/device-info.json", '{"prngSeed":"5eed1234","pwdStrategy":"1"}')
        for name in ("mount", "umount"):
            vm_e2e.install_fake(name, "#!/bin/sh\nexit 0\n")
        cls.vault = vm_e2e.Process([ARGS.vault], env=vm_e2e.fake_env())
        wait_for(lambda: os.path.exists("/tmp/vemra-vault.sock") and os.path.exists(vm_e2e.VAULT_KEY),
                 what="secret store")
        vm_e2e.write_device("GX7", vault_keys=None)
        subprocess.run(["/usr/bin/python3", os.path.join(ARGS.source, "tools/ksf-build"),
                        os.path.join(ARGS.source, "tools/sim/spec.json"), "-o",
                        "/usr/share/vemra/kelo_specification.ksf"], check=True)
        os.makedirs(FTP_ROOT + "/upload", exist_ok=True)
        os.makedirs(ROUTER, exist_ok=True)
        cls.ftp = started(["/usr/bin/python3", os.path.join(HERE, "ftp-server.py"), FTP_ROOT], "ready")
        cls.router = started(["/usr/bin/python3", os.path.join(HERE, "sms-router.py"), ROUTER], "ready")
        cls.sims = [started([ARGS.sim, "--pty", link, "--baud", "0", *extra], "pty ")
                    for link, extra in (("/dev/ttyS1", []),
                                        ("/dev/ttyS2", ["--packets", "0", "--offer-every", "0", "--duration", "3600"]))]
        cls.backend = vm_e2e.Process([ARGS.backend])
        # Packets flow before any daemon starts.
        packets = vm_e2e.BrokerWatch("kelo/1/rx/packet")
        try:
            wait_for(lambda: packets.payloads("kelo/1/rx/packet"), 60, what="packets from the backend")
        finally:
            packets.close()

    @classmethod
    def tearDownClass(cls):
        for p in [cls.backend, *cls.sims, cls.router, cls.ftp, cls.vault]:
            p.stop()

    def start_daemon(self, start="2026-12-17 05:59:55", *options):
        """The daemon with its wall clock at `start`. The clock stands still
        until the daemon's loop runs and goes on in real time from there, so
        that a slow start on a busy machine takes none of the seconds before
        the upload time that the test needs."""
        # libfaketime preloaded into the daemon itself, so signals reach it;
        # it reads the clock file at every call.
        library = glob.glob("/usr/lib/*/faketime/libfaketime.so.1")[0]
        set_clock(start)
        env = dict(os.environ, TZ="UTC", LD_PRELOAD=library, FAKETIME_TIMESTAMP_FILE=CLOCK, FAKETIME_NO_CACHE="1",
                   FAKETIME_DONT_FAKE_MONOTONIC="1", ASAN_OPTIONS="verify_asan_link_order=0")
        env.pop("FAKETIME", None)
        if "-v" not in options:
            options = ("-v", *options)  # for the line that says the loop runs
        daemon = vm_e2e.Process([ARGS.daemon, *options], env=env)
        if not daemon.wait_output("Starting run loop", 60):
            output = daemon.output()
            daemon.stop()
            raise AssertionError("the daemon did not start: " + output)
        set_clock("%+.3f" % (calendar.timegm(time.strptime(start, "%Y-%m-%d %H:%M:%S")) - time.time()))
        return daemon

    def uci(self, option):
        r = subprocess.run([ARGS.uci, "-q", "get", "vemra.quenta." + option], capture_output=True, text=True)
        return r.stdout.strip()

    def test_rows_upload_window_command_file_and_sms(self):
        settings()
        for name in os.listdir(FTP_ROOT + "/upload"):
            os.unlink(os.path.join(FTP_ROOT + "/upload", name))
        write(FTP_ROOT + "/upload/GW42_cmd.csv",
              "# from the service\ncollector,%s_temp_collector,\nflow,%s_temp_flow,average\n" % (PACKET, PACKET))
        write(ROUTER + "/messages.json", json.dumps([
            {"index": 1, "sender": "+49999", "text": "configFTP:198.51.100.7,x,stranger-secret,/,21"},
            {"index": 2, "sender": "+49111", "text": "Reportconfig 1 6:00 18:30"}]))
        # Another upload pass holds the lock at first: the daemon waits for it.
        holder = open(LOCK, "w")
        fcntl.flock(holder, fcntl.LOCK_EX)
        daemon = self.start_daemon("2026-12-17 05:59:50", "-v", "-v")
        try:
            # The plain passwords move into encrypted options at start.
            wait_for(lambda: self.uci("encFtpPassword") != "", what="encrypted FTP password")
            self.assertEqual(self.uci("ftpPassword"), "")
            self.assertNotIn("p@ss", read("/etc/config/vemra"))

            previous = DATA + "/261216_060000_data.csv"
            wait_for(lambda: os.path.exists(previous) and read(previous).count("\n") >= 3, what="rows before 06:00")
            wait_for(lambda: "Upload pass waits" in daemon.output(), what="the pass waiting for the lock")
            self.assertEqual([n for n in os.listdir(FTP_ROOT + "/upload") if "_data_" in n], [])
            fcntl.flock(holder, fcntl.LOCK_UN)
            holder.close()

            wait_for(lambda: "GW42_cmd.csv" not in os.listdir(FTP_ROOT + "/upload"), what="upload pass")
            remote = sorted(os.listdir(FTP_ROOT + "/upload"))
            self.assertIn("GW42_config_261217_060000.csv", remote)
            self.assertTrue(any(n.startswith("GW42_cmd_261217_06") for n in remote), remote)
            self.assertNotIn("GW42_cmd.csv", remote)
            data = [n for n in remote if n.startswith("GW42_data_261217_06")]
            self.assertEqual(len(data), 1, remote)
            rows = read(os.path.join(FTP_ROOT, "upload", data[0])).splitlines()
            self.assertEqual(rows[0], "#Time,Date,collector,collector_avg,heat,pump_on,unbound")
            for row in rows[1:]:
                cells = row.split(",")
                self.assertEqual(cells[1], "2026-12-17")
                self.assertTrue(cells[0].startswith("05:59:"), row)
                self.assertEqual(cells[6], "")
                if cells[2]:
                    self.assertTrue(15.0 <= float(cells[2]) <= 75.0, row)
                if cells[4]:
                    self.assertGreaterEqual(float(cells[4]), 0)
            self.assertTrue(any(r.split(",")[2] for r in rows[1:]), rows)
            log = read(os.path.join(FTP_ROOT, "upload", [n for n in remote if "_log_" in n][0]))
            self.assertIn("FTP URL: ftp://meter@127.0.0.1:2121/upload/\n", log)
            self.assertNotIn("p@ss", log)
            self.assertFalse(os.path.exists(previous))

            # The command file's values and the allowed SMS are stored; the
            # stranger's FTP server is not, and the stranger's message stays
            # on the router.
            wait_for(lambda: self.uci("interval") == "60", what="SMS settings stored")
            self.assertEqual(self.uci("time1"), "1110")
            self.assertEqual(self.uci("ftpHostname"), "127.0.0.1")
            self.assertIn("temp_flow", self.uci("values"))
            self.assertEqual([m["index"] for m in json.loads(read(ROUTER + "/messages.json"))], [1])
            self.assertIn("not allowed", daemon.output())
            self.assertEqual(self.uci("currentConfigFilename"), "GW42_config_261217_060000.csv")
        finally:
            output = daemon.output()
            self.assertEqual(daemon.stop(), 0, output)
        for secret in ("p@ss", "uter pw", "stranger-secret"):
            self.assertNotIn(secret, output)

    def test_sms_applied_before_a_failing_message_is_stored(self):
        # The first message is run and deleted; the next one breaks the poll.
        settings()
        write(ROUTER + "/list.txt", "Index: 1\nSender: +49111\nText: Reportconfig 5 7:15\n%s\n"
              "Sender: +49111\nText: connect\n%s\n" % ("-" * 30, "-" * 30))
        daemon = self.start_daemon("2026-12-17 07:59:55")
        try:
            wait_for(lambda: self.uci("interval") == "300", what="SMS settings stored")
            self.assertEqual(self.uci("time0"), "435")
        finally:
            os.unlink(ROUTER + "/list.txt")
            output = daemon.output()
            self.assertEqual(daemon.stop(), 0, output)
        self.assertIn("No QUENTA SMS index found", output)

    def test_missing_upload_time_reported_once(self):
        settings(**{"time0": "-1"})
        daemon = self.start_daemon("2026-12-17 05:59:55", "-v")
        try:
            wait_for(lambda: "No upload time defined" in daemon.output(), what="the message")
            # Each handled reload signal proves one more tick.
            for n in range(1, 4):
                daemon.send_signal(signal.SIGHUP)
                wait_for(lambda: daemon.output().count("Signal 1 handled") >= n, what="tick %d" % n)
            self.assertEqual(daemon.output().count("No upload time defined"), 1)
        finally:
            daemon.stop()

    def test_command_line(self):
        settings()
        r = subprocess.run([ARGS.daemon, "-x"], capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 1)
        self.assertIn("Unknown option x", r.stdout + r.stderr)
        os.rename("/etc/config/vemra", "/etc/config/vemra.saved")
        try:
            write("/etc/config/vemra", "config quenta 'quenta'\n\toption enabled '1'\n")
            r = subprocess.run([ARGS.daemon], capture_output=True, text=True, timeout=20)
            self.assertEqual(r.returncode, 1)
            self.assertIn("Unable to lookup QUENTA identification", r.stdout + r.stderr)
        finally:
            os.replace("/etc/config/vemra.saved", "/etc/config/vemra")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for name in ("daemon", "backend", "vault", "sim", "uci", "source"):
        parser.add_argument("--" + name, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
