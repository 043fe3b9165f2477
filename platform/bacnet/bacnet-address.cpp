/*
 * Keeps a fixed-size table that links device instances to BACnet addresses and serves lookups in
 * both directions. Entries come from a text file or from address_add, and address_cache_timer,
 * called with elapsed seconds, removes the learned ones that are not refreshed. The two encoders
 * walk the same table in slot order, measuring each binding with a null buffer before writing it.
 * All functions share one static array without locking, so calls must not overlap across threads.
 */
#include "bacnet-address.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bacnet-codec.h"
#include "bacnet-services.h"

namespace {

// In seconds, the unit that address_cache_timer subtracts.
constexpr uint32_t LearnedLifetime = 3600;

// An all-zero Entry is a free slot, so clearing with memset or Entry{} is enough to delete.
struct Entry {
    bool valid;
    // Set by the file loader alone; such an entry is neither aged nor chosen for replacement.
    bool fixed;
    uint32_t device_id;
    unsigned max_apdu;
    // Also filled in for fixed entries, where the timer leaves it untouched.
    uint32_t seconds_left;
    BACNET_ADDRESS address;
};

Entry Cache[MAX_ADDRESS_CACHE];

// Parses "aa:bb:.." into at most MAX_MAC_LEN bytes.
bool ParseHexBytes(const char* text, uint8_t* out, uint8_t* len)
{
    uint8_t n = 0;
    const char* p = text;
    while (*p) {
        char* end = nullptr;
        unsigned long v = strtoul(p, &end, 16);
        // Rejects a group without digits, a value above 0xFF and a byte that would overrun out. On
        // this path len is left unset while out may already hold earlier bytes.
        if (end == p || v > 255 || n >= MAX_MAC_LEN) {
            return false;
        }
        out[n++] = (uint8_t)v;
        p = end;
        if (*p == ':') {
            p++;
        } else if (*p) {
            return false;
        }
    }
    *len = n;
    // Empty text yields no bytes and counts as a failure.
    return n > 0;
}

// With a null apdu it only returns the length. A local device with a 6-byte MAC takes 5 + 2 + 8 =
// 15 bytes.
int EncodeBinding(uint8_t* apdu, const Entry& e)
{
    uint8_t* p = apdu;
    int len = encode_application_object_id(p, OBJECT_DEVICE, e.device_id);
    len += encode_application_unsigned(p ? p + len : nullptr, e.address.net);
    BACNET_OCTET_STRING mac;
    // A non-zero net means the device sits behind a router, so its address on that remote network
    // is listed instead of the MAC.
    if (e.address.net) {
        octetstring_init(&mac, e.address.adr, e.address.len);
    } else {
        octetstring_init(&mac, e.address.mac, e.address.mac_len);
    }
    return len + encode_application_octet_string(p ? p + len : nullptr, &mac);
}

} // namespace

bool address_match(const BACNET_ADDRESS* a, const BACNET_ADDRESS* b)
{
    if (!a || !b || a->mac_len != b->mac_len || memcmp(a->mac, b->mac, a->mac_len) != 0 || a->net != b->net) {
        return false;
    }
    // With net 0 the adr fields carry no meaning and are not compared.
    return a->net == 0 || (a->len == b->len && memcmp(a->adr, b->adr, a->len) == 0);
}

