#!/usr/bin/python3
# The data methods end to end, run by tools/nsrun with a private broker: the
# bus simulator plays the demo controller on a pseudo-terminal, the real
# backend records what it sends (current-packets file and day files on the
# SD card), and lighttpd runs the web API as CGI beside the secret store and
# the configuration and session stand-ins. Decoded values are checked
# against the simulator's own log of the packets it sent, decoded here from
# the demo bus description.
import argparse
import base64
import json
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_webapi_http as base  # noqa: E402

from test_webapi_http import headline, rpc, rpc_batch, run, wait_for  # noqa: E402

SD = "/mnt/mmcblk0p1"
RECORDINGS = SD + "/recorded-data"
CURRENT = "/var/run/vemra/current_packets.kelo"
SPEC = "/usr/share/vemra/kelo_specification.ksf"
AUTH_ERROR = (7053802, "Must be authenticated to access this resource")


def write_settings(live_public="1", download_public="0"):
    with open("/etc/config/vemra", "w") as f:
        f.write("config users\n\toption username 'admin'\n\toption role 'admin'\n\n"
                "config users\n\toption username 'viewer'\n\toption role 'user'\n\n"
                "config user 'user'\n\toption dataLivePublicAccess '%s'\n\toption dataDownloadPublicAccess '%s'\n\n"
                "config device 'device'\n\toption serial '0123456789AB'\n\n"
                "config logging 'logging'\n\toption interval '1'\n\toption mode 'cyclic'\n\n"
                "config system 'system'\n\toption hostname 'vemra-gw'\n\toption language 'de'\n"
                "\toption timezone 'UTC'\n\toption expertMode '0'\n\n"
                "config data 'data'\n\toption preferredTemperatureUnit 'none'\n\toption preferredEnergyUnit 'none'\n"
                "\toption preferredVolumeFlowUnit 'none'\n\toption preferredPressureUnit 'none'\n"
                "\toption preferredVolumeUnit 'none'\n"
                % (live_public, download_public))


def payload(frame):
    """The decoded data bytes of a packet as the simulator logged it."""
    count = frame[8]
    data = bytearray()
    for f in range(count):
        fr = frame[10 + 6 * f:16 + 6 * f]
        data += bytes(fr[j] | (0x80 if fr[4] >> j & 1 else 0) for j in range(4))
    return bytes(data)


def expected_values(command, data):
    """(raw value, text) of each field of the demo bus description, in field order."""
    s16 = lambda o: struct.unpack_from("<h", data, o)[0]
    if command == 0x0100:
        fields = [(s16(0) / 10, 1, " °C"), (s16(2) / 10, 1, " °C"), (s16(4) / 10, 1, " °C"),
                  (s16(6) / 10, 1, " °C"), (data[8], 0, " %"), (data[9] & 1, 0, ""), (data[9] >> 1 & 1, 0, ""),
                  (struct.unpack_from("<I", data, 12)[0], 0, " Wh")]
    else:
        fields = [(s16(0) / 10, 1, " °C"),
                  (data[4] + data[5] * 256 + data[8] * 65536 + data[9] * 16777216, 0, " h")]
    return [(value, "%.*f%s" % (precision, value, unit)) for value, precision, unit in fields]


def error_of(answer):
    return (answer["error"]["code"], headline(answer["error"])) if "error" in answer else answer["result"]


