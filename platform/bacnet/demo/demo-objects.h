// The demo device: a Device object and one object of each kind the gateway
// serves (Analog Input 1, Analog Value 1, Binary Input 1, Binary Value 1,
// Multi-state Value 1, DateTime Value 1), with priority arrays, COV support
// and a SubscribeCOV handler of its own. It provides the Device functions the
// stack calls, so tests, the fuzz target, the benchmark and the demo server
// all run the real handlers against it.
#pragma once

#include "bacnet.h"

struct DemoValues {
    uint32_t Instance = 260001;
    const char* Name = "demo-device";
    float AnalogInput = 21.5f;
    float AnalogValue = 50.0f;
    uint32_t BinaryInput = 0;
    uint32_t BinaryValue = 0;
    uint32_t MultistateValue = 1;
    BACNET_DATE_TIME DateTime = {{2025, 1, 1, 3}, {12, 0, 0, 0}};
};

// Resets every object to the values and registers the stock handlers as the
// gateway does (SubscribeCOV served by the demo's own handler).
void Demo_Init(const DemoValues& values);
// Sets the Analog Input's present value (as a bus update would); a change of
// at least the COV increment marks it for notification.
void Demo_Set_Analog_Input(float value);
// Sends due COV notifications; call it regularly.
void Demo_COV_Task(void);
// Counts subscription lifetimes down.
void Demo_COV_Timer_Seconds(uint32_t seconds);
// Valid subscriptions.
unsigned Demo_COV_Count(void);
void handler_demo_cov_subscribe(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src,
                                BACNET_CONFIRMED_SERVICE_DATA* service_data);
