#!/usr/bin/python3
# Bus-value transfer jobs end to end, run by tools/nsrun: lighttpd runs the
# program as CGI beside the real secret store and the configuration and
# session stand-ins; requests are made with Python's HTTP client. The task
# runner is a recording fake in /usr/local/sbin (the first directory of the
# web API's fixed PATH) whose value transfer records what its process sees
# (its pid file, its descriptors, the job request), then waits until the
# test releases the job, writes the result it is given and removes its pid
# file, as the task runner does when the cache daemon completes the job.
import argparse
import base64
import glob
import json
import os
import stat
import subprocess
import sys
import unittest

import cbor2

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import test_webapi_http as base  # noqa: E402

from test_webapi_http import headline, rpc  # noqa: E402
from vm_e2e import wait_for  # noqa: E402
from test_webapi_system_http import CALLS, FAILING, Failing, calls, error_of  # noqa: E402
from test_webapi_network_http import FAKE, FAKEBIN, HOOKS, Missing, batch, message  # noqa: E402

JOBS = "/tmp/jobs"
RELEASE = "/tmp/release"
PREFIX = "/tmp/vemra-async-job-"
WORKER = os.path.join(FAKEBIN, "vemra-worker")

TRANSFER = """if [ "$1" = --transferKeloValues ]; then
  dir=${2%%/request}; id=${dir#%(prefix)s}
  ls -l /proc/$$/fd > %(jobs)s/$id.fds
  cat "$dir/pid" > %(jobs)s/$id.pid; echo $$ >> %(jobs)s/$id.pid
  cp "$2" %(jobs)s/$id.request
  while [ ! -e %(release)s/$id ]; do sleep 0.02; done
  [ -s %(release)s/$id ] && cp %(release)s/$id "$dir/result"
  rm -f "$dir/pid"
fi
""" % {"prefix": PREFIX, "jobs": JOBS, "release": RELEASE}

# One device (0x7E11) with one value (id 0x0123) to write: the cache
# protocol's device-entry list.
VALUE = [None, None, True, 0x0123, False, 0, 0, False, 0, 0, True, 600, 0, 1000, 60000]
DEVICE = [0x7E11, False, False, 0, False, False, 0, False, False, [VALUE]]
ENTRIES = cbor2.dumps([DEVICE])
EMPTY_MAP = base64.b64encode(b"\xa0").decode()


def jobs():
    return sorted(glob.glob(PREFIX + "*"))


def release(job_id, result=b""):
    with open(os.path.join(RELEASE, job_id), "wb") as f:
        f.write(result)


