// The upload-service module over real settings, the real secret store, a
// real FTP server (pyftpdlib) and a stand-in of the SMS router's CGI
// endpoints. Each case runs in namespaces of its own.
#include <signal.h>
#include <sys/wait.h>

#include <map>

#include "../vault/vault-fixture.h"
#include "vm-kelo-spec.h"
#include "vm-quenta.h"
#include "vm-uci-vault.h"
#include "vm-uci.h"

namespace {

using namespace vault_testing;
using testing_helpers::Str;

constexpr const char* kFtpRoot = "/tmp/ftp-root";
constexpr const char* kRouterState = "/tmp/router";
constexpr const char* kFtpPassword = "p@ss:w/rd";
constexpr const char* kPacket = "00_0010_7321_10_0100";
// 2026-12-17 12:00:00 UTC
constexpr int64_t kNoon = 1797508800;

const char* kSpec = R"({
  "units": [{"id": 0, "code": "", "text": ""}, {"id": 1, "code": "degC", "text": " C"}],
  "devices": [{"self": "0x7321", "name": "Demo"}],
  "packets": [{"destination": "0x0010", "source": "0x7321", "command": "0x0100", "fields": [
    {"id": "temp", "type": "s16", "offset": 0, "precision": 1, "unit": 1, "name": "Temperature"},
    {"id": "pump", "type": "u8", "offset": 2, "precision": 0, "unit": 0, "name": "Pump"},
    {"id": "energy", "type": "u16", "offset": 4, "precision": 0, "unit": 0, "name": "Energy"}]}]
})";

std::string FieldId(const char* field) { return std::string(kPacket) + "_" + field; }

std::string ValuesJson() {
    return "[{\"name\":\"T\",\"packetFieldId\":\"" + FieldId("temp") + "\"},{\"name\":\"Tavg\",\"packetFieldId\":\"" +
           FieldId("temp") + "\",\"conversion\":\"average\"},{\"name\":\"E\",\"packetFieldId\":\"" + FieldId("energy") +
           "\",\"conversion\":\"integral\"},{\"name\":\"P\",\"packetFieldId\":\"" + FieldId("pump") +
           "\",\"conversion\":\"active\"},{\"name\":\"X\"}]";
}

std::string UciQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A helper process that prints "ready" once it serves.
struct Peer {
    pid_t Pid = -1;
    int Output = -1;  // kept open while it runs
    bool Start(const std::vector<std::string>& args) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        Pid = fork();
        if (Pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            std::vector<char*> argv;
            std::vector<std::string> words = args;
            for (auto& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        Output = fds[0];
        std::string line;
        char c;
        ssize_t n;
        while ((n = read(Output, &c, 1)) == 1 || (n < 0 && errno == EINTR))
            if (n == 1 && (line += c, c == '\n')) break;
        return line == "ready\n";
    }
    void Stop() {
        if (Pid <= 0) return;
        kill(Pid, SIGKILL);
        waitpid(Pid, nullptr, 0);
        Pid = -1;
        close(Output);
    }
    ~Peer() { Stop(); }
};

class QuentaTest : public VaultTest {
protected:
    void SetUp() override {
        VaultTest::SetUp();
        ASSERT_TRUE(StartDaemon());
        VmErrorPtr error(Vm_Vault_Initialize(&Vault));
        ASSERT_FALSE(error) << testing_helpers::Headline(error);
        std::string bytes = BuildSpec();
        error.reset(Vm_KeloSpec_InitializeFromBuffer(&Spec, bytes.data(), bytes.size()));
        ASSERT_FALSE(error) << testing_helpers::Headline(error);
        std::filesystem::create_directories("/etc/config");
        std::filesystem::create_directories(std::string(kFtpRoot) + "/upload");
        std::filesystem::create_directories(kRouterState);
        std::filesystem::create_directories(VM_QUENTA_DATA_DIRECTORY);
        Options = {{"enabled", "1"},           {"identification", "GW42"},     {"interval", "60"},
                   {"ftpHostname", "127.0.0.1"}, {"ftpPort", "2121"},          {"ftpUsername", "meter"},
                   {"ftpPassword", kFtpPassword}, {"ftpDirectory", "/upload/"}, {"smsRouterType", "rut230"},
                   {"smsRouterHostname", "127.0.0.1:8088"}, {"smsRouterUsername", "admin"},
                   {"smsRouterPassword", "r&uter pw=1"},    {"smsAllowedSenders", "+49111, +49222"},
                   {"time0", "360"}, {"time1", "1080"}, {"time2", "-1"}, {"time3", "-1"}, {"time4", "-1"},
                   {"time5", "-1"}, {"values", ValuesJson()}};
        Uci = uci_alloc_context();
    }
    void TearDown() override {
        Vm_Quenta_FinalizeContext(&Context);
        uci_free_context(Uci);
        VmErrorPtr error(Vm_KeloSpec_Finalize(&Spec));
        Ftp.Stop();
        Router.Stop();
        VaultTest::TearDown();
    }

    static std::string BuildSpec() {
        WriteFile("/tmp/spec.json", kSpec);
        Shell("/usr/bin/python3 " VM_SOURCE_DIR "/tools/ksf-build /tmp/spec.json -o /tmp/spec.ksf");
        return ReadFile("/tmp/spec.ksf");
    }

