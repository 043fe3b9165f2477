"""The task runner's command line end to end, inside tools/nsrun (a tmpfs
over /etc/init.d): usage and exit statuses, the fixed order of the actions,
the PID file, the error block, the command lines of the daemon actions as
recording fakes see them, and what a caller other than root may do with a
set-user-id copy of the program."""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import time
import unittest

import worker_fixture as wf
from worker_fixture import commands, error_message, read, run, write

OPTIONS = """help bootSetup delay: migrateDatabase setupHostname setupWifi setupWifiAp setupWifiSta checkWifiSta
startWifiStaWpsPbc setupWan setupSsh setupRemote getWanInterfaceName getWifiApInterfaceName getWifiStaInterfaceName
checkAndRecoverWan interfaceUp: interfaceDown: getDefaultGateway updateComponent: updateForceUnsigned
updateForceIfUptodate updateSkipRestart queryUpdate performUpdate processUpdateStream: applyUploadedUpdate
discardUploadedUpdate queryAllUpdates queryAllAutoUpdates performAutoUpdates combiUpdate: hmiTransferBinary:
hmiSendState hmiGetRpcVersion hmiApplyUploadedUpdate: hmiSendStartUpdate verifyHmiRestart: updateVpnLocalState
updateVpnPortalState checkAndRecoverVpn rerollVpnAccessToken checkQuentaSms testQuentaFtpConnection
testQuentaSmsRouterConnection fetchQuentaValuesConfig uploadQuentaValuesConfig importQuentaValuesConfig:
exportQuentaValuesConfig: uploadQuentaData printDefaultPasswords: printAdminPassword resetToDefaults toggleWifi reboot
reloadBackend reloadKeloDataDaemon restartBacnetGateway restartKeloModbusDaemon restartPvsBridge transferKeloValues:
readRtc writeRtc writeRtcIfDifferent setTimeFromRtc checkSdCard initializeSdCard getKeloOverTcpChannelList
updateLanLeds hardwareGetVariant hardwareGetVariantId hardwareGetVariantMask hardwareMatchesVariantMask:
hardwareSupportsFeature: base64Encode: base64Decode: hexDump: playground:""".split()

FAST_SLEEP = None
USAGE = "USAGE: vemra-worker [-vjh] [<long options>]\n\nPossible long options:\n" + "".join(
    "  --%s%s\n" % (o.rstrip(":"), " <arg>" if o.endswith(":") else "") for o in OPTIONS)


def firmware_info(hardware_id):
    write("/usr/share/vemra/firmware-info.json", '{"hardwareId": "%s"}' % hardware_id)


