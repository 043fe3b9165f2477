// Cache clients and the cache server in one process, for tests and
// benchmarks: both on their hook transports, joined by a small in-process
// broker (exact topics, retained messages, a queue delivered by `Pump`), over
// simulated devices (kelo-test-devices.h), with the clock in the caller's
// hands. One `Net` at a time.
#pragma once

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "kelo-test-devices.h"
#include "vm-kelo-cache-client.h"
#include "vm-kelo-cache-daemon.h"

// The first line of the message; without a line break, find gives npos and substr keeps the whole
// text. The error must not be null.
inline std::string KeloCacheNetHeadline(const VmErrorPtr& error) {
    std::string message(error->Message);
    return message.substr(0, message.find('\n'));
}


struct Message {
    std::string Topic;
    std::vector<uint8_t> Payload;
};

struct Subscriber {
    std::string Topic;
    VmMqttCallback Callback;
    void* UserData;
    // The context that subscribed; Drop finds a context's subscriptions by this pointer.
    const void* Owner;
};

struct Net;
// The hooks are plain functions without captures, so they reach the current Net through this
// pointer.
inline Net* g_net = nullptr;

// Devices and Values run in parallel: Values[i] holds the entries of Devices[i]. The hooks and
// subscriptions keep the address of a started Client, so it must stay where it is, and be
// destroyed before its Net, since its Finalize hook goes through g_net.
struct Client {
    VmKeloCacheClient C{};
    std::vector<VmKeloCacheDeviceEntry> Devices;
    std::vector<std::vector<VmKeloCacheValueEntry>> Values;
    std::vector<std::string> Will;  // topic, payload
    std::vector<int64_t> TransferStatus;
    std::vector<int64_t> TransferValues;
    int ValueHooks = 0;
    bool FailPublish = false;
    // Stores raw pointers into the inner vectors, so a vector that grows afterwards needs another
    // Wire. Values needs at least as many elements as Devices.
    void Wire() {
        for (size_t i = 0; i < Devices.size(); ++i) {
            Devices[i].ValueEntries = Values[i].data();
            Devices[i].ValueEntryCount = (uint32_t)Values[i].size();
        }
    }
    VmKeloCacheValueEntry& V(size_t d, size_t v) { return Values[d][v]; }
    ~Client() {
        // C starts zeroed, so a null ClientId means there is no context to finalize.
        if (C.ClientId == nullptr) return;
        VmError* e = nullptr;
        Vm_KeloCacheClient_FinalizeContext(&C, &e);
        Vm_Error_FreeError(&e);
    }
};

// The broker, the line and the clock.
struct Net {
    std::deque<Message> Queue;
    std::vector<Subscriber> Subs;
    std::map<std::string, std::vector<uint8_t>> Retained;
    KeloTestDevices Line;
    VmKeloCacheDaemonContext Daemon{};
    bool DaemonUp = false;
    // In milliseconds; Tick moves it forward.
    uint32_t Now = 5000;
    std::vector<Message> Log;  // every published message

    Net() { g_net = this; }
    ~Net() {
        if (DaemonUp) StopDaemon();
        g_net = nullptr;
    }