    void WriteSettings() {
        std::string text = "config quenta 'quenta'\n";
        for (const auto& [name, value] : Options) text += "\toption " + name + " " + UciQuote(value) + "\n";
        WriteFile("/etc/config/vemra", text);
        VmErrorPtr error(Vm_Uci_UnloadPackage(Uci, "vemra"));
    }
    VmError* Initialize() {
        WriteSettings();
        Vm_Quenta_FinalizeContext(&Context);
        return Vm_Quenta_InitializeContext(&Context, Uci, &Spec, &Vault);
    }
    void InitializeOk() {
        VmErrorPtr error(Initialize());
        ASSERT_FALSE(error) << testing_helpers::Headline(error);
    }
    std::string Option(const char* name) {
        VmErrorPtr error(Vm_Uci_UnloadPackage(Uci, "vemra"));
        uci_ptr ptr{};
        ptr.package = "vemra";
        ptr.section = "quenta";
        const char* value = Vm_Uci_LookupStringOption(Uci, &ptr, name);
        return value != nullptr ? value : "(none)";
    }
    void StartFtp(const std::string& password = kFtpPassword) {
        ASSERT_TRUE(Ftp.Start({"/usr/bin/python3", VM_SOURCE_DIR "/tests/quenta/ftp-server.py", kFtpRoot,
                               "--password", password}));
    }
    void StartRouter() {
        ASSERT_TRUE(Router.Start({"/usr/bin/python3", VM_SOURCE_DIR "/tests/quenta/sms-router.py", kRouterState}));
    }

    // One packet record of the test packet at `ms`.
    void Feed(int64_t ms, int16_t temp, uint8_t pump, uint16_t energy) {
        uint8_t payload[8] = {(uint8_t)temp, (uint8_t)((uint16_t)temp >> 8), pump, 0, (uint8_t)energy,
                              (uint8_t)(energy >> 8), 0, 0};
        VmKeloRecord record{};
        record.Type = KELO_RECORD_TYPE_PACKET;
        record.Timestamp = ms;
        record.Destination = 0x0010;
        record.Source = 0x7321;
        record.Protocol = 0x10;
        record.Command = 0x0100;
        record.PayloadLength = sizeof payload;
        record.Payload = payload;
        VmKeloSpecPacket* packet = nullptr;
        VmErrorPtr error(Vm_KeloSpec_GetPacketSpecification(&Spec, 0, 0x0010, 0x7321, 0x0100, &packet));
        ASSERT_FALSE(error);
        error.reset(Vm_Quenta_HandlePacket(&Context, &record, packet));
        ASSERT_FALSE(error) << testing_helpers::Headline(error);
    }

    std::string DataFile(int64_t uploadTime) {
        sds datecode = nullptr;
        VmErrorPtr error(Vm_Quenta_FormatDatecode(uploadTime, &datecode));
        std::string path = std::string(VM_QUENTA_DATA_DIRECTORY) + "/" + Str(datecode) + "_data.csv";
        sdsfree(datecode);
        return path;
    }

    std::vector<std::string> RemoteFiles() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(std::string(kFtpRoot) + "/upload"))
            names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    VmVaultContext Vault = {};
    VmKeloSpec Spec = {};
    VmQuentaContext Context = {};
    uci_context* Uci = nullptr;
    std::map<std::string, std::string> Options;
    Peer Ftp, Router;
};

TEST_F(QuentaTest, ValuesConfigFormsAndErrors) {
    InitializeOk();
    ASSERT_EQ(Context.ValueCount, 5);
    sds csv = nullptr;
    VmErrorPtr error(Vm_Quenta_FormatValuesConfigCsv(&Context, Context.Values, Context.ValueCount, &csv));
    EXPECT_EQ(Str(csv), "T," + FieldId("temp") + ",\nTavg," + FieldId("temp") + ",average\nE," + FieldId("energy") +
                            ",integral\nP," + FieldId("pump") + ",active\nX,,\n");

    // CSV back: comments, empty lines, a missing third field, a fourth field.
    std::string text = "# chosen values\n\n" + Str(csv) + "Y," + FieldId("pump") + "\nZ,," + "average,ignored\r\n";
    sdsfree(csv);
    VmQuentaValue* values = nullptr;
    int32_t count = 0;
    error.reset(Vm_Quenta_ParseValuesConfigCsv(&Context, text.c_str(), &values, &count));
    ASSERT_FALSE(error) << testing_helpers::Headline(error);
    ASSERT_EQ(count, 7);
    EXPECT_EQ(values[5].PacketField, Context.Values[3].PacketField);
    EXPECT_EQ(values[5].Conversion, VM_QUENTA_CONVERSION_NONE);
    EXPECT_EQ(values[6].PacketField, nullptr);
    EXPECT_EQ(values[6].Conversion, VM_QUENTA_CONVERSION_AVERAGE);

    // JSON of the parsed CSV values; fields only where set.
    sds json = nullptr;
    error.reset(Vm_Quenta_FormatValuesConfigJson(&Context, values + 4, 3, &json));
    EXPECT_EQ(Str(json), "[ { \"name\": \"X\" }, { \"name\": \"Y\", \"packetFieldId\": \"" + FieldId("pump") +
                             "\" }, { \"name\": \"Z\", \"conversion\": \"average\" } ]");
    sdsfree(json);
    Vm_Quenta_FreeValues(&values, &count);
    EXPECT_EQ(values, nullptr);
    EXPECT_EQ(count, 0);

    const std::pair<std::string, std::string> bad[] = {
        {"[{\"name\":\"a\",\"conversion\":\"Average\"}]", "Unexpected conversion 'Average'"},
        {"[{\"name\":\"a\",\"packetFieldId\":\"" + FieldId("nope") + "\"}]",
         "Unable to get packet field spec for ID '" + FieldId("nope") + "'"},
        {"[{\"name\":\"a\",\"packetFieldId\":\"zz\"}]", ""},
        {"[1]", "QUENTA value should be an object"},
        {"[{\"packetFieldId\":\"x\"}]", "Unable to get 'name' property"},
        {"{}", "QUENTA values should be an array"},
        {"[", "Unable to parse QUENTA values"},
    };
    for (const auto& [input, message] : bad) {
        error.reset(Vm_Quenta_ParseValuesConfigJson(&Spec, input.c_str(), &values, &count));
        ASSERT_TRUE(error) << input;
        if (!message.empty()) {
            EXPECT_EQ(testing_helpers::Headline(error), message) << input;
        }
        EXPECT_EQ(values, nullptr);
    }
    error.reset(Vm_Quenta_ParseValuesConfigJson(&Spec, "[]", &values, &count));
    EXPECT_FALSE(error);
    EXPECT_EQ(count, 0);
    error.reset(Vm_Quenta_ParseValuesConfigCsv(&Context, "a,b_c,average\n", &values, &count));
    EXPECT_TRUE(error);

    // At start-up a field the bus description lacks leaves the value without one.
    Options["values"] = "[{\"name\":\"a\",\"packetFieldId\":\"" + FieldId("nope") + "\"}]";
    InitializeOk();
    ASSERT_EQ(Context.ValueCount, 1);
    EXPECT_EQ(Context.Values[0].PacketField, nullptr);
}