class WebapiDataHttp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        base.ARGS = ARGS
        cls.processes = base.start_system()
        write_settings()
        with open("/usr/share/vemra/firmware-info.json", "w") as f:
            f.write('{"hardwareId": "GX7"}')
        run("/usr/bin/python3", ARGS.ksf_build, ARGS.spec, "-o", SPEC)
        open(SD + "/.vemra-sdcard", "w").close()
        for directory in (RECORDINGS, SD + "/view-data", "/etc/vemra"):
            os.makedirs(directory, exist_ok=True)
        cls.admin = base.new_session("admin")
        cls.viewer = base.new_session("viewer")
        cls.record()

    @classmethod
    def record(cls):
        """Runs the simulator through the backend until every packet is recorded."""
        cls.tmp = tempfile.mkdtemp()
        sent_log = os.path.join(cls.tmp, "sent")
        sims = []
        for link, extra in (("/dev/ttyS1", ["--packets", "40", "--linger", "0.5", "--sent-log", sent_log]),
                            ("/dev/ttyS2", ["--packets", "0", "--duration", "300"])):
            sim = subprocess.Popen([ARGS.sim, "--pty", link, "--hold", "--baud", "0", "--period-scale", "0.05",
                                    "--offer-every", "0", "--controllers", "1"] + extra,
                                   stdout=subprocess.PIPE, text=True)
            assert sim.stdout.readline().startswith("pty ")
            sims.append(sim)
        started = time.time()
        backend = subprocess.Popen([ARGS.backend], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: "Method not found" in subprocess.run([ARGS.ubus, "call", "vemra", "probe"],
                                                               capture_output=True, text=True).stderr,
                 what="the backend")
        sims[0].send_signal(signal.SIGUSR1)
        sims[0].wait(60)
        with open(sent_log) as f:
            packets = [bytes.fromhex(h) for k, h in (l.split() for l in f) if k == "packet"]
        cls.last = {}
        for p in packets:
            cls.last[(p[1] | p[2] << 8, p[6] | p[7] << 8)] = payload(p)

        def recorded():
            try:
                with open(CURRENT, "rb") as f:
                    data = f.read()
            except FileNotFoundError:
                return False
            return all(d in data for d in cls.last.values() if d)
        wait_for(recorded, what="the last packets in the current-packets file")
        backend.send_signal(signal.SIGTERM)
        backend.wait(10)
        for sim in sims:
            sim.terminate()
            sim.wait(10)
            sim.stdout.close()
        cls.days = sorted(n[:8] for n in os.listdir(RECORDINGS) if n.endswith("_packets.kelo"))
        # The days the recording ran on (two when it ran over midnight).
        cls.recorded_on = sorted({time.strftime("%Y%m%d", time.gmtime(t)) for t in (started, time.time())})

    @classmethod
    def tearDownClass(cls):
        base.stop_system(cls.processes)

    def call(self, method, session=None, **params):
        if session is not None:
            params["authId"] = session
        return rpc(method, params)

    # ---- live data ----

    def test_current_data_is_decoded_with_the_bus_description(self):
        doc = self.call("dataGetCurrentData", self.admin)["result"]
        ids = [h["id"] for h in doc["headers"]]
        self.assertEqual(sorted(ids), ["01_0010_7321_10_0100", "01_0010_7321_10_0200", "01_0010_7321_10_0300",
                                       "01_0010_7321_10_0400", "01_0015_7321_10_0700"])
        self.assertEqual(doc["headerset_stats"]["headerset_count"], 1)
        [headerset] = doc["headersets"]
        self.assertEqual(headerset["timestamp"], doc["headerset_stats"]["min_timestamp"])
        self.assertLess(abs(headerset["timestamp"] - time.time()), 120)
        self.assertEqual(len(headerset["packets"]), 5)
        for packet in headerset["packets"]:
            header = doc["headers"][packet["header_index"]]
            command = header["command"]
            with self.subTest(command=hex(command)):
                self.assertEqual((header["channel"], header["protocol_version"], header["source_address"]),
                                 (1, 16, 0x7321))
                values = [(v["raw_value"], v["value"]) for v in packet["field_values"]]
                if command in (0x0100, 0x0200):
                    self.assertEqual(values, expected_values(command, self.last[(header["destination_address"],
                                                                                 command)]))
                    self.assertEqual(len(header["fields"]), len(values))
                else:
                    self.assertEqual((header["fields"], values), ([], []))
        solar = doc["headers"][ids.index("01_0010_7321_10_0100")]
        self.assertEqual((solar["description"], solar["destination_name"], solar["fields"][0]),
                         ("Demo solar controller", "All devices",
                          {"id": "temp_collector", "name": "Collector temperature", "unit": " °C",
                           "unit_code": "degC"}))

    def test_current_data_languages_and_access(self):
        names = {}
        for language in ("de", "fr", "en", "xx", None):
            params = {} if language is None else {"language": language}
            doc = self.call("dataGetCurrentData", self.admin, **params)["result"]
            names[language] = sorted(h["description"] for h in doc["headers"])[0]
        self.assertEqual(names, {"de": "Demo-Solarregler", "fr": "Régulateur solaire démo",
                                 "en": "Demo solar controller", "xx": "Demo solar controller",
                                 None: "Demo solar controller"})
        self.assertEqual(error_of(self.call("dataGetCurrentData", self.viewer)), AUTH_ERROR)
        self.assertEqual(error_of(self.call("dataGetCurrentData")), AUTH_ERROR)

    def test_current_binary_data_by_the_live_switch(self):
        with open(CURRENT, "rb") as f:
            current = base64.b64encode(f.read()).decode()
        try:
            self.assertEqual(self.call("dataGetCurrentBinaryData")["result"], {"currentDataB64": current})
            write_settings(live_public="0")
            self.assertEqual(error_of(self.call("dataGetCurrentBinaryData")), AUTH_ERROR)
            self.assertEqual(error_of(self.call("dataGetCurrentBinaryData", self.viewer)), AUTH_ERROR)
            self.assertEqual(self.call("dataGetCurrentBinaryData", self.admin)["result"], {"currentDataB64": current})
        finally:
            write_settings()

    def test_missing_current_packets_file_is_no_packets(self):
        os.rename(CURRENT, CURRENT + ".away")
        try:
            self.assertEqual(self.call("dataGetCurrentData", self.admin)["result"],
                             {"headers": [], "headerset_stats": {"headerset_count": 0, "min_timestamp": 0.0,
                                                                 "max_timestamp": 0.0}, "headersets": []})
            self.assertEqual(self.call("dataGetCurrentBinaryData")["result"], {"currentDataB64": ""})
        finally:
            os.rename(CURRENT + ".away", CURRENT)

    # ---- display units ----

    def test_units_are_read_and_written_with_the_system_settings(self):
        system = {"hostname": "vemra-gw", "language": "de", "timezone": "UTC", "expertMode": False}
        units = ["preferredTemperatureUnit", "preferredEnergyUnit", "preferredVolumeFlowUnit",
                 "preferredPressureUnit", "preferredVolumeUnit"]
        self.assertEqual(self.call("dataGetConfig", self.admin)["result"], dict(system, **{u: "none" for u in units}))
        self.assertEqual(self.call("dataGetConfig", accessId="DataLive")["result"]["preferredVolumeUnit"], "none")
        self.assertEqual(error_of(self.call("dataGetConfig")), AUTH_ERROR)
        wanted = dict(zip(units, ["degF", "kWh", "l/h", "bar", "m3"]))
        self.assertEqual(error_of(self.call("dataSetConfig", self.viewer, **wanted)), AUTH_ERROR)
        messages = ["temperature", "energy", "volume flow", "pressure", "volume"]
        cases = [(unit, message, bad) for unit, message in zip(units, messages) for bad in (None, 5, "")]
        calls = []
        for unit, _, bad in cases:
            params = dict(wanted, authId=self.admin)
            if bad is None:
                del params[unit]
            else:
                params[unit] = bad
            calls.append(("dataSetConfig", params))
        for (unit, message, bad), answer in zip(cases, rpc_batch(calls)):
            with self.subTest(unit=unit, bad=bad):
                self.assertEqual(error_of(answer), (7053801, "Unable to get preferred %s unit" % message))
        self.assertEqual(self.call("dataGetConfig", self.admin)["result"]["preferredTemperatureUnit"], "none")
        try:
            self.assertEqual(self.call("dataSetConfig", self.admin, **wanted)["result"], dict(system, **wanted))
            self.assertEqual(run(ARGS.uci, "get", "vemra.data.preferredVolumeFlowUnit"), b"l/h\n")
        finally:
            write_settings()

    # ---- recording days ----

    def test_datecodes_and_erase_touch_only_recording_files(self):
        self.assertTrue(self.days, os.listdir(RECORDINGS))
        self.assertLessEqual(set(self.days), set(self.recorded_on), os.listdir(RECORDINGS))
        os.makedirs(RECORDINGS + "/20250101_packets.kelo")
        for name in ("20250102_raw.kelo", "2025013_packets.kelo", "notes.txt", "20250103_packets.kelo.part"):
            open(os.path.join(RECORDINGS, name), "w").close()
        self.assertEqual(error_of(self.call("dataGetDataDatecodes")), AUTH_ERROR)
        self.assertEqual(self.call("dataGetDataDatecodes", self.admin)["result"], {"datecodes": self.days})
        write_settings(download_public="1")
        try:
            self.assertEqual(self.call("dataGetDataDatecodes")["result"], {"datecodes": self.days})
            self.assertEqual(error_of(self.call("dataEraseAll", self.viewer)), AUTH_ERROR)
        finally:
            write_settings()
        self.assertEqual(self.call("dataEraseAll", self.admin)["result"], {})
        self.assertEqual(sorted(os.listdir(RECORDINGS)),
                         ["20250101_packets.kelo", "20250103_packets.kelo.part", "notes.txt"])
        self.assertEqual(self.call("dataGetDataDatecodes", self.admin)["result"], {"datecodes": []})

    # ---- filters and views ----

    def test_filters_and_views_by_session_and_public_flag(self):
        filters = [{"name": "a", "publicAccess": True, "showInNavBar": False},
                   {"name": "b", "publicAccess": False, "showInNavBar": True},
                   {"name": "c", "publicAccess": True, "showInNavBar": True, "extra": [1, {"x": None}]}]
        views = [{"name": "v", "publicAccess": False, "showInNavBar": True},
                 {"name": "w", "publicAccess": "yes", "showInNavBar": 1}]
        # Nothing stored yet: empty lists.
        self.assertEqual(self.call("dataGetViews", self.admin)["result"], {"views": []})
        self.assertEqual(self.call("dataGetNavBarItems")["result"], {"filters": [], "views": []})
        self.assertEqual(self.call("dataSetFilters", self.admin, filters=filters)["result"], {})
        self.assertEqual(self.call("dataSetViews", self.admin, views=views)["result"], {})
        self.assertEqual(self.call("dataGetViews", self.admin)["result"], {"views": views})
        self.assertEqual(error_of(self.call("dataGetViews", self.viewer)), AUTH_ERROR)
        for method, member in (("dataSetFilters", "filters"), ("dataSetViews", "views")):
            with self.subTest(method=method):
                self.assertEqual(error_of(self.call(method, self.viewer, **{member: []})), AUTH_ERROR)
                self.assertEqual(error_of(self.call(method, self.admin, **{member: {"a": 1}})),
                                 (7053801, "Unable to get " + member))

        self.call("dataSetFilterData", self.admin, filterId="01", filterData={"publicAccess": True, "rows": [1]})
        self.call("dataSetFilterData", self.admin, filterId="02", filterData={"publicAccess": False})
        public = {"accessId": "DataFilter/01"}
        self.assertEqual(self.call("dataGetFilters", **public)["result"], {"filters": [filters[0], filters[2]]})
        self.assertEqual(self.call("dataGetFilters", self.viewer, **public)["result"], {"filters": filters})
        self.assertEqual(self.call("dataGetFilters", self.admin)["result"], {"filters": filters})
        self.assertEqual(error_of(self.call("dataGetFilters", accessId="DataFilter/02")), AUTH_ERROR)
        self.assertEqual(self.call("dataGetNavBarItems")["result"], {"filters": [filters[2]], "views": []})
        self.assertEqual(self.call("dataGetNavBarItems", self.viewer)["result"],
                         {"filters": [filters[1], filters[2]], "views": [views[0]]})

    def test_documents_written_belong_to_root_alone(self):
        # Written for a caller of the web server, new or over a file that an
        # older version left open to every local user.
        writers = [("dataSetFilters", "/etc/vemra/filters.json", {"filters": []}),
                   ("dataSetViews", "/etc/vemra/views.json", {"views": []}),
                   ("dataSetFilterData", "/etc/vemra/filterdata_09.json",
                    {"filterId": "09", "filterData": {"publicAccess": False}}),
                   ("dataSetViewData", SD + "/view-data/viewdata_09.json",
                    {"viewId": "09", "viewData": {"publicAccess": False}})]
        try:
            for method, path, params in writers:
                for existing in (False, True):
                    with self.subTest(method=method, existing=existing):
                        if os.path.exists(path):
                            os.unlink(path)
                        if existing:
                            with open(path, "w") as f:
                                f.write('{"publicAccess": true}')
                            os.chmod(path, 0o666)
                            os.chown(path, 33, 33)
                        self.assertEqual(self.call(method, self.admin, **params)["result"], {})
                        info = os.stat(path)
                        self.assertEqual((oct(info.st_mode & 0o7777), info.st_uid, info.st_gid), ("0o644", 0, 0))
        finally:
            for _, path, _ in writers:
                if os.path.exists(path):
                    os.unlink(path)

    def test_filter_and_view_data_write_read_delete(self):
        data = {"publicAccess": True, "series": ["01_0010_7321_10_0100_temp_collector"], "n": 1.5}
        self.assertEqual(self.call("dataSetViewData", self.admin, viewId="07", viewData=data)["result"], {})
        self.call("dataSetFilterData", self.admin, filterId="03", filterData={"publicAccess": False})
        self.assertEqual(self.call("dataGetViewData", viewId="07", accessId="DataView/07")["result"],
                         {"viewData": data})
        self.assertEqual(self.call("dataGetViewData", self.admin, viewId="07")["result"], {"viewData": data})
        # A public view does not open a private filter.
        self.assertEqual(error_of(self.call("dataGetFilterData", filterId="03", accessId="DataView/07")),
                         AUTH_ERROR)
        self.assertEqual(error_of(self.call("dataSetViewData", self.viewer, viewId="07")), AUTH_ERROR)
        # A data member of the wrong type is refused and costs nothing; null deletes like absence.
        wrongs = ["{}", [], 0, False]
        answers = rpc_batch([call for wrong in wrongs for call in (
            ("dataSetViewData", {"authId": self.admin, "viewId": "07", "viewData": wrong}),
            ("dataSetFilterData", {"authId": self.admin, "filterId": "03", "filterData": wrong}))])
        for i, wrong in enumerate(wrongs):
            with self.subTest(wrong=wrong):
                self.assertEqual(error_of(answers[2 * i]), (7053801, "Invalid viewData"))
                self.assertEqual(error_of(answers[2 * i + 1]), (7053801, "Invalid filterData"))
        self.assertEqual(self.call("dataGetViewData", self.admin, viewId="07")["result"], {"viewData": data})
        self.assertEqual(self.call("dataSetFilterData", self.admin, filterId="03", filterData=None)["result"], {})
        self.assertFalse(os.path.exists("/etc/vemra/filterdata_03.json"))
        self.assertEqual(self.call("dataSetViewData", self.admin, viewId="07")["result"], {})
        self.assertFalse(os.path.exists(SD + "/view-data/viewdata_07.json"))
        self.assertEqual(error_of(self.call("dataGetViewData", self.admin, viewId="07"))[0], 7053801)
        cases = [({}, "Missing or invalid filterId"), ({"filterId": 3}, "Missing or invalid filterId"),
                 ({"filterId": "3"}, "Invalid filter ID length"), ({"filterId": "003"}, "Invalid filter ID length"),
                 ({"filterId": "x3"}, "Invalid first filter ID char"),
                 ({"filterId": "3x"}, "Invalid second filter ID char")]
        checks = [(method, params, message) for params, message in cases
                  for method in ("dataGetFilterData", "dataSetFilterData")]
        answers = rpc_batch([(method, dict(params, authId=self.admin)) for method, params, _ in checks])
        for (method, params, message), answer in zip(checks, answers):
            with self.subTest(method=method, params=params):
                self.assertEqual(error_of(answer), (7053801, message))
        self.assertEqual(error_of(self.call("dataSetViewData", self.admin, viewId="1")),
                         (7053801, "Invalid view ID length"))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--webapi", required=True)
    parser.add_argument("--vault", required=True)
    parser.add_argument("--ubus", required=True)
    parser.add_argument("--uci", required=True)
    parser.add_argument("--backend", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--ksf-build", required=True)
    parser.add_argument("--spec", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
