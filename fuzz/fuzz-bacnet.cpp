// Fuzz target over the BACnet decoders: the BVLC and NPDU headers, the whole
// receive path into the service handlers (with the demo device behind them),
// and the service and value decoders on their own.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bacnet.h"
#include "demo-objects.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        Demo_Init(DemoValues{});
        ready = true;
    }
    if (size > BIP_MAX_MPDU) {
        return 0;
    }
    // An exact-size copy, so that any read past the end is caught.
    std::vector<uint8_t> copy(data, data + size);
    uint8_t* p = copy.data();
    uint32_t n = (uint32_t)size;

    BVLC_MESSAGE m;
    bvlc_decode(p, n, &m);

    BACNET_ADDRESS src = {};
    src.mac_len = 6;
    src.mac[0] = 10;
    npdu_handler(&src, p, (uint16_t)n);
    // The same bytes as an APDU of each kind.
    if (n > 0) {
        apdu_handler(&src, p, (uint16_t)n, MESSAGE_PRIORITY_NORMAL);
    }

    static BACNET_APPLICATION_DATA_VALUE values[4];
    bacapp_decode_application_data_list(p, n, values, 4);
    BACNET_TIMESTAMP ts;
    bacapp_decode_timestamp(p, n, &ts);
    bacnet_enclosed_data_length(p, n);
    BACNET_READ_PROPERTY_DATA rp = {};
    rp_decode_service_request(p, n, &rp);
    static BACNET_WRITE_PROPERTY_DATA wp;
    wp_decode_service_request(p, n, &wp);
    BACNET_SUBSCRIBE_COV_DATA sub = {};
    cov_subscribe_decode_service_request(p, n, &sub);
    BACNET_PROPERTY_VALUE list[3] = {};
    list[0].next = &list[1];
    list[1].next = &list[2];
    BACNET_COV_DATA cov = {};
    cov.listOfValues = list;
    cov_notify_decode_service_request(p, n, &cov);
    uint32_t id;
    unsigned max;
    int seg;
    uint16_t vendor;
    iam_decode_service_request(p, n, &id, &max, &seg, &vendor);
    int32_t low, high;
    whois_decode_service_request(p, n, &low, &high);
    BACNET_ADDRESS dest, s2 = {};
    BACNET_NPDU_DATA nd;
    bacnet_npdu_decode(p, n, &dest, &s2, &nd);
    // Keep the demo's state from growing without bound between inputs.
    dcc_set_status_duration(COMMUNICATION_ENABLE, 0);
    return 0;
}