void address_init_from_file(const char* path)
{
    // Clearing comes before the open, so an absent file leaves an empty cache rather than the old
    // one.
    memset(Cache, 0, sizeof Cache);
    FILE* f = path ? fopen(path, "r") : nullptr;
    if (!f) {
        return;
    }
    char line[256];
    while (fgets(line, sizeof line, f)) {
        char* hash = strchr(line, '#');
        if (hash) {
            *hash = 0;
        }
        unsigned long id = 0, net = 0, apdu = 0;
        char mac[64], adr[64];
        // Blank and comment-only lines give fewer than five fields and are skipped here. The width
        // 63 leaves room for the terminator in the 64-byte buffers.
        if (sscanf(line, "%lu %63s %lu %63s %lu", &id, mac, &net, adr, &apdu) != 5 || id > BACNET_MAX_INSTANCE ||
            net > 0xFFFF || apdu < 50 || apdu > MAX_APDU) {
            continue;
        }
        BACNET_ADDRESS a = {};
        a.net = (uint16_t)net;
        // adr is parsed only when net is non-zero, so its placeholder is ignored for local
        // devices.
        if (!ParseHexBytes(mac, a.mac, &a.mac_len) || (net && !ParseHexBytes(adr, a.adr, &a.len))) {
            continue;
        }
        address_add((uint32_t)id, (unsigned)apdu, &a);
        // address_add clears the fixed flag on a newly taken slot, so the mark has to follow it.
        // If the add found no room, nothing matches and nothing is marked.
        for (auto& e : Cache) {
            if (e.valid && e.device_id == id) {
                e.fixed = true;
            }
        }
    }
    fclose(f);
}

void address_init(void)
{
    address_init_from_file("address_cache");
}

// Picks a slot in three passes: the device's own, then the first free one, then the learned one
// with the least time left.
void address_add(uint32_t device_id, unsigned max_apdu, const BACNET_ADDRESS* src)
{
    if (!src || device_id > BACNET_MAX_INSTANCE) {
        return;
    }
    Entry* slot = nullptr;
    for (auto& e : Cache) {
        if (e.valid && e.device_id == device_id) {
            slot = &e;
            break;
        }
    }
    if (!slot) {
        for (auto& e : Cache) {
            if (!e.valid) {
                slot = &e;
                break;
            }
        }
    }
    if (!slot) {
        for (auto& e : Cache) {
            // Every slot is valid by now. The strict comparison keeps the first of equals: with
            // 3600, 1200 and 1200 left, the second slot is replaced.
            if (!e.fixed && (!slot || e.seconds_left < slot->seconds_left)) {
                slot = &e;
            }
        }
    }
    // Reached when all slots are fixed; the new device is dropped silently.
    if (!slot) {
        return;
    }
    // A refresh of a known device keeps its fixed flag, whereas a slot taken over from another
    // device must not inherit it.
    if (!(slot->valid && slot->device_id == device_id)) {
        slot->fixed = false;
    }
    slot->valid = true;
    slot->device_id = device_id;
    slot->max_apdu = max_apdu;
    slot->address = *src;
    slot->seconds_left = LearnedLifetime;
}

// Removes fixed entries too; an unknown device is ignored.
void address_remove_device(uint32_t device_id)
{
    for (auto& e : Cache) {
        if (e.valid && e.device_id == device_id) {
            e = Entry{};
        }
    }
}

// Either output may be null, and neither is written when the device is unknown.
bool address_get_by_device(uint32_t device_id, unsigned* max_apdu, BACNET_ADDRESS* src)
{
    for (auto& e : Cache) {
        if (e.valid && e.device_id == device_id) {
            if (max_apdu) {
                *max_apdu = e.max_apdu;
            }
            if (src) {
                *src = e.address;
            }
            return true;
        }
    }
    return false;
}

// The first matching slot wins if several devices share an address. A null src matches nothing.
bool address_get_device_id(const BACNET_ADDRESS* src, uint32_t* device_id)
{
    for (auto& e : Cache) {
        if (e.valid && address_match(&e.address, src)) {
            if (device_id) {
                *device_id = e.device_id;
            }
            return true;
        }
    }
    return false;
}

unsigned address_count(void)
{
    unsigned n = 0;
    for (auto& e : Cache) {
        n += e.valid ? 1 : 0;
    }
    return n;
}