TEST_F(QuentaTest, SettingsAreRequiredAndPasswordsMoveIntoTheSecretStore) {
    const char* required[][2] = {
        {"enabled", "Unable to lookup QUENTA enabled"},       {"identification", "Unable to lookup QUENTA identification"},
        {"interval", "Unable to lookup QUENTA interval"},     {"ftpPort", "Unable to lookup QUENTA FTP port"},
        {"ftpUsername", "Unable to lookup QUENTA FTP username"}, {"ftpDirectory", "Unable to lookup QUENTA FTP directory"},
        {"smsRouterType", "Unable to lookup QUENTA SMS router type"}, {"time3", "Unable to lookup QUENTA time 3"},
        {"values", "Unable to lookup QUENTA values"},
    };
    for (const auto& [option, message] : required) {
        std::string saved = Options[option];
        Options.erase(option);
        VmErrorPtr error(Initialize());
        EXPECT_EQ(testing_helpers::Headline(error), message);
        EXPECT_EQ(Context.Identification, nullptr);  // nothing filled on failure
        Options[option] = saved;
    }
    Options["smsRouterType"] = "rut240";
    VmErrorPtr error(Initialize());
    EXPECT_EQ(testing_helpers::Headline(error), "Unknown QUENTA SMS router type");
    Options["smsRouterType"] = "rut230";

    // Plain passwords of an older configuration are used and then moved.
    InitializeOk();
    EXPECT_EQ(Str(Context.FtpPassword), kFtpPassword);
    EXPECT_TRUE(Context.PlainSecretsFound);
    EXPECT_EQ(Str(Context.FtpUrlPrefix), "ftp://meter@127.0.0.1:2121/upload/");
    bool changed = false;
    error.reset(Vm_Quenta_StoreSecretsToUci(&Context, Uci, &changed));
    ASSERT_FALSE(error) << testing_helpers::Headline(error);
    EXPECT_TRUE(changed);
    EXPECT_EQ(Option("ftpPassword"), "(none)");
    EXPECT_EQ(Option("smsRouterPassword"), "(none)");
    EXPECT_EQ(ReadFile("/etc/config/vemra").find(kFtpPassword), std::string::npos);
    Vm_Quenta_FinalizeContext(&Context);
    error.reset(Vm_Quenta_InitializeContext(&Context, Uci, &Spec, &Vault));
    ASSERT_FALSE(error) << testing_helpers::Headline(error);
    EXPECT_EQ(Str(Context.FtpPassword), kFtpPassword);
    EXPECT_EQ(Str(Context.SmsRouterPassword), "r&uter pw=1");
    EXPECT_FALSE(Context.PlainSecretsFound);
}

