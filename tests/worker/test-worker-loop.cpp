// The action loop in process: the fixed order, the rescan after each
// action, the pass limit and the first error, with recording actions in
// place of the real ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker.h"

namespace {

struct Recorder {
    std::vector<std::string> Calls;
    // Per row: the flags an action sets when it runs, and whether it fails.
    std::vector<WorkerActionId> Sets[WORKER_ACTION_COUNT];
    bool Fails[WORKER_ACTION_COUNT] = {};
    // How often the action queues itself again (-1: endlessly).
    int RepeatsLeft = 0;
};
Recorder* gRecorder = nullptr;
WorkerAction gTable[WORKER_ACTION_COUNT];

// One handler for every row: finds its row by the argument pointer.
VmError* __Record(WorkerContext* context, const char* argument) {
    int id = (int)(intptr_t)argument;
    gRecorder->Calls.push_back(kWorkerActions[id].Name);
    for (WorkerActionId next : gRecorder->Sets[id]) Worker_SetPending(context, next);
    if (gRecorder->RepeatsLeft != 0) {
        Worker_SetPending(context, (WorkerActionId)id);
        if (gRecorder->RepeatsLeft > 0) gRecorder->RepeatsLeft--;
    }
    if (gRecorder->Fails[id]) return VM_ERROR_APP("failed %s", kWorkerActions[id].Name);
    return nullptr;
}

class WorkerLoop : public ::testing::Test {
protected:
    void SetUp() override {
        gRecorder = &R;
        for (int id = 0; id < WORKER_ACTION_COUNT; id++) {
            gTable[id] = kWorkerActions[id];
            gTable[id].Run = __Record;
            // The argument slot carries the row, so the handler knows it.
            Context.Arguments[id] = (sds)(intptr_t)id;
        }
    }
    void TearDown() override {
        for (sds& argument : Context.Arguments) argument = nullptr;
    }
    VmErrorPtr Run() { return VmErrorPtr(Worker_RunActionLoop(&Context, gTable)); }

    Recorder R;
    WorkerContext Context;
};

TEST_F(WorkerLoop, RunsPendingActionsInTableOrderWhateverTheOrderTheyWereSet) {
    for (WorkerActionId id : {WORKER_ACTION_REBOOT, WORKER_ACTION_SETUP_SSH, WORKER_ACTION_HEX_DUMP,
                              WORKER_ACTION_MIGRATE_DATABASE})
        Context.Pending[id] = true;
    EXPECT_EQ(Run(), nullptr);
    EXPECT_EQ(R.Calls, (std::vector<std::string>{"migrateDatabase", "setupSsh", "reboot", "hexDump"}));
    for (bool pending : Context.Pending) EXPECT_FALSE(pending);
}

TEST_F(WorkerLoop, FollowUpsRunOnceAndAnEarlierOneRunsNext) {
    // setupWan queues the network commit and reload; setupWifiAp queues the
    // network commit too, which still runs once. The hardware action queues
    // an earlier row, which runs before the later pending ones.
    R.Sets[WORKER_ACTION_SETUP_WAN] = {WORKER_ACTION_COMMIT_NETWORK, WORKER_ACTION_RESTART_NETWORK};
    R.Sets[WORKER_ACTION_SETUP_WIFI_AP] = {WORKER_ACTION_COMMIT_NETWORK, WORKER_ACTION_COMMIT_WIRELESS};
    R.Sets[WORKER_ACTION_HARDWARE_GET_VARIANT] = {WORKER_ACTION_SETUP_HOSTNAME};
    for (WorkerActionId id : {WORKER_ACTION_SETUP_WAN, WORKER_ACTION_SETUP_WIFI_AP, WORKER_ACTION_HARDWARE_GET_VARIANT,
                              WORKER_ACTION_HEX_DUMP})
        Context.Pending[id] = true;
    EXPECT_EQ(Run(), nullptr);
    EXPECT_EQ(R.Calls, (std::vector<std::string>{"setupWifiAp", "setupWan", "commitNetwork", "commitWireless",
                                                 "restartNetwork", "hardwareGetVariant", "setupHostname",
                                                 "hexDump"}));
}

TEST_F(WorkerLoop, TheFirstErrorEndsTheRun) {
    R.Fails[WORKER_ACTION_SETUP_WAN] = true;
    R.Sets[WORKER_ACTION_SETUP_WAN] = {WORKER_ACTION_COMMIT_NETWORK};
    Context.Pending[WORKER_ACTION_SETUP_WAN] = Context.Pending[WORKER_ACTION_REBOOT] = true;
    VmErrorPtr error = Run();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(std::string(error->Message).rfind("failed setupWan", 0), 0u) << error->Message;
    EXPECT_EQ(R.Calls, (std::vector<std::string>{"setupWan"}));
}

// Every scan counts, the last empty one too: 98 actions end well, a 99th
// ends the run with the limit's error, and so does an endless cycle.
TEST_F(WorkerLoop, ThePassLimitStopsACycleAfterNinetyNineActions) {
    struct Case {
        int Runs;  // how often the action runs when nothing stops it; -1 endless
        size_t Performed;
        bool Fails;
    };
    for (const Case& c : {Case{98, 98, false}, Case{99, 99, true}, Case{-1, 99, true}}) {
        R.Calls.clear();
        R.RepeatsLeft = c.Runs < 0 ? -1 : c.Runs - 1;
        Context.Pending[WORKER_ACTION_RELOAD_BACKEND] = true;
        VmErrorPtr error = Run();
        EXPECT_EQ(R.Calls.size(), c.Performed) << c.Runs;
        ASSERT_EQ(error != nullptr, c.Fails) << c.Runs;
        if (error != nullptr) {
            EXPECT_EQ(std::string(error->Message).rfind("Too many actions to perform, possibly a logic error???", 0),
                      0u);
        }
        Context.Pending[WORKER_ACTION_RELOAD_BACKEND] = false;
    }
}

TEST_F(WorkerLoop, ARowWithoutItsActionFailsTheRun) {
    gTable[WORKER_ACTION_SETUP_WIFI].Run = nullptr;
    Context.Pending[WORKER_ACTION_SETUP_WIFI] = Context.Pending[WORKER_ACTION_REBOOT] = true;
    VmErrorPtr error = Run();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(std::string(error->Message).rfind("Action not available: setupWifi", 0), 0u);
    EXPECT_TRUE(R.Calls.empty());
}

}  // namespace
