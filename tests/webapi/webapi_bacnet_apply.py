#!/usr/bin/python3
# Uploads and applies a BACnet configuration through the web API behind
# lighttpd (with the secret store and the settings stand-ins), as an
# administrator, and stores the device instance; the task runner is a
# recording fake. Run by tools/test.d/webapi-bacnet-js.sh in the gateway's
# network namespace; prints the stored device instance.
import argparse
import base64
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import test_webapi_http as base  # noqa: E402

parser = argparse.ArgumentParser()
for name in ("--webapi", "--vault", "--ubus", "--uci", "--config", "--name"):
    parser.add_argument(name, required=True)
base.ARGS = ARGS = parser.parse_args()

os.makedirs("/usr/local/sbin", exist_ok=True)
with open("/usr/local/sbin/vemra-worker", "w") as f:
    f.write("#!/bin/sh\necho \"$*\" >> /tmp/worker.log\n")
os.chmod("/usr/local/sbin/vemra-worker", 0o755)
processes = base.start_system()
try:
    admin = base.new_session("admin")
    with open(ARGS.config) as f:
        config = json.load(f)["config"]
    config["device"]["name"] = ARGS.name
    for method, params in (("bacnetUploadConfig", {"config": base64.b64encode(json.dumps(config).encode()).decode()}),
                           ("bacnetSetConfig", {"deviceInstance": 4711}),
                           ("bacnetApplyConfig", {})):
        answer = base.rpc(method, dict(params, authId=admin))
        assert "result" in answer, answer
    with open("/tmp/worker.log") as f:
        assert f.read().splitlines() == ["--restartBacnetGateway"] * 2
    print(int(base.run(ARGS.uci, "get", "vemra.bacnet.deviceInstance")))
finally:
    base.stop_system(processes)