TEST_F(QuentaTest, UploadTimes) {
    InitializeOk();
    struct {
        int32_t Times[6];
        int64_t Now, Current, Next;
    } cases[] = {
        {{360, 1080, -1, -1, -1, -1}, kNoon, kNoon - 6 * 3600, kNoon + 6 * 3600},
        {{360, 1080, -1, -1, -1, -1}, kNoon - 9 * 3600, kNoon - 18 * 3600, kNoon - 6 * 3600},
        {{-1, -1, 720, -1, -1, -1}, kNoon, kNoon, kNoon + 86400},  // exactly now counts as current
        {{0, -1, -1, -1, -1, 1439}, kNoon, kNoon - 12 * 3600, kNoon + 12 * 3600 - 60},
    };
    for (const auto& c : cases) {
        memcpy(Context.Times, c.Times, sizeof c.Times);
        int64_t current = 0, next = 0;
        VmErrorPtr error(Vm_Quenta_CalcCurrentAndNextUploadTime(&Context, c.Now, &current, &next));
        ASSERT_FALSE(error);
        EXPECT_EQ(current, c.Current) << c.Now;
        EXPECT_EQ(next, c.Next) << c.Now;
    }
    for (int32_t& t : Context.Times) t = -1;
    int64_t current = 0, next = 0;
    VmErrorPtr error(Vm_Quenta_CalcCurrentAndNextUploadTime(&Context, kNoon, &current, &next));
    EXPECT_EQ(testing_helpers::Headline(error), "No upload time defined");
}

TEST_F(QuentaTest, AggregatesAndDataFile) {
    InitializeOk();
    int64_t t0 = kNoon * 1000;
    Feed(t0, 200, 0, 10);          // the first packet adds no time
    Feed(t0 + 1000, 300, 50, 10);
    Feed(t0 + 3000, 100, 0, 10);
    int64_t upload = kNoon - 6 * 3600;
    VmErrorPtr error(Vm_Quenta_LogDataToFile(&Context, kNoon + 60, upload));
    ASSERT_FALSE(error) << testing_helpers::Headline(error);
    // none: the last value; average: (300 * 1 s + 100 * 2 s) / 3 s; integral:
    // 10 * 3 s; active: 1 s at 50; no field: empty.
    EXPECT_EQ(ReadFile(DataFile(upload)),
              "#Time,Date,T,Tavg,E,P,X\n"
              "12:01:00,2026-12-17,10.0,16.7,30,1.000,\n");
    EXPECT_EQ(Str(Context.CurrentDataDatecode), "261217_060000");

    // Nothing received since: the aggregates start again, the last value stays.
    error.reset(Vm_Quenta_LogDataToFile(&Context, kNoon + 120, upload));
    ASSERT_FALSE(error);
    // New values in the middle of the period: a second header in the same file.
    VmQuentaValue* values = nullptr;
    int32_t count = 0;
    error.reset(Vm_Quenta_ParseValuesConfigJson(&Spec, ("[{\"name\":\"Tavg\",\"packetFieldId\":\"" + FieldId("temp") +
                                                       "\",\"conversion\":\"average\"}]").c_str(),
                                                &values, &count));
    ASSERT_FALSE(error);
    bool changed = false;
    error.reset(Vm_Quenta_SetValuesConfig(&Context, values, count, &changed));
    EXPECT_TRUE(changed);
    Feed(t0 + 5000, 400, 0, 0);  // a new value's first packet: still no time
    error.reset(Vm_Quenta_LogDataToFile(&Context, kNoon + 180, upload));
    ASSERT_FALSE(error);
    EXPECT_EQ(ReadFile(DataFile(upload)),
              "#Time,Date,T,Tavg,E,P,X\n"
              "12:01:00,2026-12-17,10.0,16.7,30,1.000,\n"
              "12:02:00,2026-12-17,,,,,\n"
              "#Time,Date,Tavg\n"
              "12:03:00,2026-12-17,\n");

    // The same values again change nothing.
    error.reset(Vm_Quenta_ParseValuesConfigCsv(&Context, ("Tavg," + FieldId("temp") + ",average\n").c_str(), &values,
                                               &count));
    ASSERT_FALSE(error);
    error.reset(Vm_Quenta_SetValuesConfig(&Context, values, count, &changed));
    EXPECT_FALSE(changed);

    // Disabled: packets are ignored.
    Context.Enabled = false;
    Feed(t0 + 9000, 100, 0, 0);
    EXPECT_EQ(Context.Values[0].Divisor, 0);
}

// Record times from the bus may lie anywhere; a gap with no 64-bit form adds
// no time rather than a wrapped, negative one.
TEST_F(QuentaTest, ExtremeRecordTimesAddNoTime) {
    InitializeOk();
    Feed(INT64_MIN + 1000, 200, 50, 10);
    Feed(INT64_MAX - 1000, 300, 50, 10);
    Feed(INT64_MAX, 100, 50, 10);
    int64_t upload = kNoon - 6 * 3600;
    VmErrorPtr error(Vm_Quenta_LogDataToFile(&Context, kNoon + 60, upload));
    ASSERT_FALSE(error) << testing_helpers::Headline(error);
    EXPECT_EQ(ReadFile(DataFile(upload)),
              "#Time,Date,T,Tavg,E,P,X\n"
              "12:01:00,2026-12-17,10.0,10.0,10,1.000,\n");
}

TEST_F(QuentaTest, FtpConnectionTest) {
    InitializeOk();
    VmErrorPtr error(Vm_Quenta_TestFtpConnection(&Context));
    EXPECT_EQ(testing_helpers::Headline(error), "Could not connect to FTP server");
    StartFtp();
    error.reset(Vm_Quenta_TestFtpConnection(&Context));
    EXPECT_FALSE(error) << (error ? error->Message : "");

    sdsfree(Context.FtpDirectory);
    Context.FtpDirectory = sdsnew("/missing/");
    error.reset(Vm_Quenta_TestFtpConnection(&Context));
    EXPECT_EQ(testing_helpers::Headline(error), "FTP connection worked, but directory was not found");

    Ftp.Stop();
    StartFtp("another");
    error.reset(Vm_Quenta_TestFtpConnection(&Context));
    EXPECT_EQ(testing_helpers::Headline(error), "FTP server rejected the credentials");
}

