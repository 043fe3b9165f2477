// Address cache: device instance to BACnet address, learned from I-Am and
// preloaded from the text file "address_cache" in the working directory.
//
// File format, one device per line ("#" starts a comment):
//   <instance> <mac> <net> <adr> <max-apdu>
// with mac and adr as hexadecimal bytes separated by ":" (adr "0" when net is
// 0), for example "1234 c0:a8:01:0a:ba:c0 0 0 1476". File entries never
// expire; learned entries expire an hour after the device was last heard of.
#pragma once

#include "bacnet-types.h"

#define MAX_ADDRESS_CACHE 64

struct BACnet_Read_Range_Data;

#ifdef __cplusplus
extern "C" {
#endif

// Empties the cache and loads the file when present.
void address_init(void);
// Empties the cache and loads entries from the given file (null: none).
void address_init_from_file(const char* path);
// Adds or refreshes a device. A full cache replaces the learned entry closest to expiry.
void address_add(uint32_t device_id, unsigned max_apdu, const BACNET_ADDRESS* src);
void address_remove_device(uint32_t device_id);
bool address_get_by_device(uint32_t device_id, unsigned* max_apdu, BACNET_ADDRESS* src);
bool address_get_device_id(const BACNET_ADDRESS* src, uint32_t* device_id);
unsigned address_count(void);
// The index-th entry (0-based, in cache order).
bool address_get_by_index(unsigned index, uint32_t* device_id, unsigned* max_apdu, BACNET_ADDRESS* src);
// Ages learned entries.
void address_cache_timer(uint16_t seconds);
// Same MAC, and the same network and remote address when routed.
bool address_match(const BACNET_ADDRESS* a, const BACNET_ADDRESS* b);

// Device_Address_Binding: every entry as a BACnetAddressBinding. Returns the
// length, or BACNET_STATUS_ABORT when the list does not fit in apdu_size.
int address_list_encode(uint8_t* apdu, unsigned apdu_size);
// ReadRange by position over the same list (fills the result flags and item count).
int rr_address_list_encode(uint8_t* apdu, struct BACnet_Read_Range_Data* request);

#ifdef __cplusplus
}
#endif
