#!/usr/bin/env python3
"""The BACnet gateway's benchmark configuration on standard output: 500
objects of every type, bound to bus fields of the simulator's specification
and to value ids.

    bench/gateway-500.py [--mqttport PORT]
"""
import argparse
import json

parser = argparse.ArgumentParser()
parser.add_argument("--mqttport", type=int, help="broker port (default: the gateway's own)")
args = parser.parse_args()

fields = ["temp_collector", "temp_store_bottom", "temp_store_top", "temp_flow"]


def kinds(section, n, extra):
    return [dict(id=i, name=f"{section}-{i}", setable=True, **extra(i)) for i in range(1, n + 1)]


print(json.dumps({
    "meta": {} if args.mqttport is None else {"mqttport": args.mqttport},
    "device": {"id": 100, "name": "bench", "kelo": {"keloid": 0x7321}, "model": "VBG-TR9", "location": "lab"},
    "analog-inputs": kinds("ai", 150, lambda i: {"unit": 62, "kelo": {"fieldid": fields[i % 4]}}),
    "analog-values": kinds("av", 100, lambda i: {"unit": 62, "kelo": {"valueid": 1000 + i}}),
    "binary-inputs": kinds("bi", 80, lambda i: {"kelo": {"fieldid": "relay1"}}),
    "binary-values": kinds("bv", 80, lambda i: {"kelo": {"valueid": 2000 + i}}),
    "multistate-values": kinds("msv", 80, lambda i: {"states": ["a", "b", "c"], "kelo": {"valueid": 3000 + i}}),
    "datetime-values": kinds("dtv", 10, lambda i: {"format": 0x45, "kelo": {"valueid": 4000 + i},
                                                    "date-refresh": {"valueid": 4000 + i},
                                                    "time-refresh": {"valueid": 4100 + i}}),
}))
