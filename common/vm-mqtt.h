// MQTT context: one client connection to the local broker, driven by uloop.
//
// The context connects once at initialisation (127.0.0.1:1883, keep-alive
// 30 s, clean session, library-made client id), optionally with a will, and
// then lives on the process's event loop: a descriptor watch on the socket
// (read, plus write while the library has output queued) and a 500 ms timer
// for the library's periodic work. Any library failure in event handling, and
// a publish that fails for a lost connection, reconnects and subscribes every
// pattern again, newest first; while the broker is unreachable the timer
// retries every 500 ms. A publish the library refuses for its arguments (a
// topic with a wildcard, bad UTF-8) is an error at once and leaves the
// connection, and the messages the broker holds for it, alone.
//
// Received messages go to every subscription whose pattern matches the
// topic, newest subscription first, until a callback returns an error; that
// error is printed and freed.
//
// Callbacks run inside the socket handler, so they may publish and subscribe
// on the same context. A reconnect that a publish asks for from inside a
// callback is deferred until the library's read has returned (it is done by
// the socket handler, or else by the next timer tick): the library must not
// be reconnected under its own read loop.
//
// The context is caller-owned and must stay at a fixed address from
// initialisation to finalisation; uloop_init must have been called first.
#pragma once

#include <libubox/uloop.h>
#include <mosquitto.h>
#include <stdint.h>

#include "sds.h"
#include "vm-error.h"

struct VmMqttContext;

typedef VmError* (*VmMqttCallback)(VmMqttContext* context, const struct mosquitto_message* message, void* userData);

struct VmMqttSubscription {
    VmMqttSubscription* Next;  // the next older subscription
    sds Pattern;               // topic filter with "+" and "#"
    int Qos;
    VmMqttCallback Callback;
    void* UserData;
};

struct VmMqttContext {
    struct mosquitto* Mosquitto;
    int Socket;  // -1 while disconnected
    struct uloop_fd SocketWatch;
    struct uloop_timeout Timer;
    VmMqttSubscription* Subscriptions;  // newest first
    sds WillTopic;
    sds WillPayload;
    int WillQos;
    bool WillRetain;

    // Internal state.
    bool IsLibraryInitialized;
    int DispatchDepth;       // > 0 while the library is inside its read
    bool IsReconnectPending;  // a reconnect deferred out of the read
};

// Connects. On failure Socket is -1 and the error is returned ("Unable to
// initialize mosquitto", "Unable to create new mosquitto instance" (Posix),
// "Unable to allocate MQTT will topic", "Unable to allocate MQTT will
// payload", "Unable to set will", "Unable to connect to MQTT broker";
// library failures as "<text> (<code>)", category Mosquitto). The caller
// finalises the context in every case. willPayload may be null when its
// length is 0.
[[nodiscard]] VmError* Vm_Mqtt_InitializeContextWithWill(VmMqttContext* context, const char* willTopic,
                                                         const void* willPayload, int willPayloadLength, int willQos,
                                                         bool willRetain);
[[nodiscard]] VmError* Vm_Mqtt_InitializeContext(VmMqttContext* context);
// Disconnects cleanly (the broker then keeps the will to itself), stops the
// watch and the timer and frees everything. Safe after a failed initialisation.
void Vm_Mqtt_FinalizeContext(VmMqttContext* context);

// Subscribes at the broker at once, then adds the subscription at the front
// ("Unable to subscribe to pattern", "Unable to allocate subscription",
// "Unable to allocate subscription pattern").
[[nodiscard]] VmError* Vm_Mqtt_Subscribe(VmMqttContext* context, const char* pattern, int qos, VmMqttCallback callback,
                                         void* userData);

// Publishes; a lost connection reconnects and tries again, three tries in
// all, then "Unable to publish message (<code>)" (Mosquitto). Any other
// refusal gives that error after the first try. outMessageId may be null.
[[nodiscard]] VmError* Vm_Mqtt_Publish(VmMqttContext* context, const char* topic, const void* payload, int length,
                                       int qos, bool retain, int* outMessageId);
