"""What the task runner's end-to-end tests share, inside tools/nsrun: the
program under test, recording fakes of the commands that change the host
(first on PATH, or as the init scripts on a tmpfs over /etc/init.d), and
small file helpers."""
import os
import subprocess
import time

WORKER = None          # path of the program under test, set by the test's main
FAKEBIN = "/tmp/fakebin"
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
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(text, bytes) else "w") as f:
        f.write(text)
    os.chmod(path, mode)


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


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


def recorded(count, timeout=15.0):
    """Waits until commands started in the background have recorded `count`
    lines; then the recorded lines, cleared."""
    wait_for(lambda: len((read(COMMANDS) or "").splitlines()) >= count, timeout)
    return commands()


def environment(**extra):
    env = dict(os.environ, PATH=FAKEBIN + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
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


def wait_for(predicate, timeout=15.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()