TEST_F(QuentaTest, UploadPassSendsDataConfigAndLogAndTakesTheCommandFile) {
    StartFtp();
    InitializeOk();
    int64_t upload = kNoon;
    auto local = [](int64_t t, const char* suffix) {
        sds datecode = nullptr;
        VmErrorPtr error(Vm_Quenta_FormatDatecode(t, &datecode));
        std::string path = std::string(VM_QUENTA_DATA_DIRECTORY) + "/" + Str(datecode) + suffix;
        sdsfree(datecode);
        WriteFile(path, std::string("rows of ") + suffix + "\n");
        return path;
    };
    std::string current = local(upload, "_data.csv");              // being written: stays
    std::string earlier = local(upload - 6 * 3600, "_data.csv");   // uploaded, removed
    std::string older = local(upload - 2 * 86400, "_data.csv");    // uploaded, removed
    std::string ancient = local(upload - 4 * 86400, "_data.csv");  // late, but uploaded: the server answers
    std::string other = local(upload - 3600, "_data.txt");         // removed without upload
    WriteFile(std::string(VM_QUENTA_DATA_DIRECTORY) + "/short.csv", "x");
    WriteFile(std::string(kFtpRoot) + "/upload/GW42_cmd.csv", "# new\nT," + FieldId("temp") + ",average\n");

    bool reload = false, stateChanged = false;
    VmErrorPtr error(Vm_Quenta_PerformUpload(&Context, Uci, upload, &reload, &stateChanged));
    ASSERT_FALSE(error) << testing_helpers::Headline(error);
    EXPECT_TRUE(reload);
    EXPECT_TRUE(stateChanged);
    EXPECT_TRUE(Exists(current));
    for (const std::string& gone : {earlier, older, ancient, other}) EXPECT_FALSE(Exists(gone)) << gone;
    EXPECT_TRUE(Exists(std::string(VM_QUENTA_DATA_DIRECTORY) + "/short.csv"));

    std::vector<std::string> remote = RemoteFiles();
    std::vector<std::string> data, logs, commands;
    for (const std::string& name : remote) {
        if (name.rfind("GW42_data_", 0) == 0) data.push_back(name);
        if (name.rfind("GW42_log_", 0) == 0) logs.push_back(name);
        if (name.rfind("GW42_cmd", 0) == 0) commands.push_back(name);
    }
    ASSERT_EQ(data.size(), 3u) << ::testing::PrintToString(remote);
    ASSERT_EQ(logs.size(), 3u);
    std::string uploaded;
    for (const std::string& name : data) uploaded += ReadFile(std::string(kFtpRoot) + "/upload/" + name);
    EXPECT_EQ(uploaded, "rows of _data.csv\nrows of _data.csv\nrows of _data.csv\n");
    EXPECT_EQ(ReadFile(std::string(kFtpRoot) + "/upload/GW42_config_261217_120000.csv"),
              "T," + FieldId("temp") + ",\nTavg," + FieldId("temp") + ",average\nE," + FieldId("energy") +
                  ",integral\nP," + FieldId("pump") + ",active\nX,,\n");
    std::string log = ReadFile(std::string(kFtpRoot) + "/upload/" + logs[0]);
    EXPECT_NE(log.find("FTP URL: ftp://meter@127.0.0.1:2121/upload/\nConfig: GW42_config_261217_120000.csv\nData: " +
                       data[0] + "\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("p@ss"), std::string::npos);
    // The command file was taken and moved aside on the server.
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].size(), std::string("GW42_cmd_261217_120000.csv").size());
    EXPECT_EQ(Option("values"), "[ { \"name\": \"T\", \"packetFieldId\": \"" + FieldId("temp") +
                                    "\", \"conversion\": \"average\" } ]");
    EXPECT_EQ(Option("currentConfigFilename"), "GW42_config_261217_120000.csv");
    EXPECT_EQ(Option("currentDataDatecode"), "261217_120000");
    EXPECT_NE(Option("encFtpPassword"), "(none)");
    EXPECT_EQ(Option("ftpPassword"), "(none)");

    // A second pass: no command file, the configuration uploaded already.
    InitializeOk();
    error.reset(Vm_Quenta_PerformUpload(&Context, Uci, upload, &reload, &stateChanged));
    ASSERT_FALSE(error) << testing_helpers::Headline(error);
    EXPECT_FALSE(reload);
}

TEST_F(QuentaTest, FailedUploadsKeepTheFiles) {
    InitializeOk();
    std::string path = DataFile(kNoon - 6 * 3600);
    WriteFile(path, "row\n");
    bool reload = true;
    VmErrorPtr error(Vm_Quenta_PerformUpload(&Context, Uci, kNoon, &reload));  // server down
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->Category), "Curl");
    EXPECT_EQ(std::string(error->Message).find(kFtpPassword), std::string::npos);
    EXPECT_TRUE(Exists(path));

    StartFtp("refused");
    error.reset(Vm_Quenta_PerformUpload(&Context, Uci, kNoon, &reload));
    EXPECT_TRUE(error);
    EXPECT_TRUE(Exists(path));

    // The configuration went up, the data upload into a missing directory fails.
    Ftp.Stop();
    StartFtp();
    Context.CurrentConfigHash = sdscpy(Context.CurrentConfigHash, Context.ValuesHash);
    Context.CurrentConfigUrlPrefix = sdscpy(Context.CurrentConfigUrlPrefix, Context.FtpUrlPrefix);
    Context.FtpDirectory = sdscpy(Context.FtpDirectory, "/gone/");
    error.reset(Vm_Quenta_PerformUpload(&Context, Uci, kNoon, &reload));
    EXPECT_TRUE(Exists(path));
    EXPECT_FALSE(reload);
}