class WebapiKcdHttp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        base.ARGS = ARGS
        for directory in (CALLS, FAILING, HOOKS, FAKEBIN, JOBS, RELEASE):
            os.makedirs(directory, exist_ok=True)
        with open(WORKER, "w") as f:
            f.write(FAKE % {"name": "vemra-worker"})
        os.chmod(WORKER, 0o755)
        with open(os.path.join(HOOKS, "vemra-worker"), "w") as f:
            f.write(TRANSFER)
        cls.processes = base.start_system()
        cls.admin = base.new_session("admin")
        cls.viewer = base.new_session("viewer")

    @classmethod
    def tearDownClass(cls):
        for name in os.listdir(JOBS):
            release(name.split(".")[0])
        base.stop_system(cls.processes)

    def call(self, method, **params):
        return rpc(method, dict(params, authId=self.admin))

    def result(self, method, **params):
        answer = self.call(method, **params)
        self.assertIn("result", answer, answer)
        return answer["result"]

    def start(self, entries=ENTRIES, **params):
        job_id = self.result("kcdTransfer", jobData=base64.b64encode(entries).decode(), **params)["jobId"]
        wait_for(lambda: os.path.exists(os.path.join(JOBS, job_id + ".request")), what="the job's task runner")
        return job_id

    def wait_until_finished(self, job_id):
        wait_for(lambda: not self.result("kcdGetJobStatus", jobId=job_id)["isRunning"], what="the end of " + job_id)

    def test_a_job_from_start_to_discard(self):
        job_id = self.start(channel=2)
        self.assertRegex(job_id, "^[0-9A-Za-z]{6}$")
        directory = PREFIX + job_id
        info = os.stat(directory)
        self.assertEqual((stat.S_IMODE(info.st_mode), info.st_uid), (0o700, 0))
        # The request names the job's files; the entries are the bytes sent.
        with open(os.path.join(JOBS, job_id + ".request"), "rb") as f:
            request = f.read()
        self.assertTrue(request.endswith(ENTRIES))
        self.assertEqual(cbor2.loads(request), [job_id, directory + "/status", directory + "/result",
                                                directory + "/pid", 2, [DEVICE]])
        self.assertEqual(calls("vemra-worker")[-1], "--transferKeloValues %s/request" % directory)
        # The pid file named the task runner's own process before it ran, and
        # the process holds nothing of the web server's but /dev/null.
        with open(os.path.join(JOBS, job_id + ".pid")) as f:
            written, actual = f.read().split()
        self.assertEqual(written, actual)
        with open(os.path.join(JOBS, job_id + ".fds")) as f:
            targets = [line.split(" -> ")[1] for line in f.read().splitlines() if " -> " in line]
        own = ("/dev/null", WORKER, os.path.join(HOOKS, "vemra-worker"), os.path.join(JOBS, job_id + ".fds"))
        self.assertEqual([t for t in targets if t not in own], [], targets)

        self.assertEqual(self.result("kcdGetJobStatus", jobId=job_id), {"isRunning": True, "status": EMPTY_MAP})
        self.assertEqual(error_of(self.call("kcdGetJobResult", jobId=job_id)), (7053801, "Job is still running"))
        self.assertEqual(error_of(self.call("kcdDiscardJob", jobId=job_id)), (7053801, "Job is still running"))
        done = cbor2.dumps([DEVICE[:9] + [[VALUE[:7] + [True, 600, 1234] + VALUE[10:]]]])
        release(job_id, done)
        self.wait_until_finished(job_id)
        self.assertEqual(self.result("kcdGetJobResult", jobId=job_id), {"result": base64.b64encode(done).decode()})
        self.assertEqual(self.result("kcdGetJobStatus", jobId=job_id), {"isRunning": False, "status": EMPTY_MAP})
        self.assertEqual(self.result("kcdDiscardJob", jobId=job_id), {})
        self.assertNotIn(directory, jobs())
        self.assertEqual(error_of(self.call("kcdGetJobStatus", jobId=job_id))[1],
                         "Unable to open job directory: No such file or directory")

    def test_cancel_kills_only_the_jobs_own_task_runner(self):
        job_id = self.start()
        with open(os.path.join(JOBS, job_id + ".pid")) as f:
            pid = int(f.read().split()[0])
        self.assertEqual(self.result("kcdCancelJob", jobId=job_id), {})
        self.assertFalse(os.path.exists(os.path.join(PREFIX + job_id, "pid")))
        self.assertEqual(self.result("kcdGetJobStatus", jobId=job_id)["isRunning"], False)
        wait_for(lambda: not os.path.exists("/proc/%d/cmdline" % pid) or not open("/proc/%d/cmdline" % pid).read(),
                 what="the killed task runner")
        # A job without a result keeps its one byte.
        self.assertEqual(self.result("kcdGetJobResult", jobId=job_id), {"result": EMPTY_MAP})
        self.assertEqual(self.result("kcdCancelJob", jobId=job_id), {})

        # What a task runner killed while it wrote its result leaves beside
        # the result goes with the job.
        with open(os.path.join(PREFIX + job_id, "result.new"), "wb") as f:
            f.write(b"\x81")
        # A pid file that names another process (its id taken again) is no
        # job: that process is left alone and the file removed.
        other = subprocess.Popen(["sleep", "60"])
        try:
            for method in ("kcdCancelJob", "kcdGetJobStatus", "kcdDiscardJob"):
                with self.subTest(method=method):
                    with open(os.path.join(PREFIX + job_id, "pid"), "w") as f:
                        f.write("%d\n" % other.pid)
                    self.assertIn("result", self.call(method, jobId=job_id))
                    self.assertIsNone(other.poll())
                    self.assertFalse(os.path.exists(os.path.join(PREFIX + job_id, "pid")))
        finally:
            other.kill()
            other.wait()
        self.assertNotIn(PREFIX + job_id, jobs())

    def test_pid_file_of_nothing_and_a_task_runner_that_cannot_run(self):
        job_id = self.start()
        release(job_id)
        self.wait_until_finished(job_id)
        with open(os.path.join(PREFIX + job_id, "pid"), "w") as f:
            f.write("0\n")
        for method in ("kcdGetJobStatus", "kcdGetJobResult", "kcdCancelJob", "kcdDiscardJob"):
            self.assertEqual(error_of(self.call(method, jobId=job_id)), (7053801, "Invalid PID"))
        os.unlink(os.path.join(PREFIX + job_id, "pid"))
        self.result("kcdDiscardJob", jobId=job_id)

        # A task runner that is not there is an error answer ...
        before = jobs()
        with Missing("vemra-worker"):
            error = self.call("kcdTransfer", jobData=base64.b64encode(ENTRIES).decode())["error"]
        self.assertEqual((error["category"], headline(error)),
                         ("Posix", "Unable to execute vemra-worker: No such file or directory"))
        for directory in set(jobs()) - set(before):
            self.assertFalse(os.path.exists(os.path.join(directory, "pid")))
            subprocess.run(["rm", "-r", directory], check=True)
        # ... one that fails at once leaves a finished job with its one-byte result.
        with Failing("vemra-worker"):
            job_id = self.result("kcdTransfer", jobData=base64.b64encode(ENTRIES).decode())["jobId"]
            self.wait_until_finished(job_id)
        self.assertEqual(self.result("kcdGetJobResult", jobId=job_id), {"result": EMPTY_MAP})
        self.result("kcdDiscardJob", jobId=job_id)

    def test_parameter_tables_start_nothing(self):
        before = (jobs(), calls("vemra-worker"))
        entry = "Parameter 'jobData' must be Base64 encoded"
        cases = [
            ({}, ["Parameter 'jobData' is missing"]),
            ({"jobData": None}, ["Parameter 'jobData' must be a string"]),
            ({"jobData": 5, "channel": "1"}, ["Parameter 'channel' must be an integer",
                                              "Parameter 'jobData' must be a string"]),
            ({"jobData": "oA==\n"}, [entry]),
            ({"jobData": "a b"}, [entry]),
            ({"jobData": "$(reboot)"}, [entry]),
            ({"jobData": "oA==", "channel": 1.5}, ["Parameter 'channel' must be an integer"]),
            ({"jobData": "oA==", "channel": None}, ["Parameter 'channel' must be an integer"]),
        ]
        answers = batch([("kcdTransfer", dict(params, authId=self.admin)) for params, _ in cases])
        for (params, messages), answer in zip(cases, answers):
            with self.subTest(params=params):
                self.assertEqual(message(answer), "\n".join(["Validation errors:"] + messages))
        empty_device = cbor2.dumps([DEVICE[:9] + [[]]])
        entries = ((cbor2.dumps([]), "TotalValueEntryCount > 0"),
                   (empty_device, "TotalValueEntryCount > 0"),
                   (cbor2.dumps([DEVICE[:9]]), "DeviceEntryLength == 10"),
                   (cbor2.dumps([DEVICE[:9] + [[VALUE[:14]]]]), "ValueEntryLength == 15"),
                   (cbor2.dumps([DEVICE[:9] + [[[0] + VALUE[1:]]]]), "IsNull"),
                   (ENTRIES + b"\x00", "UnreadByteCount == 0"))
        answers = batch([("kcdTransfer", {"authId": self.admin, "jobData": base64.b64encode(data).decode()})
                         for data, _ in entries])
        for (data, text), answer in zip(entries, answers):
            with self.subTest(data=data):
                error = answer["error"]
                self.assertEqual((error["category"], headline(error)), ("Assert", "Assertion failed: " + text))
        self.assertEqual(self.call("kcdTransfer", jobData="")["error"]["category"], "CborBufferPartial")

        for method, suffixes in (("kcdGetJobStatus", (" (1)", " (2)")), ("kcdGetJobResult", ("", "")),
                                 ("kcdCancelJob", ("", "")), ("kcdDiscardJob", ("", ""))):
            length = "Parameter 'jobId' must be 6 characters long" + suffixes[0]
            pattern = "Parameter 'jobId' must be 6 characters long" + suffixes[1]
            ids = (({}, ["Parameter 'jobId' is missing"]),
                   ({"jobId": None}, ["Parameter 'jobId' must be a string"]),
                   ({"jobId": 123456}, ["Parameter 'jobId' must be a string"]),
                   ({"jobId": "abcdefg"}, [length]), ({"jobId": "abc"}, [length]),
                   ({"jobId": "../etc"}, [pattern]), ({"jobId": "ab/../"}, [pattern]))
            answers = batch([(method, dict(params, authId=self.admin)) for params, _ in ids])
            for (params, messages), answer in zip(ids, answers):
                with self.subTest(method=method, params=params):
                    self.assertEqual(message(answer), "\n".join(["Validation errors:"] + messages))
        # Only administrators.
        params = {"jobData": base64.b64encode(ENTRIES).decode(), "jobId": "abcdef"}
        requests = [(method, dict(params, **session)) for session in ({}, {"authId": self.viewer})
                    for method in ("kcdTransfer", "kcdGetJobStatus", "kcdGetJobResult", "kcdCancelJob",
                                   "kcdDiscardJob")]
        for answer in batch(requests):
            self.assertEqual(error_of(answer), (7053802, "Must be authenticated to access this resource"))
        self.assertEqual((jobs(), calls("vemra-worker")), before)

    def test_directories_that_other_users_plant_are_no_jobs(self):
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c"]
        subprocess.run(nobody + [
            "mkdir -m 0700 %(p)sevil01 && ln -s /etc/shadow %(p)sevil01/result && "
            "mkdir -p /tmp/nobody && ln -s /tmp/nobody %(p)sevil02 && : > /tmp/nobody/pid" % {"p": PREFIX}],
            check=True)
        # A directory of our own that holds a link is not read through it.
        os.mkdir(PREFIX + "evil03", 0o700)
        os.symlink("/etc/shadow", PREFIX + "evil03/result")
        os.symlink("/etc/shadow", PREFIX + "evil03/status")
        for method in ("kcdGetJobStatus", "kcdGetJobResult", "kcdCancelJob", "kcdDiscardJob"):
            for job_id in ("evil01", "evil02"):
                with self.subTest(method=method, job_id=job_id):
                    answer = self.call(method, jobId=job_id)
                    self.assertEqual(headline(answer["error"]).split(":")[0], "Unable to open job directory")
        for method in ("kcdGetJobStatus", "kcdGetJobResult"):
            answer = json.dumps(self.call(method, jobId="evil03"))
            self.assertIn("Unable to open job file", answer)
            self.assertNotIn("root:", answer)
        self.assertTrue(os.path.islink(PREFIX + "evil01/result"))
        self.assertTrue(os.path.exists("/tmp/nobody/pid"))
        self.assertEqual(self.result("kcdDiscardJob", jobId="evil03"), {})
        self.assertTrue(os.path.exists("/etc/shadow"))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--webapi", required=True)
    parser.add_argument("--vault", required=True)
    parser.add_argument("--ubus", required=True)
    parser.add_argument("--uci", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
