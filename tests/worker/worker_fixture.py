"""What the task runner's end-to-end tests share, inside tools/nsrun: the
program under test, recording fakes of the commands that change the host
(first on PATH, or as the init scripts on a tmpfs over /etc/init.d), and
small file helpers."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import vm_e2e  # noqa: E402
from vm_e2e import FAKEBIN, read_file as read, wait_for  # noqa: E402,F401

WORKER = None          # path of the program under test, set by the test's main
COMMANDS = "/tmp/commands.log"
FAILING = "/tmp/failing"  # a fake named here exits with the status in the file

# Each fake appends its name and arguments as one line.
FAKE = """#!/bin/sh
echo "%s $*" >> /tmp/commands.log
[ -f /tmp/failing/%s ] && exit $(cat /tmp/failing/%s)
exit 0
"""

ON_PATH = ("reboot", "killall", "passwd", "mtd", "date", "swconfig")
INIT_SCRIPTS = ("network", "avahi-daemon", "dropbear", "uhttpd", "vemra-bacnet-gateway",
                "vemra-kelo-modbus-daemon", "vemra-pvs-bridge")


def write(path, text, mode=0o644):
    vm_e2e.write_file(path, text, mode)


def install_fake(path, name=None):
    name = name or os.path.basename(path)
    write(path, FAKE % (name, name, name), 0o755)


def install_fakes():
    """The recording fakes; /etc/init.d must be a private tmpfs."""
    for name in ON_PATH:
        install_fake(os.path.join(FAKEBIN, name))
    for name in INIT_SCRIPTS:
        install_fake("/etc/init.d/" + name, "/etc/init.d/" + name)
    os.makedirs(FAILING, exist_ok=True)
    for leftover in (COMMANDS,):
        if os.path.exists(leftover):
            os.unlink(leftover)
    for name in os.listdir(FAILING):
        os.unlink(os.path.join(FAILING, name))


def fail(name, status):
    """Makes a fake exit with this status from now on."""
    write(os.path.join(FAILING, os.path.basename(name)), str(status))


def commands():
    """The recorded command lines, and clears the record."""
    text = read(COMMANDS) or ""
    if os.path.exists(COMMANDS):
        os.unlink(COMMANDS)
    return [line.rstrip() for line in text.splitlines()]


def recorded(count, timeout=vm_e2e.TIMEOUT):
    """Waits until commands started in the background have recorded `count`
    lines; then the recorded lines, cleared."""
    wait_for(lambda: len((read(COMMANDS) or "").splitlines()) >= count, timeout)
    return commands()


def environment(**extra):
    env = vm_e2e.fake_env()
    env.update(extra)
    return env


def run(*options, stdin=None, env=None, preexec=None, timeout=60):
    """Runs the task runner; (exit status, standard output, standard error)."""
    result = subprocess.run([WORKER, *options], input=stdin, capture_output=True, timeout=timeout,
                            env=env or environment(), preexec_fn=preexec)
    return result.returncode, result.stdout.decode(errors="replace"), result.stderr.decode(errors="replace")


def error_message(output):
    """The message line of the error block the program prints."""
    for line in output.splitlines():
        if line.startswith("Message: "):
            return line[len("Message: "):]
    return None