    // Only queues the message, so a callback that publishes during Pump does not re-enter
    // delivery.
    void Publish(const std::string& topic, const void* payload, int length, bool retain) {
        Message m{topic, std::vector<uint8_t>((const uint8_t*)payload, (const uint8_t*)payload + length)};
        if (retain) Retained[topic] = m.Payload;
        Log.push_back(m);
        Queue.push_back(std::move(m));
    }
    void Subscribe(const std::string& topic, VmMqttCallback cb, void* userData, const void* owner) {
        Subs.push_back({topic, cb, userData, owner});
        auto it = Retained.find(topic);
        // The retained message takes its turn in the queue and goes to whoever is subscribed to
        // the topic by then. It is not entered in Log a second time.
        if (it != Retained.end()) Queue.push_back({topic, it->second});
    }
    void Drop(const void* owner) {
        // Runs backwards so that an erase shifts only elements already visited.
        for (size_t i = Subs.size(); i-- > 0;)
            if (Subs[i].Owner == owner) Subs.erase(Subs.begin() + (long)i);
    }
    // Delivers everything queued; the line's bytes go through the devices.
    void Pump() {
        // The guard ends the loop after 100000 steps if the two sides keep answering each other.
        for (int guard = 0; guard < 100000 && (!Queue.empty() || !Line.Out.empty()); ++guard) {
            // Line output waits until the queue is empty, so the bytes gathered by then leave as
            // one message.
            if (Queue.empty()) {
                std::vector<uint8_t> out = Line.TakeOut();
                Publish("kelo/1/rx/raw", out.data(), (int)out.size(), false);
                continue;
            }
            Message m = Queue.front();
            Queue.pop_front();
            if (m.Topic == "kelo/1/tx/raw") Line.Receive(m.Payload.data(), m.Payload.size(), Now);
            // Callbacks may subscribe or drop, which changes Subs, so the loop walks a copy; a
            // subscription made during delivery gets later messages only.
            std::vector<Subscriber> subs = Subs;
            for (const auto& s : subs) {
                if (s.Topic != m.Topic) continue;
                // Points into m, so topic and payload last only for the callback. The other fields
                // stay zero, the retain flag included.
                mosquitto_message msg{};
                msg.topic = (char*)m.Topic.c_str();
                msg.payload = m.Payload.data();
                msg.payloadlen = (int)m.Payload.size();
                // An error is recorded and freed, and the remaining subscribers still get the
                // message.
                VmErrorPtr e(s.Callback(nullptr, &msg, s.UserData));
                if (e) Errors.push_back(KeloCacheNetHeadline(e));
            }
        }
    }
    // First lines of the errors from callbacks and timers, in order. They do not fail a test by
    // themselves, so a test has to look here.
    std::vector<std::string> Errors;

    static VmError* DaemonNow(VmKeloCacheDaemonContext*, uint32_t* now, void*) {
        *now = g_net->Now;
        return nullptr;
    }
    void StartDaemon() {
        VmKeloCacheDaemonHooks hooks{};
        hooks.GetNow = DaemonNow;
        // The daemon's will is discarded; only clients have theirs kept, for Kill.
        hooks.ConnectWithWill = [](VmKeloCacheDaemonContext*, const char*, const void*, int, int, bool) -> VmError* {
            return nullptr;
        };
        hooks.Finalize = [](VmKeloCacheDaemonContext* c, VmError**) { g_net->Drop(c); };
        hooks.Publish = [](VmKeloCacheDaemonContext*, const char* t, const void* p, int n, int, bool r,
                           int*) -> VmError* {
            // Refuses topics that cannot be published to, such as those with wildcards, as the
            // exact-match broker would otherwise take them.
            if (mosquitto_pub_topic_check(t) != MOSQ_ERR_SUCCESS) return VM_ERROR_APP("Unable to publish message");
            g_net->Publish(t, p, n, r);
            return nullptr;
        };
        hooks.Subscribe = [](VmKeloCacheDaemonContext* c, const char* t, int, VmMqttCallback cb,
                             void* u) -> VmError* {
            g_net->Subscribe(t, cb, u, c);
            return nullptr;
        };
        ASSERT_EQ(VmErrorPtr(Vm_KeloCacheDaemon_InitializeContext(&Daemon, 1, &hooks)), nullptr);
        // Set only after the assertion above, which returns on failure, so that ~Net does not
        // finalize a context that failed to start.
        DaemonUp = true;
        Pump();
    }
    void StopDaemon() {
        VmError* e = nullptr;
        Vm_KeloCacheDaemon_FinalizeContext(&Daemon, &e);
        EXPECT_EQ(e, nullptr);
        Vm_Error_FreeError(&e);
        DaemonUp = false;
    }

