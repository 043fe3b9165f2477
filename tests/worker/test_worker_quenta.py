"""The upload-service actions end to end, inside tools/nsrun (tmpfs over the
key partition and /etc/config): the real secret store, a pyftpdlib FTP
server and the SMS router stand-in of the upload service's tests, the bus
description of the simulator; the daemon's reload recorded by a killall
fake."""
import argparse
import datetime
import fcntl
import json
import os
import subprocess
import sys
import unittest

import worker_fixture as wf
from worker_fixture import commands, error_message, read, run, write

SOURCE = None
VAULT = None
FTP_ROOT = "/tmp/ftp-root"
ROUTER = "/tmp/router"
DATA = "/usr/share/vemra/quenta-data"
LOCK = "/var/run/vemra/quenta-upload.lock"
PACKET = "00_0010_7321_10_0100"
RELOAD = "killall -HUP vemra-kelo-data-daemon"


def settings(**changed):
    options = {"enabled": "1", "identification": "GW42", "interval": "600", "ftpHostname": "127.0.0.1",
               "ftpPort": "2121", "ftpUsername": "meter", "ftpPassword": "p@ss:w/rd", "ftpDirectory": "/upload/",
               "smsRouterType": "rut230", "smsRouterHostname": "127.0.0.1:8088", "smsRouterUsername": "admin",
               "smsRouterPassword": "r&uter pw=1", "smsAllowedSenders": "+49111",
               "time0": "0", "time1": "-1", "time2": "-1", "time3": "-1", "time4": "-1", "time5": "-1",
               "values": json.dumps([{"name": "collector", "packetFieldId": PACKET + "_temp_collector"}])}
    options.update(changed)
    write("/etc/config/vemra", "config quenta 'quenta'\n" + "".join(
        "\toption %s '%s'\n" % (k, v.replace("'", "'\\''")) for k, v in options.items()))


def option(name):
    for line in read("/etc/config/vemra").splitlines():
        if line.strip().startswith("option %s " % name):
            return line.split("'", 1)[1].rsplit("'", 1)[0]
    return None


def remote():
    return sorted(os.listdir(FTP_ROOT + "/upload"))


