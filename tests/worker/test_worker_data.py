"""The task runner's bus-value actions end to end, inside tools/nsrun
(--mosquitto --overlay /dev --tmpfs /etc/config).

The channel list from a current-packets file written by the test, and as
Kelo/TCP's CHANNELLIST returns it: the bus simulator feeds the backend,
which keeps the current-packets file and runs the real task runner (first on
PATH as "vemra-worker"). The value transfer: a job directory as the web API
makes it, the real cache daemon writing the value to the simulated device
through the backend; and the same job with the cache daemon stopped.
"""
import argparse
import json
import os
import random
import re
import signal
import socket
import string
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import cbor2

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from vm_e2e import BrokerWatch, Process, remove, run, start_online, wait_for, write_device, write_file  # noqa: E402

ARGS = None
SPEC = "/usr/share/vemra/kelo_specification.ksf"
CURRENT = "/var/run/vemra/current_packets.kelo"
SOLAR = "Demo solar controller"


def record(kind, body=b"", timestamp=1700000000000):
    length = 14 + len(body)
    return struct.pack("<BBHHq", 0xA5, kind, length, length, timestamp) + body


def packet(destination, source, payload=b"\x01\x02\x03\x04"):
    return record(0x66, struct.pack("<HHHHHH", destination, source, 0x10, 0x0100, len(payload), 0) + payload)


def channel(number):
    return record(0x77, struct.pack("<H", number))


def install_spec():
    os.makedirs(os.path.dirname(SPEC), exist_ok=True)
    subprocess.run([ARGS.ksf_build, ARGS.spec_json, "-o", SPEC], check=True)


def channel_list():
    """The action's standard output alone, and its exit status."""
    r = subprocess.run([ARGS.worker, "--getKeloOverTcpChannelList"], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=60)
    return r.returncode, r.stdout.decode()


class ChannelListFromFile(unittest.TestCase):
    def setUp(self):
        write_device()
        install_spec()
        remove(CURRENT)

    def test_the_controller_of_each_channel(self):
        unknown = "Unknown device 0x%04X"
        cases = [
            ("one packet on channels 1 and 2",
             [channel(1), packet(0x0010, 0x7321), channel(2), packet(0x0010, 0x7E21)],
             "*1:%s\n*2:%s\n" % (SOLAR, unknown % 0x7E21)),
            ("packets before the first channel record count for channel 0; channel 255 is not listed",
             [packet(0x0010, 0x7321), channel(255), packet(0x0010, 0x7E21)],
             "*0:%s\n" % SOLAR),
            ("to 0x0010 from a low source wins over another destination from a controller",
             [channel(1), packet(0x0020, 0x7321), packet(0x0010, 0x4000)],
             "*1:%s\n" % (unknown % 0x4000)),
            ("of two to 0x0010 the controller wins over a low source, either order",
             [channel(0), packet(0x0010, 0x4000), packet(0x0010, 0x7321),
              channel(1), packet(0x0010, 0x7321), packet(0x0010, 0x4000)],
             "*0:%s\n*1:%s\n" % (SOLAR, SOLAR)),
            ("of two controllers the lower address; on a tie the first stays",
             [channel(2), packet(0x0010, 0x7E21), packet(0x0010, 0x7321), packet(0x0010, 0x7321, b"\x09" * 4)],
             "*2:%s\n" % SOLAR),
            ("damaged bytes before the records are skipped",
             [b"\xA5\x66\x01garbage", channel(1), packet(0x0010, 0x7321), channel(2)],
             "*1:%s\n" % SOLAR),
            ("no packet: nothing", [channel(1), channel(2)], ""),
        ]
        for name, records, want in cases:
            with self.subTest(name):
                write_file(CURRENT, b"".join(records))
                self.assertEqual(channel_list(), (0, want))

    def test_missing_file_is_an_empty_list_and_a_failure_prints_nothing(self):
        self.assertEqual(channel_list(), (0, ""))
        write_file(CURRENT, channel(1) + packet(0x0010, 0x7321))
        remove(SPEC)
        status, out = channel_list()
        self.assertNotEqual(status, 0)
        self.assertEqual(out, "")


# ---- with the backend, the bus simulator and the cache daemon ------------------

SIM_CONFIG = {
    "controllers": [{
        "name": "solar", "address": "0x7321", "offer_to": "0x0020", "offer_every": 1.0, "offer_hold": 0.5,
        "caps1": "0x1000", "changeset": "0x12345678",
        "packets": [{"destination": "0x0010", "command": "0x0100", "frames": 4, "every": 0.5, "data": "solar"}],
        "values": [{"id": "0x0123", "sub": 0, "value": 600, "min": 200, "max": 950}],
    }]
}