    void Start(Client& c, const char* id) {
        VmKeloCacheClientHooks hooks{};
        hooks.UserData = &c;
        hooks.ConnectWithWill = [](VmKeloCacheClient* k, const char* t, const void* p, int n, int, bool) -> VmError* {
            Client* self = (Client*)k->Hooks.UserData;
            // Kept as topic and payload, in the order Kill reads them.
            self->Will = {t, std::string((const char*)p, (size_t)n)};
            return nullptr;
        };
        hooks.Finalize = [](VmKeloCacheClient* k, VmError**) { g_net->Drop(k); };
        hooks.Publish = [](VmKeloCacheClient* k, const char* t, const void* p, int n, int, bool r, int*) -> VmError* {
            // Looked up at each publish, so a test can switch the failure on and off while the
            // client runs.
            if (((Client*)k->Hooks.UserData)->FailPublish) return VM_ERROR_APP("broker gone");
            g_net->Publish(t, p, n, r);
            return nullptr;
        };
        hooks.Subscribe = [](VmKeloCacheClient* k, const char* t, int, VmMqttCallback cb, void* u) -> VmError* {
            g_net->Subscribe(t, cb, u, k);
            return nullptr;
        };
        hooks.OnValueEntryUpdated = [](VmKeloCacheClient*, VmKeloCacheDeviceEntry*, VmKeloCacheValueEntry*, uint32_t,
                                       void* u) -> VmError* {
            ((Client*)u)->ValueHooks++;
            return nullptr;
        };
        std::string notify = std::string(id) + "/notify";
        ASSERT_EQ(VmErrorPtr(Vm_KeloCacheClient_InitializeContext(&c.C, Now, nullptr, id, notify.c_str(), 1, &hooks)),
                  nullptr);
        // The value pointers must be in place before the device entries are handed over below.
        c.Wire();
        if (!c.Devices.empty()) {
            ASSERT_EQ(VmErrorPtr(Vm_KeloCacheClient_SetDeviceEntries(&c.C, c.Devices.data(),
                                                                     (uint32_t)c.Devices.size())),
                      nullptr);
        }
        Pump();
    }
    void Stop(Client& c) {
        VmError* e = nullptr;
        Vm_KeloCacheClient_FinalizeContext(&c.C, &e);
        Vm_Error_FreeError(&e);
    }
    // The broker publishes a dead client's will.
    void Kill(Client& c) {
        // Dropped first, so the dead client gets neither its own will nor anything still queued.
        // Its context is not finalized here.
        Drop(&c.C);
        Publish(c.Will[0], c.Will[1].data(), (int)c.Will[1].size(), false);
        Pump();
    }

    // Time moves first, then the daemon's timer runs, then those of the listed clients in order;
    // what they publish is delivered only after all of them. The wakeup times are ignored, and a
    // client left out of the list gets no timer call.
    void Tick(uint32_t ms, std::vector<Client*> clients) {
        Now += ms;
        uint32_t wakeup = 0;
        if (DaemonUp) {
            VmErrorPtr e(Vm_KeloCacheDaemon_HandleTimer(&Daemon, &wakeup));
            if (e) Errors.push_back(KeloCacheNetHeadline(e));
        }
        for (Client* c : clients) {
            VmErrorPtr e(Vm_KeloCacheClient_HandleTimer(&c->C, Now, &wakeup));
            if (e) Errors.push_back(KeloCacheNetHeadline(e));
        }
        Pump();
    }
    void Wait(uint32_t ms, std::vector<Client*> clients) {
        // Rounds up to whole steps of 100 ms: a wait of 250 makes three ticks and moves the clock
        // by 300.
        for (uint32_t t = 0; t < ms; t += 100) Tick(100, clients);
    }
    void Offer(uint16_t from) {
        Line.Offer(from);
        Pump();
    }
    // Counts over everything in Line.Sent, so compare the results before and after a step to see
    // what it added.
    size_t Reads(uint16_t device, int16_t id, int8_t sub) const {
        size_t n = 0;
        for (const auto& d : Line.Sent)
            n += d.Destination == device && d.Command == (uint16_t)(0x0300 | (uint8_t)sub) && d.ValueId == id;
        return n;
    }
};