// A data file older than three days is given up only while the server
// cannot be reached; a server that answers but refuses (its directory fails)
// gets it at a later pass.
TEST_F(QuentaTest, OldDataIsGivenUpOnlyWhileTheServerCannotBeReached) {
    InitializeOk();
    // The configuration went up before: the pass goes straight to the data.
    Context.CurrentConfigHash = sdscpy(Context.CurrentConfigHash, Context.ValuesHash);
    Context.CurrentConfigUrlPrefix = sdscpy(Context.CurrentConfigUrlPrefix, Context.FtpUrlPrefix);
    const std::string old = DataFile(kNoon - 4 * 86400), recent = DataFile(kNoon - 6 * 3600);
    WriteFile(old, "old rows\n");
    WriteFile(recent, "recent rows\n");

    StartFtp();
    Context.FtpDirectory = sdscpy(Context.FtpDirectory, "/gone/");
    VmErrorPtr error(Vm_Quenta_PerformUpload(&Context, Uci, kNoon));
    EXPECT_TRUE(Exists(old));
    EXPECT_TRUE(Exists(recent));

    // The directory works again: both go up.
    Context.FtpDirectory = sdscpy(Context.FtpDirectory, "/upload/");
    error.reset(Vm_Quenta_PerformUpload(&Context, Uci, kNoon + 60));
    ASSERT_FALSE(error) << testing_helpers::Headline(error);
    EXPECT_FALSE(Exists(old));
    EXPECT_FALSE(Exists(recent));
    std::string uploaded;
    for (const std::string& name : RemoteFiles())
        if (name.rfind("GW42_data_", 0) == 0) uploaded += ReadFile(std::string(kFtpRoot) + "/upload/" + name);
    EXPECT_NE(uploaded.find("old rows"), std::string::npos);
    EXPECT_NE(uploaded.find("recent rows"), std::string::npos);

    // No server at all: the old file goes without upload, the recent one stays.
    Ftp.Stop();
    WriteFile(old, "old rows\n");
    WriteFile(recent, "recent rows\n");
    error.reset(Vm_Quenta_PerformUpload(&Context, Uci, kNoon + 120));
    EXPECT_FALSE(Exists(old));
    EXPECT_TRUE(Exists(recent));
}

// What is read into memory has a limit: a larger command file or message
// list ends the transfer, and nothing of it is used.
TEST_F(QuentaTest, OversizedDownloadsAreRefused) {
    StartFtp();
    StartRouter();
    InitializeOk();
    std::string big;
    while (big.size() <= 16 * 1024) big += "# a comment line of the command file\n";
    WriteFile(std::string(kFtpRoot) + "/upload/GW42_cmd.csv", big);
    VmQuentaValue* values = nullptr;
    int32_t count = 0;
    bool found = true;
    VmErrorPtr error(Vm_Quenta_FetchValuesConfig(&Context, &values, &count, &found));
    EXPECT_EQ(testing_helpers::Headline(error).rfind("Command file is larger than 16384 bytes", 0), 0u)
        << testing_helpers::Headline(error);
    EXPECT_FALSE(found);
    EXPECT_EQ(values, nullptr);
    // Left on the server as it was, under its name.
    EXPECT_EQ(ReadFile(std::string(kFtpRoot) + "/upload/GW42_cmd.csv"), big);

    std::string list;
    while (list.size() <= 32 * 1024) list += "Date: Thu Dec 17 08:00:00 2026\n";
    list += "Index: 9\nSender: +49111\nText: Reportconfig 30 1:00\n------------------------------\n";
    WriteFile(std::string(kRouterState) + "/list.txt", list);
    bool changed = true;
    error.reset(Vm_Quenta_CheckSms(&Context, &changed));
    EXPECT_EQ(testing_helpers::Headline(error).rfind("SMS router's answer is larger than 32768 bytes", 0), 0u)
        << testing_helpers::Headline(error);
    EXPECT_FALSE(changed);
    EXPECT_EQ(Context.Interval, 60);
    EXPECT_EQ(ReadFile(std::string(kRouterState) + "/requests.log").find("sms_delete"), std::string::npos);
}