bool address_get_by_index(unsigned index, uint32_t* device_id, unsigned* max_apdu, BACNET_ADDRESS* src)
{
    for (auto& e : Cache) {
        if (!e.valid) {
            continue;
        }
        // Counts valid slots only: with slots valid, free, valid, index 1 reaches the third.
        // Removing an entry therefore shifts the indexes after it.
        if (index-- == 0) {
            if (device_id) {
                *device_id = e.device_id;
            }
            if (max_apdu) {
                *max_apdu = e.max_apdu;
            }
            if (src) {
                *src = e.address;
            }
            return true;
        }
    }
    return false;
}

void address_cache_timer(uint16_t seconds)
{
    for (auto& e : Cache) {
        if (!e.valid || e.fixed) {
            continue;
        }
        // Testing first keeps the unsigned subtraction below from wrapping; 10 seconds left and 10
        // elapsed removes the entry.
        if (e.seconds_left <= seconds) {
            e = Entry{};
        } else {
            e.seconds_left -= seconds;
        }
    }
}

int address_list_encode(uint8_t* apdu, unsigned apdu_size)
{
    unsigned len = 0;
    for (auto& e : Cache) {
        if (!e.valid) {
            continue;
        }
        unsigned need = (unsigned)EncodeBinding(nullptr, e);
        // len never exceeds apdu_size, so the subtraction cannot wrap. Bindings before the failing
        // one are already written.
        if (need > apdu_size - len) {
            return BACNET_STATUS_ABORT;
        }
        len += (unsigned)EncodeBinding(apdu ? apdu + len : nullptr, e);
    }
    return (int)len;
}

// Positions are 1-based, and a negative Count reads backwards ending at the reference position.
int rr_address_list_encode(uint8_t* apdu, BACNET_READ_RANGE_DATA* request)
{
    bitstring_init(&request->ResultFlags);
    // Setting a flag to false still extends the bit string, so all three flags are present in the
    // result.
    bitstring_set_bit(&request->ResultFlags, RESULT_FLAG_FIRST_ITEM, false);
    bitstring_set_bit(&request->ResultFlags, RESULT_FLAG_LAST_ITEM, false);
    bitstring_set_bit(&request->ResultFlags, RESULT_FLAG_MORE_ITEMS, false);
    request->ItemCount = 0;
    int32_t total = (int32_t)address_count();
    int32_t first = 1, last = total;
    if (request->RequestType == RR_BY_POSITION) {
        int32_t ref = (int32_t)request->Range.RefIndex;
        int32_t count = request->Count;
        // A reference outside the list or a zero count gives an empty result with all flags false.
        if (ref < 1 || ref > total || count == 0) {
            return 0;
        }
        if (count > 0) {
            first = ref;
            // Clamped to the list: with 10 entries, position 8 and count 5 give 8 to 10.
            last = ref + count - 1 > total ? total : ref + count - 1;
        } else {
            last = ref;
            // Position 2 with count -3 gives 0, raised to 1, so items 1 and 2 are returned in
            // ascending order.
            first = ref + count + 1 < 1 ? 1 : ref + count + 1;
        }
    } else if (request->RequestType != RR_READ_ALL) {
        return 0;
    }
    int len = 0;
    int room = request->application_data_len;
    for (int32_t i = first; i <= last; i++) {
        Entry e = {};
        BACNET_ADDRESS a;
        if (!address_get_by_index((unsigned)(i - 1), &e.device_id, &e.max_apdu, &a)) {
            break;
        }
        e.address = a;
        int need = EncodeBinding(nullptr, e);
        if (need > room - len) {
            bitstring_set_bit(&request->ResultFlags, RESULT_FLAG_MORE_ITEMS, true);
            // Pulling last back makes the last-item flag come out false for a truncated reply.
            last = i - 1;
            break;
        }
        len += EncodeBinding(apdu + len, e);
        request->ItemCount++;
    }
    // With no item returned, the first and last flags stay false.
    if (request->ItemCount) {
        bitstring_set_bit(&request->ResultFlags, RESULT_FLAG_FIRST_ITEM, first == 1);
        bitstring_set_bit(&request->ResultFlags, RESULT_FLAG_LAST_ITEM, last == total);
    }
    return len;
}
