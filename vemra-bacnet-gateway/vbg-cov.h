// COV subscriptions: a fixed table of subscriptions and subscriber
// addresses, the SubscribeCOV handler, the notification task (one
// subscription per call), the lifetime countdown and Active_COV_Subscriptions.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bacnet.h"

// Allocates (zeroed) tables for n subscriptions and m addresses.
bool vbg_cov_init(size_t n, size_t m);
void vbg_cov_free(void);
// M, or 16 before the tables exist.
size_t vbg_cov_address_count(void);
// Valid subscriptions (tests, benchmarks).
size_t vbg_cov_count(void);
// Counts the table afresh: true when the counts kept as subscriptions change
// agree with it (tests).
bool vbg_cov_counts_consistent(void);
void vbg_handler_cov_subscribe(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src,
                               BACNET_CONFIRMED_SERVICE_DATA* service_data);
// One step of the cycle: idle, mark, clear, transactions, send.
void vbg_cov_task(void);
// An object's value changed (its COV flag was set).
void vbg_cov_note_change(void);
// True while a cycle would do anything: one is under way, a notification is
// requested or in flight, or a value changed since the last cycle began while
// there are subscriptions. The task sleeps otherwise.
bool vbg_cov_busy(void);
void vbg_cov_timer_seconds(uint32_t elapsed);
// Every valid subscription as a BACnetCOVSubscription; -2 when they do not fit.
int vbg_cov_encode_subscriptions(uint8_t* apdu, int size);