// A full disk cuts no row: the failed one leaves the file as it was, and the
// next one starts on a line of its own.
TEST_F(QuentaTest, FullDiskCutsNoRow) {
    InitializeOk();
    Context.DataDirectory = sdscpy(Context.DataDirectory, "/mnt/tiny");
    const int64_t upload = kNoon - 6 * 3600;
    sds datecode = nullptr;
    VmErrorPtr error(Vm_Quenta_FormatDatecode(upload, &datecode));
    const std::string path = "/mnt/tiny/" + Str(datecode) + "_data.csv";
    sdsfree(datecode);
    // A file whose last block has room for the start of a row only.
    std::string rows = "#Time,Date,T,Tavg,E,P,X\n";
    while (rows.size() + 25 <= 4096 - 20) rows += "11:00:00,2026-12-17,,,,,\n";
    WriteFile(path, rows);
    Context.CurrentDataHash = sdscpy(Context.CurrentDataHash, Context.ValuesHash);
    {
        testing_helpers::FileSystemFiller full("/mnt/tiny/filler");
        error.reset(Vm_Quenta_LogDataToFile(&Context, kNoon, upload));
        EXPECT_EQ(testing_helpers::Headline(error), "Unable to write to file");
        EXPECT_EQ(ReadFile(path), rows);
    }
    error.reset(Vm_Quenta_LogDataToFile(&Context, kNoon + 60, upload));
    ASSERT_FALSE(error) << testing_helpers::Headline(error);
    EXPECT_EQ(ReadFile(path), rows + "12:01:00,2026-12-17,,,,,\n");

    // A new file whose first append failed still gets its header.
    const std::string next = DataFile(kNoon);
    Context.DataDirectory = sdscpy(Context.DataDirectory, VM_QUENTA_DATA_DIRECTORY);
    WriteFile(next, "");
    error.reset(Vm_Quenta_LogDataToFile(&Context, kNoon + 120, kNoon));
    ASSERT_FALSE(error) << testing_helpers::Headline(error);
    EXPECT_EQ(ReadFile(next), "#Time,Date,T,Tavg,E,P,X\n12:02:00,2026-12-17,,,,,\n");
}

// A power cut during an append leaves a row cut short or a block of NUL
// bytes: the next row starts on a line of its own, after the last whole row.
TEST_F(QuentaTest, RowCutByAPowerCutIsDroppedBeforeTheNextRow) {
    InitializeOk();
    const std::string header = "#Time,Date,T,Tavg,E,P,X\n";
    const std::string row = "11:00:00,2026-12-17,,,,,\n";
    std::string many = header;
    while (many.size() < 9000) many += row;
    struct Case {
        const char* Name;
        std::string Before;
        std::string Kept;
    } cases[] = {
        {"row cut short", header + row + "11:01:00,2026-1", header + row},
        {"unwritten block", header + row + std::string(600, '\0'), header + row},
        {"cut far past a block", many + std::string(5000, '\0'), many},
        {"header cut short", "#Time,Da", ""},
        {"whole rows", header + row, header + row},
    };
    const int64_t upload = kNoon - 6 * 3600;
    const std::string path = DataFile(upload);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteFile(path, c.Before);
        Context.CurrentDataHash = sdscpy(Context.CurrentDataHash, Context.ValuesHash);
        VmErrorPtr error(Vm_Quenta_LogDataToFile(&Context, kNoon, upload));
        ASSERT_FALSE(error) << testing_helpers::Headline(error);
        EXPECT_EQ(ReadFile(path), (c.Kept.empty() ? header : c.Kept) + "12:00:00,2026-12-17,,,,,\n");
    }
}

