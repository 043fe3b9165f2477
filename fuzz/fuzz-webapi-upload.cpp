// Fuzz target: the uploaded Modbus register maps and BACnet configurations,
// as the web API checks them before it keeps them (the first byte chooses).
//
// What the BACnet check accepts must survive its own check again, as the
// apply does with the stored container: the same JSON text and container.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "vm-guards.h"
#include "webapi-config-check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1) {
        SdsGuard documentation;
        VmErrorPtr error(__CheckRegisterMap(data + 1, size - 1, &documentation.Text));
        if (!error && documentation.Text != nullptr && sdslen(documentation.Text) == 0) abort();
        return 0;
    }
    SdsGuard json, container;
    VmErrorPtr error(__CheckBacnetUpload(data + 1, size - 1, &json.Text, &container.Text));
    if (error) return 0;
    if (json.Text == nullptr || container.Text == nullptr || sdslen(container.Text) == 0 ||
        (uint8_t)container.Text[0] != 0x88)
        abort();
    SdsGuard json2, container2;
    VmErrorPtr again(__CheckBacnetUpload(container.Text, sdslen(container.Text), &json2.Text, &container2.Text));
    if (again || sdscmp(json.Text, json2.Text) != 0 || sdscmp(container.Text, container2.Text) != 0) abort();
    return 0;
}