class CommandLine(unittest.TestCase):
    def setUp(self):
        wf.install_fakes()
        firmware_info("HQ4")

    def test_usage_and_bad_command_lines_run_nothing(self):
        # (command line, exit status): the highest status wins, whatever the order.
        for options, status in ((["-h"], 0), (["--help"], 0), (["-h", "--bogus"], 1), (["--bogus", "-h"], 1),
                                (["--bogus"], 1), (["--updateComponent", "zip"], 1), (["--delay"], 1),
                                (["--reloadBackend", "reboot"], 1), (["-x"], 1)):
            code, out, err = run("-p", "/tmp/usage.pid", "--reloadBackend", *options)
            self.assertEqual((code, out, err), (status, USAGE, ""), options)
            self.assertEqual(commands(), [], options)
            self.assertFalse(os.path.exists("/tmp/usage.pid"), options)
        self.assertEqual(run("--updateComponent", "ksf1", "--updateComponent", "firmware"), (0, "", ""))
        # Shown at debug level, the one line that names the fault.
        for options in (["--bogus"], ["-x"], ["--delay"]):
            code, out, err = run("-v", "-v", *options)
            self.assertEqual((code, err), (1, ""), options)
            self.assertEqual([line.split(None, 2)[2] for line in out.splitlines() if line.startswith("[DEBUG]")],
                             ["Unknown command line option"], options)

    def test_the_fast_program_loads_no_network_tls_or_broker_library(self):
        libraries = subprocess.run(["ldd", wf.WORKER], capture_output=True, text=True, check=True).stdout
        for name in ("libcurl", "libmosquitto", "libcrypto", "libssl", "libcares"):
            self.assertNotIn(name, libraries)
        # A run that needs such an action is the full program's, whole.
        self.assertEqual(run("--getWanInterfaceName", "--printDefaultPasswords", "1")[1].splitlines()[:2],
                         ["wan", "Password 0:"])

    def test_no_action_does_nothing(self):
        self.assertEqual(run(), (0, "", ""))
        self.assertEqual(commands(), [])

    def test_actions_run_in_fixed_order_and_once(self):
        code, out, _ = run("--restartPvsBridge", "--getWifiStaInterfaceName", "--reloadBackend",
                           "--restartBacnetGateway", "--getWanInterfaceName", "--reloadBackend",
                           "--hardwareMatchesVariantMask", "1", "--hardwareMatchesVariantMask", "12")
        self.assertEqual((code, out), (0, "wan\nwwan\n1\n"))
        self.assertEqual(commands(), ["killall -HUP vemra-backend", "/etc/init.d/vemra-bacnet-gateway restart",
                                      "/etc/init.d/vemra-pvs-bridge restart"])

    def test_daemon_actions_and_their_command_lines(self):
        # A command that runs and fails is no error: only one that cannot start is.
        wf.fail("killall", 1)
        for option, expected in (
                ("--reloadBackend", "killall -HUP vemra-backend"),
                ("--reloadKeloDataDaemon", "killall -HUP vemra-kelo-data-daemon"),
                ("--restartBacnetGateway", "/etc/init.d/vemra-bacnet-gateway restart"),
                ("--restartKeloModbusDaemon", "/etc/init.d/vemra-kelo-modbus-daemon restart"),
                ("--restartPvsBridge", "/etc/init.d/vemra-pvs-bridge restart")):
            self.assertEqual(run(option), (0, "", ""), option)
            self.assertEqual(commands(), [expected], option)

    def test_reboot_is_forced_when_it_hangs(self):
        # The 20 seconds between the two commands are skipped.
        env = wf.environment(LD_PRELOAD=FAST_SLEEP, ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0")
        self.assertEqual(run("--reboot", env=env)[0], 0)
        self.assertEqual(sorted(wf.recorded(2)), ["reboot", "reboot -f"])

    def test_delays_add_up(self):
        start = time.monotonic()
        self.assertEqual(run("--delay", "1", "--delay", "1", "--getWanInterfaceName"), (0, "wan\n", ""))
        self.assertGreaterEqual(time.monotonic() - start, 2.0)
        self.assertEqual(run("--delay", "-3", "--delay", "2", "--getWanInterfaceName"), (0, "wan\n", ""))

    def test_pid_file_lasts_as_long_as_the_run(self):
        worker = subprocess.Popen([wf.WORKER, "-p", "/tmp/run.pid", "--delay", "1"], env=wf.environment())
        self.assertTrue(wf.wait_for(lambda: read("/tmp/run.pid") == str(worker.pid)), read("/tmp/run.pid"))
        self.assertEqual(worker.wait(30), 0)
        self.assertFalse(os.path.exists("/tmp/run.pid"))
        # A PID file that cannot be made ends the run before any action, also with -j.
        code, out, _ = run("-j", "-p", "/tmp/missing/run.pid", "--reloadBackend")
        self.assertEqual(code, 1)
        self.assertTrue(error_message(out).startswith("Unable to create PID file"), out)
        self.assertEqual(commands(), [])

    def test_a_failing_action_stops_the_run_and_prints_its_error(self):
        os.unlink("/usr/share/vemra/firmware-info.json")
        code, out, _ = run("--base64Encode", "-", "--hardwareGetVariant", stdin=b"abc")
        self.assertEqual(code, 1)
        self.assertEqual(error_message(out), "Unable to parse firmware JSON file")
        self.assertIn("#2: __HardwareGetVariant", out)
        self.assertNotIn("YWJj", out)
        # -j: the actions that support it print JSON, so the error block is left out.
        self.assertEqual(run("-j", "--hardwareGetVariant"), (1, "", ""))

    def test_hardware_facts(self):
        for hardware_id, variant, mask, feature0, feature1 in (("GX7", 0, 1, 0, 1), ("ZN6", 3, 8, 1, 0)):
            firmware_info(hardware_id)
            self.assertEqual(
                run("--hardwareGetVariant", "--hardwareGetVariantId", "--hardwareGetVariantMask",
                    "--hardwareMatchesVariantMask", "9")[:2],
                (0, "%d\n%s\n%d\n%d\n" % (variant, hardware_id, mask, 1)))
            self.assertEqual(run("--hardwareSupportsFeature", "0")[1], "%d\n" % feature0)
            self.assertEqual(run("--hardwareSupportsFeature", "1")[1], "%d\n" % feature1)
        write("/usr/share/vemra/firmware-info.json", "{}")
        self.assertEqual(run("--hardwareGetVariant", "--hardwareGetVariantMask")[:2], (0, "4\n16\n"))
        code, out, _ = run("--hardwareGetVariantId")
        self.assertEqual((code, error_message(out)), (1, "Unsupported hardware variant"))

    def test_conversions_of_files_and_standard_input(self):
        write("/tmp/bytes.bin", b"\x00\xffab")
        self.assertEqual(run("--base64Encode", "/tmp/bytes.bin")[:2], (0, "AP9hYg==\n"))
        self.assertEqual(run("--hexDump", "/tmp/bytes.bin")[:2], (0, "00ff6162\n"))
        code, out, _ = run("--base64Encode", "-", stdin=b"abc")
        self.assertEqual((code, out), (0, "YWJj\n"))
        result = subprocess.run([wf.WORKER, "--base64Decode", "-"], input=b"AP9h\nYg==", capture_output=True)
        self.assertEqual((result.returncode, result.stdout), (0, b"\x00\xffab"))
        code, out, _ = run("--hexDump", "/tmp/missing.bin")
        self.assertEqual((code, error_message(out)), (1, "Unable to open file: /tmp/missing.bin"))


# What a caller other than root may run: what changes nothing and prints
# nothing secret. (options, standard input); the output must be root's.
PERMITTED = ((["--getWanInterfaceName", "--getWifiApInterfaceName", "--getWifiStaInterfaceName"], None),
             (["--getDefaultGateway"], None),
             (["--hardwareGetVariant", "--hardwareGetVariantId", "--hardwareGetVariantMask",
               "--hardwareMatchesVariantMask", "9", "--hardwareSupportsFeature", "0"], None),
             (["--base64Encode", "-"], b"abc"), (["--base64Decode", "-"], b"YWJj"), (["--hexDump", "-"], b"\x00\xff"),
             (["-v", "-j", "--getWanInterfaceName"], None), (["-h", "--reboot"], None))
PERMITTED_OPTIONS = {"getWanInterfaceName", "getWifiApInterfaceName", "getWifiStaInterfaceName", "getDefaultGateway",
                     "hardwareGetVariant", "hardwareGetVariantId", "hardwareGetVariantMask",
                     "hardwareMatchesVariantMask", "hardwareSupportsFeature", "help"}
# An argument for each option that needs one (the conversions: a file).
ARGUMENTS = {"delay": "0", "interfaceUp": "wlan", "interfaceDown": "wlan", "updateComponent": "firmware",
             "processUpdateStream": "-", "combiUpdate": "/tmp/public", "hmiTransferBinary": "-",
             "hmiApplyUploadedUpdate": "1", "verifyHmiRestart": "1", "importQuentaValuesConfig": "-",
             "exportQuentaValuesConfig": "-", "printDefaultPasswords": "5eed1234",
             "transferKeloValues": "/tmp/job/request", "base64Encode": "/tmp/public", "base64Decode": "/tmp/public",
             "hexDump": "/tmp/root-only", "playground": "x"}
# Where the refused actions would leave their traces (/tmp itself: what it
# holds at its top).
WITNESSES = ("/etc/config", "/etc/vemra", "/var/state", "/var/run", "/usr/share/vemra", "/mnt")


def refused_command_lines():
    """Every option but the permitted ones, alone: (refused option, options)."""
    lines = [("-p", ["-p", "/tmp/other.pid"])]
    for declared in OPTIONS:
        name = declared.rstrip(":")
        if name in PERMITTED_OPTIONS:
            continue
        lines.append(("--" + name, ["--" + name] + ([ARGUMENTS[name]] if declared.endswith(":") else [])))
    return lines


def snapshot():
    """What the witness directories hold: each entry's kind, owner, mode, size,
    time stamp and content."""
    def entry(path):
        info = os.lstat(path)
        content = read(path, True) if os.path.isfile(path) and not os.path.islink(path) else None
        return info.st_mode, info.st_uid, info.st_size, info.st_mtime_ns, content
    found = {}
    for top in WITNESSES:
        for directory, subdirectories, files in os.walk(top):
            for name in subdirectories + files:
                found[os.path.join(directory, name)] = entry(os.path.join(directory, name))
    for name in os.listdir("/tmp"):
        info = os.lstat(os.path.join("/tmp", name))
        found[os.path.join("/tmp", name)] = (info.st_mode, info.st_uid, info.st_size, info.st_mtime_ns)
    return found


class Callers(unittest.TestCase):
    """Set-user-id copies of the programs run by other users (two where the
    task runner is two programs, one in the device's layout)."""
    SUID = "/tmp/suid/vemra-worker"
    SUID_FULL = "/tmp/suid/vemra-worker-full"

    @classmethod
    def setUpClass(cls):
        os.makedirs(os.path.dirname(cls.SUID), exist_ok=True)
        full = os.path.join(os.path.dirname(wf.WORKER), "vemra-worker-full")
        cls.PROGRAMS = (cls.SUID, cls.SUID_FULL) if os.path.exists(full) else (cls.SUID,)
        for source, copy in ((wf.WORKER, cls.SUID), (full, cls.SUID_FULL))[:len(cls.PROGRAMS)]:
            shutil.copy(source, copy)
            os.chown(copy, 0, 0)
            os.chmod(copy, 0o4755)
        os.chmod(os.path.dirname(cls.SUID), 0o755)

    def setUp(self):
        wf.install_fakes()
        firmware_info("HQ4")
        write("/tmp/root-only", "secret", 0o600)
        write("/tmp/public", "abc", 0o644)
        # What the refused actions would have changed.
        write("/etc/config/vemra", "config device 'device'\n\toption serial '02123456789A'\n")
        write("/etc/config/wireless", "config wifi-device 'ra0'\n\toption disabled '0'\n")

    def run_as(self, uid, *options, stdin=None, path=None, program=None):
        def drop():
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
        env = {"PATH": path or wf.environment()["PATH"], "ASAN_OPTIONS": "detect_leaks=0"}
        result = subprocess.run([program or self.SUID, *options], input=stdin, capture_output=True, env=env,
                                preexec_fn=drop, timeout=60)
        return result.returncode, result.stdout.decode(errors="replace")

    def test_other_users_may_run_only_what_changes_nothing_and_shows_no_secret(self):
        for program in self.PROGRAMS:
            before = snapshot()
            for refused, options in refused_command_lines():
                with self.subTest(program=program, options=options):
                    # Beside a permitted action, which does not run either, and
                    # with -j, which leaves out the error block of a failed action.
                    code, out = self.run_as(65534, "--getWanInterfaceName", "-j", *options, stdin=b"",
                                            program=program)
                    self.assertEqual((code, error_message(out)),
                                     (1, "Option %s is not permitted for this user" % refused))
                    self.assertFalse(out.startswith("wan"), out)
                    self.assertEqual(commands(), [])
                    self.assertEqual(snapshot(), before)
            for options, stdin in PERMITTED:
                with self.subTest(program=program, options=options):
                    code, out = self.run_as(65534, *options, stdin=stdin, program=program)
                    self.assertEqual((code, out), run(*options, stdin=stdin)[:2])
                    self.assertEqual(commands(), [])
        self.assertEqual(self.run_as(65534, "--base64Encode", "-", stdin=b"abc"), (0, "YWJj\n"))
        self.assertEqual(self.run_as(65534, "--getDefaultGateway"), (0, "<null>\n"))
        # The web server's user is a user like any other.
        code, out = self.run_as(33, "--base64Encode", "/tmp/public")
        self.assertEqual((code, error_message(out)), (1, "Option --base64Encode is not permitted for this user"))

    def test_another_users_terminal_neither_stops_nor_interrupts_a_run_with_roots_ids(self):
        # The caller runs it from his own terminal and types its input there.
        # While it reads, every user and group id is root's, with no group of
        # the caller's (what it makes is root's alone); Ctrl-Z and Ctrl-C do
        # not reach it, and the line typed afterwards is converted.
        def reading_as_root(pid):
            """The group ids once the run sleeps (reads) with root's user ids."""
            with open("/proc/%d/status" % pid) as f:
                fields = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
            if fields["State"][0] != "S" or fields["Uid"].split() != ["0"] * 4:
                return None
            return fields["Gid"].split(), fields["Groups"].split()
        env = {"PATH": wf.environment()["PATH"], "ASAN_OPTIONS": "detect_leaks=0"}
        for program in self.PROGRAMS:
            with self.subTest(program=program), \
                    wf.vm_e2e.TerminalJob(65534, [program, "--base64Encode", "-"], env) as terminal:
                job = wf.wait_for(terminal.job, what="the run to start")
                groups = wf.wait_for(lambda: reading_as_root(job), what="the run to read its input as root")
                self.assertEqual(groups, (["0"] * 4, []))
                terminal.type(b"\x1a", b"^Z")
                terminal.type(b"\x03", b"^C")
                terminal.type(b"abc\n", b"abc\r\n")
                terminal.type(b"\x04", b"")
                self.assertEqual(terminal.status(), 0)
                self.assertIn(b"YWJjCg==\r\n", terminal.shown)

    def test_a_small_stack_limit_of_the_callers_is_raised_before_the_run_has_roots_ids(self):
        # Any user may lower his own stack limit before he starts the program
        # (a soft limit, which he may raise again himself): a stack that
        # overflows (SIGSEGV) would end the run, root's, where he chose, as a
        # file size limit would. The run goes on with the kernel's default.
        def stack_limit(pid):
            """The run's soft and hard stack limit once it has root's user ids."""
            with open("/proc/%d/status" % pid) as f:
                uids = next(line.split()[1:] for line in f if line.startswith("Uid:"))
            if uids != ["0"] * 4:
                return None
            with open("/proc/%d/limits" % pid) as f:
                return tuple(next(line for line in f if line.startswith("Max stack size")).split()[3:5])

        def limited():
            resource.setrlimit(resource.RLIMIT_STACK, (1 << 20, resource.RLIM_INFINITY))
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
        env = {"PATH": wf.environment()["PATH"], "ASAN_OPTIONS": "detect_leaks=0"}
        for program in self.PROGRAMS:
            with self.subTest(program=program), \
                    subprocess.Popen([program, "--base64Encode", "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=env, preexec_fn=limited) as job:
                try:
                    self.assertEqual(wf.wait_for(lambda: stack_limit(job.pid), what="the run to have root's ids"),
                                     (str(8 << 20), "unlimited"))
                finally:
                    out, _ = job.communicate(b"abc", timeout=60)
                self.assertEqual((job.returncode, out), (0, b"YWJj\n"))

    def test_settings_that_an_older_version_left_open_are_narrowed_with_roots_ids(self):
        # On a device whose settings an older version left readable by all,
        # the first run narrows them, whoever starts it. The new file is
        # root's group's, not the caller's: the run took every id of root's
        # before it touched a file of root's (until then the caller may stop
        # or kill it, and it would have held the settings file's lock).
        for program in self.PROGRAMS:
            with self.subTest(program=program):
                os.chmod("/etc/config/vemra", 0o644)
                self.assertEqual(self.run_as(65534, "--base64Encode", "-", stdin=b"abc", program=program),
                                 (0, "YWJj\n"))
                info = os.stat("/etc/config/vemra")
                self.assertEqual((info.st_mode & 0o7777, info.st_uid, info.st_gid), (0o600, 0, 0))

    def test_root_keeps_its_environment(self):
        # The tests' fakes on PATH rely on it.
        wf.install_fake("/tmp/evil/killall", "evil-killall")
        self.assertEqual(run("--reloadBackend", env={"PATH": "/tmp/evil:/usr/bin:/bin"})[0], 0)
        self.assertEqual(commands(), ["evil-killall -HUP vemra-backend"])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--worker", required=True)
    parser.add_argument("--fast-sleep", required=True)
    args, rest = parser.parse_known_args()
    wf.WORKER = args.worker
    FAST_SLEEP = args.fast_sleep
    unittest.main(argv=[sys.argv[0]] + rest)
