// Confirmed requests as a BACnet/IP client sends them: BVLL header (of the
// given function), a local NPDU that expects a reply, then the APDU. In a
// ReadProperty request the invoke id is the byte at ReadPropertyInvokeIdAt.
#pragma once

#include <vector>

#include "bacnet.h"

constexpr size_t ReadPropertyInvokeIdAt = 4 + 2 + 2;

// The message whose APDU `encode` writes at the pointer it is given (and
// whose length it returns).
template <typename Encode>
std::vector<uint8_t> ConfirmedRequest(Encode encode, uint8_t function = BVLC_ORIGINAL_UNICAST_NPDU)
{
    std::vector<uint8_t> pdu(64);
    BACNET_NPDU_DATA nd;
    npdu_encode_npdu_data(&nd, true, MESSAGE_PRIORITY_NORMAL);
    int n = 4 + npdu_encode_pdu(pdu.data() + 4, nullptr, nullptr, &nd);
    n += encode(pdu.data() + n);
    bvlc_encode_header(pdu.data(), function, (uint16_t)n);
    pdu.resize((size_t)n);
    return pdu;
}

inline std::vector<uint8_t> ReadPropertyRequest(uint8_t invoke_id, BACNET_OBJECT_TYPE type, uint32_t instance,
                                                BACNET_PROPERTY_ID property,
                                                uint8_t function = BVLC_ORIGINAL_UNICAST_NPDU)
{
    BACNET_READ_PROPERTY_DATA rp = {};
    rp.object_type = type;
    rp.object_instance = instance;
    rp.object_property = property;
    rp.array_index = BACNET_ARRAY_ALL;
    return ConfirmedRequest([&](uint8_t* apdu) { return rp_encode_apdu(apdu, invoke_id, &rp); }, function);
}

inline std::vector<uint8_t> SubscribeCovRequest(uint8_t invoke_id, const BACNET_SUBSCRIBE_COV_DATA& data)
{
    return ConfirmedRequest([&](uint8_t* apdu) { return cov_subscribe_encode_apdu(apdu, invoke_id, &data); });
}
