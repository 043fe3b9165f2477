"""The real-time clock actions end to end, inside tools/nsrun: the program's
libc calls on "/dev/i2c-0" are answered by a register model loaded with
LD_PRELOAD (i2c-rtc-model.c), its system clock is frozen with libfaketime,
and "date" is a recording fake."""
import argparse
import os
import sys
import unittest

import worker_fixture as wf
from worker_fixture import commands, error_message, read, run, write

MODEL = "/tmp/rtc-model.bin"
LOG = "/tmp/rtc-transfers.log"
SHIM = None
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"

INITIALIZATION = ["W 1f 00", "W 1f 80", "W 60 d3", "W 66 03", "W 6b 02", "W 6b 01", "W 17 d8", "W 30 00 08 00"]


def bcd(value):
    return (value // 10) << 4 | value % 10


def set_registers(values):
    regs = bytearray(read_registers() or bytes(256))
    for reg, value in values.items():
        regs[reg] = value
    write(MODEL, bytes(regs))


def read_registers():
    try:
        with open(MODEL, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def chip_time(year, month, day, hour, minute, second, weekday=5):
    set_registers({0x10: bcd(second), 0x11: bcd(minute), 0x12: bcd(hour), 0x13: weekday, 0x14: bcd(day),
                   0x15: bcd(month), 0x16: bcd(year % 100)})


def transfers():
    lines = (read(LOG) or "").splitlines()
    if os.path.exists(LOG):
        os.unlink(LOG)
    return lines


def writes():
    return [t for t in transfers() if t.startswith("W")]


def clock(option, now="2024-03-07 14:05:09", **knobs):
    """Runs one action with the model and the system clock frozen at `now`."""
    env = wf.environment(LD_PRELOAD=SHIM + " " + FAKETIME, FAKETIME=now, RTC_MODEL_FILE=MODEL, RTC_MODEL_LOG=LOG,
                         ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0", **knobs)
    return run(option, env=env)


class RealTimeClock(unittest.TestCase):
    def setUp(self):
        wf.install_fakes()
        for path in (MODEL, LOG):
            if os.path.exists(path):
                os.unlink(path)
        set_registers({})

    def test_round_trip(self):
        self.assertEqual(clock("--writeRtc"), (0, "", ""))
        self.assertEqual(writes(), ["W 1d 04 00 40", "W 10 09 05 14 00 07 03 24", "W 1f 00"])
        self.assertEqual(clock("--readRtc"), (0, "2024.03.07-14:05:09\n", ""))
        self.assertEqual(clock("--setTimeFromRtc"), (0, "", ""))
        self.assertEqual(commands(), ["date -u -s 2024.03.07-14:05:09"])
        # The year 2099 is 0x99 and reads back as 2099; the weekday is always 0.
        chip_time(2023, 1, 1, 0, 0, 0, weekday=3)
        self.assertEqual(clock("--writeRtc", now="2099-12-31 23:59:58")[0], 0)
        self.assertEqual(read_registers()[0x10:0x17], bytes([0x58, 0x59, 0x23, 0x00, 0x31, 0x12, 0x99]))
        self.assertEqual(clock("--readRtc")[1], "2099.12.31-23:59:58\n")

    def test_lost_time_is_reported_and_repaired_by_a_write(self):
        set_registers({0x1E: 0x02})
        for option in ("--readRtc", "--setTimeFromRtc"):
            code, out, _ = clock(option)
            self.assertEqual((code, error_message(out)), (1, "VLF bit is set"), option)
            self.assertNotIn("2024", out)
        self.assertEqual(commands(), [])
        for option in ("--writeRtc", "--writeRtcIfDifferent"):
            set_registers({0x1E: 0x02})
            transfers()
            self.assertEqual(clock(option)[0], 0, option)
            self.assertEqual(writes(), ["W 1e 00", *INITIALIZATION, "W 1d 04 00 40", "W 10 09 05 14 00 07 03 24",
                                        "W 1f 00"], option)
        # A VLF bit that stays set fails the write before the time registers.
        set_registers({0x1E: 0x02})
        transfers()
        code, out, _ = clock("--writeRtc", RTC_MODEL_VLF_STUCK="1")
        self.assertEqual((code, error_message(out)), (1, "Unable to reset VLF bit"))
        self.assertEqual(writes(), ["W 1e 00"])

    def test_stopped_clock(self):
        chip_time(2024, 3, 7, 14, 5, 9)
        set_registers({0x1F: 0x40})
        code, out, _ = clock("--readRtc")
        self.assertEqual((code, error_message(out)), (1, "RTC is stopped"))
        self.assertEqual(clock("--writeRtcIfDifferent")[0], 0)
        self.assertEqual(read_registers()[0x1F], 0)
        self.assertEqual(clock("--readRtc")[1], "2024.03.07-14:05:09\n")

    def test_write_if_different_only_beyond_one_second(self):
        for chip_second, written in ((8, False), (10, False), (7, True), (11, True), (9, False)):
            chip_time(2024, 3, 7, 14, 5, chip_second)
            transfers()
            self.assertEqual(clock("--writeRtcIfDifferent")[0], 0)
            self.assertEqual("W 10 09 05 14 00 07 03 24" in writes(), written, chip_second)

    def test_fields_out_of_range(self):
        # (month, day, hour, minute, second): the first field out of range names the error.
        for fields, message in (((0, 1, 0, 0, 0), "Month value out of range"),
                                ((13, 1, 0, 0, 0), "Month value out of range"),
                                ((4, 0, 0, 0, 0), "Day value out of range"),
                                ((4, 32, 0, 0, 0), "Day value out of range"),
                                ((4, 1, 24, 0, 0), "Hour value out of range"),
                                ((4, 1, 0, 60, 0), "Minute value out of range"),
                                ((4, 1, 0, 0, 60), "Second value out of range"),
                                ((4, 31, 23, 59, 59), None)):
            chip_time(2030, *fields)
            code, out, _ = clock("--readRtc")
            if message is None:
                self.assertEqual((code, out), (0, "2030.04.31-23:59:59\n"))
            else:
                self.assertEqual((code, error_message(out)), (1, message), fields)

    def test_failures_of_the_bus_and_of_date(self):
        code, out, _ = clock("--writeRtc", RTC_MODEL_SHORT_WRITE="1")
        self.assertEqual((code, error_message(out)), (1, "Short write to I2C: 3 of 4 bytes"))
        chip_time(2024, 3, 7, 14, 5, 9)
        wf.fail("date", 1)
        code, out, _ = clock("--setTimeFromRtc")
        self.assertEqual((code, error_message(out)), (1, "Unable to set the system clock (exit status 1)"))
        # Without the model there is no bus device here.
        code, out, _ = run("--readRtc")
        self.assertEqual(code, 1)
        self.assertTrue(error_message(out).startswith("Unable to open I2C bus"), out)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--worker", required=True)
    parser.add_argument("--shim", required=True)
    args, rest = parser.parse_known_args()
    wf.WORKER = args.worker
    SHIM = args.shim
    unittest.main(argv=[sys.argv[0]] + rest)