OK = b"+OK\r\n"
PREAUTHORIZED = 7054
STATUS = "kcd/v1/status/online"
REQUESTS = "kcd/v1/subscribe"


def value_entry(value_id, changed):
    return [None, None, True, value_id, False, 0, 0, False, 0, 0, changed is not None,
            0 if changed is None else changed, 0, 1000, 60000]


def device_entry(address, values):
    return [address, True, False, 0, True, False, 0, False, False, values]


def make_job(entries, **paths):
    """A job directory as the web API makes it; the paths of its files."""
    job_id = "".join(random.choice(string.ascii_letters + string.digits) for _ in range(6))
    directory = "/tmp/vemra-async-job-" + job_id
    os.mkdir(directory, 0o700)
    files = {name: directory + "/" + name for name in ("request", "status", "result", "pid")}
    files.update({name: path.format(dir=directory) for name, path in paths.items()})
    write_file(files["request"], cbor2.dumps([job_id, files["status"], files["result"], files["pid"], 1, entries]))
    for name in ("status", "result"):
        write_file(directory + "/" + name, b"\xa0")
    return files


def start_job(files, env=None, file_size_limit=None):
    """Starts the task runner as the web API does: its pid file is written
    before it runs (a job that ends at once removes it all the same). With
    `file_size_limit`, a write past that many bytes fails (as on a full
    disk): the limit is set in a user namespace of its own, where the
    program cannot lift it."""
    script = 'echo $$ > "$1" && exec "$2" --transferKeloValues "$3"'
    if file_size_limit is not None:
        script = ('echo $$ > "$1" && trap "" XFSZ && exec unshare --user --map-root-user prlimit --fsize=%d '
                  '"$2" --transferKeloValues "$3"' % file_size_limit)
    return subprocess.Popen(["/bin/sh", "-c", script, "sh", files["pid"], ARGS.worker, files["request"]],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)


def transfer_processes():
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            if b"--transferKeloValues" in read("/proc/%s/cmdline" % entry):
                found.append(int(entry))
        except OSError:
            pass
    return found


def broker_listens():
    try:
        socket.create_connection(("127.0.0.1", 1883), timeout=1).close()
        return True
    except OSError:
        return False


def kill_broker():
    """Kills the namespace's broker; returns its configuration file."""
    broker = [int(e) for e in filter(str.isdigit, os.listdir("/proc"))
              if read("/proc/%s/cmdline" % e).startswith(b"mosquitto\0-c\0")]
    assert len(broker) == 1, broker
    conf = read("/proc/%d/cmdline" % broker[0]).split(b"\0")[2].decode()
    os.kill(broker[0], signal.SIGKILL)
    assert wait_for(lambda: not broker_listens()), "the broker still listens"
    return conf


def restart_broker(conf):
    subprocess.Popen(["mosquitto", "-c", conf])
    assert wait_for(broker_listens), "the broker does not listen"


def read(path):
    with open(path, "rb") as f:
        return f.read()