TEST_F(QuentaTest, SmsCommandsOnlyFromAllowedSenders) {
    StartRouter();
    InitializeOk();
    WriteFile(std::string(kRouterState) + "/messages.json", R"([
        {"index": 3, "sender": "+49999", "text": "configFTP:evil.example,u,stranger-secret,/x/,21"},
        {"index": 4, "sender": "+49111", "text": "Reportconfig 15 6:00 18:30"},
        {"index": 5, "sender": "+49222", "text": "hello"},
        {"index": 6, "sender": "+49222", "text": "configFTP: ftp.example , user2,pw 2,/in/,2222"},
        {"index": 7, "sender": "+49999", "text": "configFTP:evil.example,u,first-line\nsecond-line,/x/,21"}])");
    bool changed = false;
    VmErrorPtr error(Vm_Quenta_TestSmsRouterConnection(&Context));
    EXPECT_FALSE(error) << testing_helpers::Headline(error);
    // At the debug level the router's list is logged, without any password.
    Vm_Log_SetLogLevel(5);
    testing::internal::CaptureStdout();
    error.reset(Vm_Quenta_CheckSms(&Context, &changed));
    const std::string log = testing::internal::GetCapturedStdout();
    Vm_Log_SetLogLevel(0);
    ASSERT_FALSE(error) << testing_helpers::Headline(error);
    EXPECT_TRUE(changed);
    EXPECT_NE(log.find("ResponseBody = "), std::string::npos) << log;
    EXPECT_NE(log.find("Text: configFTP:..."), std::string::npos) << log;
    for (const char* secret : {"stranger-secret", "pw 2", "first-line", "second-line"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
    EXPECT_EQ(Context.Interval, 900);
    EXPECT_EQ(Context.Times[0], 360);
    EXPECT_EQ(Context.Times[1], 1110);
    EXPECT_EQ(Context.Times[2], -1);
    EXPECT_EQ(Str(Context.FtpHostname), "ftp.example");
    EXPECT_EQ(Str(Context.FtpUsername), "user2");
    EXPECT_EQ(Str(Context.FtpPassword), "pw 2");
    EXPECT_EQ(Context.FtpPort, 2222);
    EXPECT_EQ(Str(Context.FtpDirectory), "/in/");
    // The messages run were deleted, the failed one too; those of a sender
    // not listed stay on the router.
    const std::string left = ReadFile(std::string(kRouterState) + "/messages.json");
    EXPECT_NE(left.find("\"index\": 3"), std::string::npos) << left;
    EXPECT_NE(left.find("\"index\": 7"), std::string::npos) << left;
    EXPECT_EQ(left.find("\"index\": 4"), std::string::npos) << left;
    std::string requests = ReadFile(std::string(kRouterState) + "/requests.log");
    for (const char* number : {"number=4", "number=5", "number=6"})
        EXPECT_NE(requests.find(number), std::string::npos) << number;
    for (const char* number : {"number=3", "number=7"}) EXPECT_EQ(requests.find(number), std::string::npos) << number;
    EXPECT_NE(requests.find("password=r%26uter%20pw%3D1"), std::string::npos) << requests;

    // Stored: the new password encrypted only.
    error.reset(Vm_Quenta_StoreConfigToUci(&Context, Uci, &changed));
    ASSERT_FALSE(error) << testing_helpers::Headline(error);
    EXPECT_EQ(Option("interval"), "900");
    EXPECT_EQ(Option("time1"), "1110");
    EXPECT_EQ(ReadFile("/etc/config/vemra").find("pw 2"), std::string::npos);

    // A list whose last message has no separator: that one is not run.
    WriteFile(std::string(kRouterState) + "/list.txt",
              "Index: 8\nSender: +49111\nText: Reportconfig 30 1:00\nStatus: read\n");
    error.reset(Vm_Quenta_CheckSms(&Context, &changed));
    EXPECT_FALSE(error);
    EXPECT_FALSE(changed);
    EXPECT_EQ(Context.Interval, 900);
    WriteFile(std::string(kRouterState) + "/list.txt", "Sender: +49111\nText: connect\n------------------------------\n");
    error.reset(Vm_Quenta_CheckSms(&Context, &changed));
    EXPECT_EQ(testing_helpers::Headline(error), "No QUENTA SMS index found");

    Context.SmsRouterPassword = sdscpy(Context.SmsRouterPassword, "wrong");
    error.reset(Vm_Quenta_TestSmsRouterConnection(&Context));
    EXPECT_EQ(testing_helpers::Headline(error), "Invalid credentials");
    Router.Stop();
    error.reset(Vm_Quenta_TestSmsRouterConnection(&Context));
    EXPECT_EQ(testing_helpers::Headline(error), "Could not connect to SMS router");
}

TEST_F(QuentaTest, SmsCommandTexts) {
    InitializeOk();
    struct {
        const char* Text;
        const char* Error;
    } cases[] = {
        {"configFTP:h,u,p,/d/", "No enough parts found in message"},
        {"configFTP:h,u,p,/d/,0", "Invalid FTP port"},
        {"configFTP:h,u,p,/d/,65536", "Invalid FTP port"},
        {"configFTP:h,u,p,/d/,21x", "Invalid FTP port"},
        {"Reportconfig 0", "No enough parts found in message"},
        {"Reportconfig 0 6:00", "Invalid interval"},
        {"Reportconfig 1441 6:00", "Invalid interval"},
        {"Reportconfig 71582789 6:00", "Invalid interval"},           // x 60 wraps into range
        {"Reportconfig 99999999999999999999 6:00", "Invalid interval"},
        {"Reportconfig -5 6:00", "Invalid interval"},
        {"reportconfig 15 6:00", "Unexpected SMS text"},
        {"Connect", "Unexpected SMS text"},
    };
    for (const auto& c : cases) {
        bool changed = true;
        VmErrorPtr error(__HandleQuentaSms(&Context, c.Text, &changed));
        EXPECT_EQ(testing_helpers::Headline(error), c.Error) << c.Text;
        EXPECT_FALSE(changed) << c.Text;
    }
    EXPECT_EQ(Context.Interval, 60);
    EXPECT_EQ(Str(Context.FtpHostname), "127.0.0.1");

    // Times that do not read, or lie outside the day, switch that time off.
    bool changed = false;
    VmErrorPtr error(__HandleQuentaSms(&Context, "Reportconfig  1   25:00 x 6:61 7:30 0:00 23:59 12:00", &changed));
    ASSERT_FALSE(error) << testing_helpers::Headline(error);
    EXPECT_TRUE(changed);
    EXPECT_EQ(Context.Interval, 60);
    const int32_t expected[6] = {-1, -1, -1, 450, 0, 1439};
    for (int i = 0; i < 6; i++) EXPECT_EQ(Context.Times[i], expected[i]) << i;

    // The directory is kept as the settings hold it: a "/" at both ends.
    const std::pair<const char*, const char*> directories[] = {
        {"upload", "/upload/"}, {"/upload/", "/upload/"}, {"in/data", "/in/data/"}, {"//x//", "/x/"}, {"", "/"}, {"/", "/"}};
    for (const auto& [given, stored] : directories) {
        std::string text = std::string("configFTP:h,u,p,") + given + ",21";
        VmErrorPtr error(__HandleQuentaSms(&Context, text.c_str(), &changed));
        ASSERT_FALSE(error) << testing_helpers::Headline(error);
        EXPECT_EQ(Str(Context.FtpDirectory), stored) << given;
    }
}

}  // namespace