class UploadService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        write("/mnt/mtdblock7/vemra/device-info.json", '{"prngSeed":"5eed1234","pwdStrategy":"1"}')
        write("/tmp/vault-bin/umount", "#!/bin/sh\nexit 0\n", 0o755)
        here = os.path.join(SOURCE, "tests", "quenta")
        cls.processes = [
            subprocess.Popen([VAULT], env=dict(os.environ, PATH="/tmp/vault-bin:" + os.environ["PATH"]),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
            subprocess.Popen(["/usr/bin/python3", os.path.join(here, "ftp-server.py"), FTP_ROOT],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
            subprocess.Popen(["/usr/bin/python3", os.path.join(here, "sms-router.py"), ROUTER],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
        os.makedirs(FTP_ROOT + "/upload", exist_ok=True)
        os.makedirs(ROUTER, exist_ok=True)
        wf.wait_for(lambda: wf.vm_e2e.connects("/tmp/vemra-vault.sock") and wf.vm_e2e.connects(("127.0.0.1", 2121))
                    and wf.vm_e2e.connects(("127.0.0.1", 8088)), what="the store, the FTP server and the router")
        write("/usr/share/vemra/firmware-info.json", '{"hardwareId": "GX7"}')
        subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "tools/ksf-build"),
                        os.path.join(SOURCE, "tools/sim/spec.json"), "-o", "/usr/share/vemra/kelo_specification.ksf"],
                       check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        for process in cls.processes:
            process.terminate()
            process.wait(10)

    def setUp(self):
        wf.install_fakes()
        settings()
        for name in remote():
            os.unlink(os.path.join(FTP_ROOT, "upload", name))
        wf.vm_e2e.remove(ROUTER + "/messages.json", ROUTER + "/requests.log")
        os.makedirs(DATA, exist_ok=True)

    def test_connection_tests_report_as_json_and_go_on(self):
        # (option, settings, -j output's error message or None, plain exit status)
        for name, changed, message in (
                ("--testQuentaFtpConnection", {}, None),
                ("--testQuentaFtpConnection", {"ftpPassword": "wrong"}, "FTP server rejected the credentials"),
                ("--testQuentaFtpConnection", {"ftpPort": "2999"}, "Could not connect to FTP server"),
                ("--testQuentaSmsRouterConnection", {}, None),
                ("--testQuentaSmsRouterConnection", {"smsRouterHostname": "127.0.0.1:8999"},
                 "Could not connect to SMS router")):
            settings(**changed)
            # The run goes on with the next action (the variant, "0").
            code, out, _ = run("-j", name, "--hardwareGetVariant")
            lines = out.splitlines()
            self.assertEqual((code, lines[1]), (0, "0"), (name, changed, out))
            answer = json.loads(lines[0])
            if message is None:
                self.assertEqual(answer, {}, (name, changed))
                self.assertEqual(run(name)[:2], (0, ""))
            else:
                self.assertTrue(answer["error"]["message"].startswith(message), answer)
                code, out, _ = run(name, "--hardwareGetVariant")
                self.assertEqual(code, 1)
                self.assertTrue(error_message(out).startswith(message), out)
                self.assertFalse(out.startswith("0\n"), out)

    def test_values_configuration_as_csv(self):
        code, out, _ = run("--exportQuentaValuesConfig", "-")
        self.assertEqual(code, 0)
        self.assertIn("collector,%s_temp_collector" % PACKET, out)
        write("/tmp/values.csv", "# new values\ncollector,%s_temp_collector,\nflow,%s_temp_flow,average\n"
              % (PACKET, PACKET))
        self.assertEqual(run("--importQuentaValuesConfig", "/tmp/values.csv")[:2], (0, ""))
        self.assertIn(PACKET + "_temp_flow", option("values"))
        self.assertEqual(commands(), [RELOAD])
        # The same values again change nothing, and nothing reloads.
        self.assertEqual(run("--importQuentaValuesConfig", "-", stdin=read("/tmp/values.csv").encode())[0], 0)
        self.assertEqual(commands(), [])
        self.assertEqual(run("--exportQuentaValuesConfig", "/tmp/out.csv")[0], 0)
        self.assertIn("flow,%s_temp_flow,average" % PACKET, read("/tmp/out.csv"))

    def test_remote_values_configuration(self):
        write(FTP_ROOT + "/upload/GW42_cmd.csv", "heat,%s_heat_quantity,integral\n" % PACKET)
        self.assertEqual(run("--fetchQuentaValuesConfig")[:2], (0, ""))
        self.assertIn(PACKET + "_heat_quantity", option("values"))
        self.assertNotIn("GW42_cmd.csv", remote())
        self.assertTrue(any(n.startswith("GW42_cmd_") for n in remote()), remote())
        self.assertEqual(commands(), [RELOAD])
        # No command file: nothing changes.
        self.assertEqual(run("--fetchQuentaValuesConfig")[:2], (0, ""))
        self.assertEqual(commands(), [])
        self.assertEqual(run("--uploadQuentaValuesConfig")[:2], (0, ""))
        self.assertTrue(any(n.startswith("GW42_config_") for n in remote()), remote())

    def test_upload_pass_sends_the_closed_periods(self):
        yesterday = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=1)
        name = yesterday.strftime("%y%m%d") + "_000000_data.csv"
        write(os.path.join(DATA, name), "#Time,Date,collector\n12:00:00,%s,42.5\n" % yesterday.strftime("%Y-%m-%d"))
        # Another pass holds the lock: this one does not start.
        with open(LOCK, "w") as holder:
            fcntl.flock(holder, fcntl.LOCK_EX)
            code, out, _ = run("--uploadQuentaData")
            self.assertEqual((code, error_message(out)), (1, "Another upload or SMS poll is running"))
        self.assertEqual(run("--uploadQuentaData")[:2], (0, ""))
        uploaded = [n for n in remote() if n.startswith("GW42_data_")]
        self.assertEqual(len(uploaded), 1, remote())
        self.assertIn("42.5", read(os.path.join(FTP_ROOT, "upload", uploaded[0])))
        self.assertFalse(os.path.exists(os.path.join(DATA, name)))
        self.assertIn(RELOAD, commands())

    def test_sms_poll_applies_an_allowed_command(self):
        write(ROUTER + "/messages.json", json.dumps([
            {"index": 1, "sender": "+49111", "text": "Reportconfig 1 6:00 18:30"}]))
        self.assertEqual(run("--checkQuentaSms")[:2], (0, ""))
        self.assertEqual(option("interval"), "60")
        self.assertEqual(commands(), [RELOAD])
        self.assertIn("sms_delete", read(ROUTER + "/requests.log"))

    def test_without_the_bus_description_nothing_is_sent(self):
        os.rename("/usr/share/vemra/kelo_specification.ksf", "/usr/share/vemra/spec.ksf.aside")
        try:
            for name in ("--checkQuentaSms", "--testQuentaSmsRouterConnection", "--uploadQuentaData"):
                code, out, _ = run(name)
                self.assertEqual(code, 1, name)
            self.assertIsNone(read(ROUTER + "/requests.log"))
            self.assertEqual(remote(), [])
        finally:
            os.rename("/usr/share/vemra/spec.ksf.aside", "/usr/share/vemra/kelo_specification.ksf")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--worker", required=True)
    parser.add_argument("--vault", required=True)
    parser.add_argument("--source", required=True)
    args, rest = parser.parse_known_args()
    wf.WORKER = args.worker
    VAULT = args.vault
    SOURCE = args.source
    unittest.main(argv=[sys.argv[0]] + rest)