class WithBus(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        write_device()
        install_spec()
        write_file("/etc/config/vemra", "config remote 'remote'\n\toption enabled '1'\n")
        # The backend finds the real task runner first on PATH.
        cls.bin = tempfile.mkdtemp(prefix="worker-bin-")
        os.symlink(ARGS.worker, os.path.join(cls.bin, "vemra-worker"))
        env = dict(os.environ, PATH=cls.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        config = os.path.join(cls.bin, "sim.json")
        write_file(config, json.dumps(SIM_CONFIG))
        cls.sim = Process([ARGS.sim, "--pty", "/dev/ttyS1", "--baud", "0", "--config", config])
        assert cls.sim.wait_output("pty "), cls.sim.output()
        cls.idle = Process([ARGS.sim, "--pty", "/dev/ttyS2", "--baud", "0", "--packets", "0", "--offer-every", "0",
                            "--duration", "3600"])
        assert cls.idle.wait_output("pty "), cls.idle.output()
        cls.backend = Process([ARGS.backend], env=env)
        assert wait_for(lambda: os.path.exists(CURRENT) or not cls.backend.running(), 60), cls.backend.output()
        cls.daemon = start_online([ARGS.daemon], STATUS)

    @classmethod
    def tearDownClass(cls):
        for p in (cls.daemon, cls.backend, cls.sim, cls.idle):
            p.stop()

    def kelotcp(self, command):
        with socket.create_connection(("127.0.0.1", PREAUTHORIZED), timeout=60) as s:
            s.sendall(command + b"\r\n")
            data = b""
            while not data.endswith(OK) or data == b"+HELLO\r\n":
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        self.assertTrue(data.startswith(b"+HELLO\r\n"), data)
        return data[len(b"+HELLO\r\n"):]

    def test_1_channellist_from_the_backend_runs_the_task_runner(self):
        self.assertTrue(wait_for(lambda: SOLAR in channel_list()[1], 30), channel_list())
        answer = self.kelotcp(b"CHANNELLIST")
        self.assertRegex(answer, re.escape(channel_list()[1].encode()) + re.escape(OK) + b"$")
        self.assertRegex(answer, rb"^\*[012]:" + SOLAR.encode() + b"\n" + re.escape(OK) + b"$")
        # A run that fails prints nothing: the PC tool gets the plain reply.
        os.rename(SPEC, SPEC + ".away")
        try:
            self.assertEqual(self.kelotcp(b"CHANNELLIST"), OK)
        finally:
            os.rename(SPEC + ".away", SPEC)

    def test_2_transfer_writes_the_value_and_stores_the_result(self):
        files = make_job([device_entry(0x7321, [value_entry(0x0123, 700)])])
        proc = start_job(files)
        out = proc.communicate(timeout=120)[0]
        self.assertEqual(proc.returncode, 0, out)
        result = cbor2.loads(read(files["result"]))
        self.assertEqual(len(result), 1, result)
        self.assertEqual(result[0][0], 0x7321)
        value = result[0][9][0]
        self.assertEqual((value[3], value[7], value[8]), (0x0123, True, 700), value)
        self.assertFalse(os.path.exists(files["pid"]))
        self.assertEqual(read(files["status"]), b"\xa0")

    def test_3_job_files_outside_the_job_directory_are_refused(self):
        for name, path in (("result", "/tmp/elsewhere"), ("pid", "/tmp/vemra-async-job-other/pid"),
                           ("result", "{dir}/../elsewhere"), ("status", "{dir}/sub/status"), ("pid", "{dir}/..")):
            with self.subTest(name=name, path=path):
                remove("/tmp/elsewhere")
                files = make_job([device_entry(0x7321, [value_entry(0x0123, 650)])], **{name: path})
                r = run([ARGS.worker, "--transferKeloValues", files["request"]])
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn("is not inside the job directory", r.stdout)
                self.assertFalse(os.path.exists("/tmp/elsewhere"))
        write_file("/tmp/request", read(files["request"]))
        r = run([ARGS.worker, "--transferKeloValues", "/tmp/request"])
        self.assertIn("Request file is not inside a job directory", r.stdout)

    def test_3a_a_job_directory_not_private_to_the_caller_is_refused(self):
        # Only a directory as the web API makes it: the caller's own, closed
        # to everyone else, not reached through a link. Nothing in another
        # one is written or removed.
        def linked(directory):
            os.rename(directory, directory + "-real")
            os.symlink(directory + "-real", directory)
            return directory + "-real"

        cases = (("a link to a directory", linked, "Unable to open job directory"),
                 ("open to others", lambda d: os.chmod(d, 0o777) or d, "not the caller's own private directory"),
                 ("readable by others", lambda d: os.chmod(d, 0o755) or d, "not the caller's own private directory"),
                 ("another user's", lambda d: os.chown(d, 1000, 1000) or d, "not the caller's own private directory"))
        for name, change, message in cases:
            with self.subTest(name):
                files = make_job([device_entry(0x7321, [value_entry(0x0123, 640)])])
                directory = os.path.dirname(files["request"])
                write_file(files["result"], b"stale")
                write_file(files["pid"], b"1\n")
                real = change(directory)
                r = run([ARGS.worker, "--transferKeloValues", files["request"]])
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(message, r.stdout)
                self.assertEqual(read(real + "/result"), b"stale")
                self.assertEqual(read(real + "/pid"), b"1\n")

    def test_3b_the_result_replaces_the_file_whole(self):
        # A result file that is a second name of another file is replaced;
        # the other file keeps its content.
        files = make_job([device_entry(0x7321, [value_entry(0x0123, 710)])])
        directory = os.path.dirname(files["request"])
        write_file("/tmp/other-file", b"other")
        os.unlink(files["result"])
        os.link("/tmp/other-file", files["result"])
        proc = start_job(files)
        out = proc.communicate(timeout=120)[0]
        self.assertEqual(proc.returncode, 0, out)
        self.assertEqual(read("/tmp/other-file"), b"other")
        self.assertEqual(cbor2.loads(read(files["result"]))[0][0], 0x7321)
        self.assertEqual(sorted(os.listdir(directory)), ["request", "result", "status"])
        # A write cut short (a full /tmp) keeps the earlier result whole and
        # leaves nothing beside it.
        files = make_job([device_entry(0x7321, [value_entry(0x0123, 720)])])
        directory = os.path.dirname(files["request"])
        proc = start_job(files, file_size_limit=8)
        out = proc.communicate(timeout=120)[0].decode()
        self.assertEqual(proc.returncode, 1, out)
        self.assertIn("Unable to write result file", out)
        self.assertEqual(read(files["result"]), b"\xa0")
        self.assertEqual(sorted(os.listdir(directory)), ["request", "result", "status"])

    def test_4_with_the_cache_daemon_stopped_the_job_fails_and_ends(self):
        self.daemon.stop()
        try:
            files = make_job([device_entry(0x7321, [value_entry(0x0123, 800)])])
            write_file(files["result"], b"stale")
            started = time.monotonic()
            proc = start_job(files)
            out = proc.communicate(timeout=200)[0]
            self.assertEqual(proc.returncode, 1, out)
            self.assertLess(time.monotonic() - started, 180)
            self.assertEqual(read(files["result"]), b"\xa0")  # a complete CBOR item: no result
            self.assertFalse(os.path.exists(files["pid"]))
            self.assertEqual(transfer_processes(), [])
        finally:
            self.__class__.daemon = start_online([ARGS.daemon], STATUS)

    def test_5_a_job_the_daemon_never_completes_ends_at_the_deadline(self):
        # A daemon that says it is online and never answers; the program's
        # monotonic clock runs 60 times faster, so 180 s pass in 3.
        self.daemon.stop()
        watch = BrokerWatch([STATUS])
        try:
            watch.publish(STATUS, b"true", retain=True)
            files = make_job([device_entry(0x7321, [value_entry(0x0123, 810)])])
            write_file(files["result"], b"stale")
            env = dict(os.environ, LD_PRELOAD=ARGS.fast_clock,
                       ASAN_OPTIONS="verify_asan_link_order=0:" + os.environ.get("ASAN_OPTIONS", ""))
            started = time.monotonic()
            proc = start_job(files, env)
            out = proc.communicate(timeout=120)[0].decode()
            self.assertEqual(proc.returncode, 1, out)
            self.assertIn("Transfer job did not complete within 180 seconds", out)
            self.assertGreater(time.monotonic() - started, 2.0)
            self.assertEqual(read(files["result"]), b"\xa0")
            self.assertFalse(os.path.exists(files["pid"]))
            self.assertEqual(transfer_processes(), [])
        finally:
            watch.close()
            self.__class__.daemon = start_online([ARGS.daemon], STATUS)

    def test_6_a_broker_gone_in_the_middle_fails_the_job_and_ends(self):
        # The daemon looks online and stays silent; the broker then goes away
        # under the running job.
        self.daemon.stop()
        watch = BrokerWatch([STATUS, REQUESTS])
        conf = None
        try:
            watch.publish(STATUS, b"true", retain=True)
            files = make_job([device_entry(0x7321, [value_entry(0x0123, 820)])])
            write_file(files["result"], b"stale")
            env = dict(os.environ, LD_PRELOAD=ARGS.fast_clock,
                       ASAN_OPTIONS="verify_asan_link_order=0:" + os.environ.get("ASAN_OPTIONS", ""))
            proc = start_job(files, env)
            # The job is in the middle once the broker has carried its request.
            client = b"vemra-worker-transfer-%d-" % proc.pid
            watch.wait_for(lambda: any(client in p for p in watch.payloads(REQUESTS)), what="the job's request")
            conf = kill_broker()
            out = proc.communicate(timeout=120)[0].decode()
            self.assertEqual(proc.returncode, 1, out)
            self.assertEqual(read(files["result"]), b"\xa0", out)
            self.assertFalse(os.path.exists(files["pid"]))
            self.assertEqual(transfer_processes(), [])
        finally:
            watch.close()
            if conf is not None:
                restart_broker(conf)
            self.__class__.daemon = start_online([ARGS.daemon], STATUS)

    def test_7_a_job_that_cannot_be_sent_fails_and_ends(self):
        # Before anything is sent: the result is "no result" all the same,
        # whatever the file held, and the pid file goes.
        self.daemon.stop()
        try:
            for name in ("no bus specification", "no broker"):
                with self.subTest(name):
                    files = make_job([device_entry(0x7321, [value_entry(0x0123, 830)])])
                    write_file(files["result"], b"stale")
                    if name == "no broker":
                        conf = kill_broker()
                    else:
                        os.rename(SPEC, SPEC + ".away")
                    try:
                        proc = start_job(files)
                        out = proc.communicate(timeout=120)[0].decode()
                    finally:
                        if name == "no broker":
                            restart_broker(conf)
                        else:
                            os.rename(SPEC + ".away", SPEC)
                    self.assertEqual(proc.returncode, 1, out)
                    self.assertEqual(read(files["result"]), b"\xa0", out)
                    self.assertFalse(os.path.exists(files["pid"]))
        finally:
            self.__class__.daemon = start_online([ARGS.daemon], STATUS)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    for name in ("worker", "backend", "daemon", "sim", "ksf-build", "spec-json", "fast-clock"):
        ap.add_argument("--" + name, required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
