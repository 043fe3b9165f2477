"""Self-test of the bus simulator's wire format and its answers."""
import importlib.machinery
import importlib.util
import os
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PATH = os.path.join(HERE, "..", "..", "tools", "sim", "kelo-sim")
loader = importlib.machinery.SourceFileLoader("kelo_sim", PATH)
spec = importlib.util.spec_from_loader("kelo_sim", loader)
sim = importlib.util.module_from_spec(spec)
loader.exec_module(sim)


def frames(data):
    """Feeds bytes one at a time, as a slow line delivers them."""
    reader = sim.FrameReader()
    out = []
    for b in data:
        out += reader.feed(bytes([b]))
    return out


class WireFormat(unittest.TestCase):
    def test_checksum(self):
        self.assertEqual(sim.checksum([0x10, 0x00, 0x20, 0x00, 0x20, 0x00, 0x05, 0x00]), 0x2A)
        self.assertEqual(sim.checksum([0] * 8), 0x7F)

    def test_datagram_round_trip_with_high_bits(self):
        raw = sim.build_datagram(0x0020, 0x7E11, 0x0100, -2, 0x80C0FFEE)
        self.assertEqual(len(raw), 16)
        self.assertTrue(all(b < 0x80 for b in raw[1:]))
        self.assertEqual(raw[14], 0b111111)  # every id and value byte had bit 7
        [(kind, f)] = frames(b"\x01\xff" + raw)
        self.assertEqual(kind, "datagram")
        self.assertEqual((f["dst"], f["src"], f["cmd"], f["id"], f["value"]), (0x20, 0x7E11, 0x100, -2, 0x80C0FFEE))

    def test_packet_layout(self):
        raw = sim.build_packet(0x0010, 0x7E11, 0x0100, [0x81, 2, 3, 0xFF, 5])
        self.assertEqual(len(raw), 10 + 2 * 6)
        self.assertEqual(raw[:9], bytes([0xAA, 0x10, 0x00, 0x11, 0x7E, 0x10, 0x00, 0x01, 2]))
        self.assertEqual(raw[10:16], bytes([0x01, 2, 3, 0x7F, 0b1001, sim.checksum([1, 2, 3, 0x7F, 9])]))
        self.assertEqual([k for k, _ in frames(raw + sim.build_packet(1, 2, 3, []))], ["packet", "packet"])
        bad = bytearray(raw)
        bad[15] ^= 1
        self.assertEqual(frames(bytes(bad)), [])
        with self.assertRaises(ValueError):
            sim.build_packet(1, 2, 3, [0] * (128 * 4))


class Answers(unittest.TestCase):
    def setUp(self):
        self.c = sim.Controller(sim.DEMO_CONFIG["controllers"][0])

    def ask(self, cmd, vid=0, value=0):
        raw = self.c.answer({"src": 0x0020, "dst": self.c.address, "cmd": cmd, "id": vid, "value": value})
        if raw is None:
            return None
        [(_, f)] = frames(raw)
        self.assertEqual((f["dst"], f["src"]), (0x0020, self.c.address))
        return f["cmd"], f["id"], f["value"]

    def test_reads_writes_and_refusals(self):
        cases = [
            ("read", (0x0300, 0x123), (0x0100, 0x123, 600)),
            ("read sub 1", (0x0301, 0x124), (0x0101, 0x124, (-25) & 0xFFFFFFFF)),
            ("read unknown", (0x0302, 0x123), (0x4302, 0x123, 0)),
            ("changeset", (0x0300, 0), (0x0100, 0, 0x12345678)),
            ("hash", (0x1100, 0, 0x1A2B3C4D), (0x0100, 0x123, 0x1A2B3C4D)),
            ("unknown hash", (0x1100, 0, 0x11111111), (0x5100, 0, 0x11111111)),
            ("caps", (0x1300,), (0x1301, 0, 0x1000)),
            ("write read-only", (0x0200, 0x200, 5), (0x4300, 0x200, 0)),
            ("checked write out of range", (0x1A00, 0x123, 5000), (0x1B00, 0x123, 600)),
            ("checked write", (0x1A00, 0x123, 700), (0x1B00, 0x123, 700)),
            ("write clamps", (0x0200, 0x124, 1000), (0x0100, 0x124, 100)),
            ("unknown command", (0x7700,), None),
        ]
        for name, req, want in cases:
            with self.subTest(name):
                self.assertEqual(self.ask(*req), want)
        self.assertEqual(self.ask(0x0300, 0)[2], 0x12345678 + 2)  # two writes changed values

    def test_bulk_transaction(self):
        self.assertEqual(self.ask(0x1400, 0, 7), (0x1401, 0, 7))
        self.assertEqual(self.ask(0x1500, 0x123, 300), (0x1600, 0x123, 300))
        self.assertEqual(self.ask(0x1501, 0x124, 9), (0x1601, 0x124, 9))
        self.assertEqual(self.ask(0x0300, 0x123), (0x0100, 0x123, 600))  # staged only
        self.assertEqual(self.ask(0x1402), (0x1403, 0, 2))
        self.assertEqual(self.ask(0x0300, 0x123), (0x0100, 0x123, 300))
        self.assertEqual(self.ask(0x1500, 0x123, 1)[0], 0x4300)  # no transaction open

    def test_ramp_changes_the_value_within_its_limits_but_not_the_changeset(self):
        c = sim.Controller({"address": "0x7321", "changeset": 5, "values": [
            {"id": 1, "value": 98, "min": -2, "max": 99, "ramp": [1, 2.0]}]})
        c.advance_ramps(100.0, 1.0)  # the first call only starts the clock
        c.advance_ramps(104.0, 1.0)
        self.assertEqual(sim.signed32(c.values[(1, 0)]), -2)  # 99, then wrapped to the minimum
        self.assertEqual(c.changeset, 5)


if __name__ == "__main__":
    unittest.main()
