"""The boot LED indicator against the LED files of each variant, inside
tools/nsrun (--tmpfs /sys/class): the files are plain files at their sysfs
paths, which the program only writes."""
import argparse
import functools
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import vm_e2e  # noqa: E402
from vm_e2e import read_file as read, write_file as write  # noqa: E402

ARGS = None
GPIO1 = "/sys/class/gpio/gpio41/value"
GPIO2 = "/sys/class/gpio/gpio42/value"
AMBER = "/sys/class/leds/amber:system/brightness"


def set_variant(hardware_id):
    vm_e2e.write_device(hardware_id, vault_keys=None, articleNr="4711")


# The LEDs change every 500 ms: poll often enough to see each state.
wait_for = functools.partial(vm_e2e.wait_for, interval=0.005)


class Firstlight(unittest.TestCase):
    def start(self, *options):
        proc = subprocess.Popen([ARGS.firstlight, *options], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def stop(self, proc):
        proc.send_signal(signal.SIGTERM)
        out, _ = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, out)
        return out

    def test_two_gpio_leds_alternate_until_terminated(self):
        set_variant("GX7")
        write(GPIO1, "")
        write(GPIO2, "")
        proc = self.start()
        states = []

        def seen():
            state = (read(GPIO1), read(GPIO2))
            if state in (("0\n", "1\n"), ("1\n", "0\n")) and (not states or states[-1] != state):
                states.append(state)
            return len(states) >= 5

        self.assertTrue(wait_for(seen), states)
        for a, b in zip(states, states[1:]):
            self.assertEqual(b, (a[1], a[0]))
        # The start is logged from "-v" on only.
        self.assertNotIn("Starting run loop", self.stop(proc))
        last = (read(GPIO1), read(GPIO2))
        self.assertIn(last, (("0\n", "1\n"), ("1\n", "0\n")))

    def test_single_amber_led_is_left_at_output_2_value(self):
        set_variant("HQ4")
        write(AMBER, "-\n")
        proc = self.start("-v")
        for _ in range(3):  # each change writes the file, always ending with "1"
            # Output 1 and then output 2 go to the one file: a read between the
            # two writes may see output 1's value, so wait for the change to end.
            self.assertTrue(wait_for(lambda: read(AMBER) != "-\n"))
            self.assertTrue(wait_for(lambda: read(AMBER) == "1\n"), read(AMBER))
            write(AMBER, "-\n")
        self.assertIn("Starting run loop", self.stop(proc))

    def test_start_failures(self):
        for hardware_id, options, message in ((None, [], "Unknown HardwareVariant"),
                                              ("GX7", ["-x"], "Unknown option x"),
                                              ("XX1", [], "Unknown HardwareId")):
            with self.subTest(message):
                set_variant(hardware_id)
                proc = self.start(*options)
                out, _ = proc.communicate(timeout=10)
                self.assertEqual(proc.returncode, 1)
                self.assertIn(message, out)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--firstlight", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
