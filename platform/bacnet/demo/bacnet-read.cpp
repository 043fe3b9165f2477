// bacnet-read: reads one property of one object of a BACnet/IP device and
// prints its values, one per line.
//
//   bacnet-read [-p PORT] ADDRESS TYPE INSTANCE [PROPERTY [INDEX]]
//
// TYPE and PROPERTY are numbers (PROPERTY 85, Present_Value, unless given).
// Exit status 0 with the values, 1 with the error, reject or abort, 2 when
// nothing answered within 2 s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bacnet.h"

// The stack's calls into a device: this tool is none.
uint32_t Device_Object_Instance_Number(void) { return BACNET_MAX_INSTANCE; }
// These stubs give the stack something to link against; their answers are empty or a refusal, as
// there is no object to report on.
uint16_t Device_Vendor_Identifier(void) { return 0; }
const char* Device_Model_Name(void) { return ""; }
const char* Device_Serial_Number(void) { return ""; }
bool Device_Valid_Object_Name(BACNET_CHARACTER_STRING*, BACNET_OBJECT_TYPE*, uint32_t*) { return false; }
bool Device_Object_Name_Copy(BACNET_OBJECT_TYPE, uint32_t, BACNET_CHARACTER_STRING*) { return false; }
bool Device_Valid_Object_Id(BACNET_OBJECT_TYPE, uint32_t) { return false; }
void Device_Objects_Property_List(BACNET_OBJECT_TYPE, uint32_t, special_property_list_t*) {}
rr_info_function Device_Objects_RR_Info(BACNET_OBJECT_TYPE) { return nullptr; }
int Device_Read_Property(BACNET_READ_PROPERTY_DATA*) { return BACNET_STATUS_ERROR; }
bool Device_Write_Property(BACNET_WRITE_PROPERTY_DATA*) { return false; }
bool Device_Encode_Value_List(BACNET_OBJECT_TYPE, uint32_t, BACNET_PROPERTY_VALUE*) { return false; }
bool Device_COV(BACNET_OBJECT_TYPE, uint32_t) { return false; }
void Device_COV_Clear(BACNET_OBJECT_TYPE, uint32_t) {}
bool Device_Value_List_Supported(BACNET_OBJECT_TYPE) { return false; }

namespace {

// Prints one decoded value on a line of its own. Enumerated values carry a suffix, so that 3 and
// "3 (enumerated)" can be told apart; the hundredths of a time are not shown, and a tag without a
// case prints its number.
void Print(const BACNET_APPLICATION_DATA_VALUE& v)
{
    switch (v.tag) {
    case BACNET_APPLICATION_TAG_NULL: puts("null"); break;
    case BACNET_APPLICATION_TAG_BOOLEAN: puts(v.type.Boolean ? "true" : "false"); break;
    case BACNET_APPLICATION_TAG_UNSIGNED_INT: printf("%u\n", (unsigned)v.type.Unsigned_Int); break;
    case BACNET_APPLICATION_TAG_SIGNED_INT: printf("%d\n", (int)v.type.Signed_Int); break;
    case BACNET_APPLICATION_TAG_REAL: printf("%g\n", (double)v.type.Real); break;
    case BACNET_APPLICATION_TAG_DOUBLE: printf("%g\n", v.type.Double); break;
    case BACNET_APPLICATION_TAG_CHARACTER_STRING: printf("\"%s\"\n", characterstring_value(&v.type.Character_String)); break;
    case BACNET_APPLICATION_TAG_ENUMERATED: printf("%u (enumerated)\n", (unsigned)v.type.Enumerated); break;
    case BACNET_APPLICATION_TAG_DATE:
        printf("%04u-%02u-%02u\n", v.type.Date.year, v.type.Date.month, v.type.Date.day);
        break;
    case BACNET_APPLICATION_TAG_TIME:
        printf("%02u:%02u:%02u\n", v.type.Time.hour, v.type.Time.min, v.type.Time.sec);
        break;
    case BACNET_APPLICATION_TAG_OBJECT_ID:
        printf("(%s, %u)\n", bactext_object_type_name(v.type.Object_Id.type), (unsigned)v.type.Object_Id.instance);
        break;
    case BACNET_APPLICATION_TAG_BIT_STRING:
        // Bit 0 is printed first, so the leftmost digit of status flags is their first flag.
        for (uint8_t i = 0; i < bitstring_bits_used(&v.type.Bit_String); i++) {
            putchar(bitstring_bit(&v.type.Bit_String, i) ? '1' : '0');
        }
        putchar('\n');
        break;
    default: printf("(application tag %u)\n", v.tag); break;
    }
}

} // namespace

int main(int argc, char** argv)
{
    int port = 47808, option;
    while ((option = getopt(argc, argv, "p:")) != -1) {
        if (option != 'p') {
            return 2;
        }
        port = atoi(optarg);
    }
    if (argc - optind < 3) {
        fprintf(stderr, "usage: bacnet-read [-p PORT] ADDRESS TYPE INSTANCE [PROPERTY [INDEX]]\n");
        return 2;
    }
    BACNET_READ_PROPERTY_DATA rp = {};
    // Base 0 lets the numbers be given in hexadecimal as well: 0x55 is 85.
    rp.object_type = (BACNET_OBJECT_TYPE)strtoul(argv[optind + 1], nullptr, 0);
    rp.object_instance = (uint32_t)strtoul(argv[optind + 2], nullptr, 0);
    rp.object_property = argc - optind > 3 ? (uint32_t)strtoul(argv[optind + 3], nullptr, 0) : (uint32_t)PROP_PRESENT_VALUE;
    // Without INDEX the whole property is asked for; INDEX 0 asks an array for its size.
    rp.array_index = argc - optind > 4 ? (uint32_t)strtoul(argv[optind + 4], nullptr, 0) : BACNET_ARRAY_ALL;
    uint8_t pdu[MAX_PDU + 10];
    BACNET_NPDU_DATA nd;
    npdu_encode_npdu_data(&nd, true, MESSAGE_PRIORITY_NORMAL);
    // The first 4 bytes are left free for the BVLC header. It holds the length of the whole frame,
    // so it is written last, when n is known.
    int n = 4 + npdu_encode_pdu(pdu + 4, nullptr, nullptr, &nd);
    // The fixed invoke id 1 is enough, since the tool sends a single request and then exits.
    n += rp_encode_apdu(pdu + n, 1, &rp);
    bvlc_encode_header(pdu, BVLC_ORIGINAL_UNICAST_NPDU, (uint16_t)n);

    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, argv[optind], &to.sin_addr) != 1) {
        fprintf(stderr, "bacnet-read: not an IPv4 address: %s\n", argv[optind]);
        return 2;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // Limits the wait in recv; when it runs out recv returns -1, which ends in the "no answer"
    // exit below.
    timeval tv = {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The socket is not bound, so the system picks a source port here and the answer comes back to
    // that port.
    sendto(fd, pdu, (size_t)n, 0, (sockaddr*)&to, sizeof to);
    uint8_t reply[MAX_PDU + 10];
    ssize_t got = recv(fd, reply, sizeof reply, 0);
    close(fd);
    BVLC_MESSAGE m;
    BACNET_ADDRESS dest, src;
    BACNET_NPDU_DATA rd;
    int npdu_len;
    // The order of the tests matters: each decoder needs what the one before it found, and a BVLC
    // message without an NPDU has offset 0. Once all have passed, npdu_len is set.
    if (got <= 0 || bvlc_decode(reply, (uint32_t)got, &m) < 0 || !m.npdu_offset ||
        (npdu_len = bacnet_npdu_decode(reply + m.npdu_offset, (uint32_t)got - m.npdu_offset, &dest, &src, &rd)) < 0) {
        fprintf(stderr, "bacnet-read: no answer\n");
        return 2;
    }
    const uint8_t* apdu = reply + m.npdu_offset + npdu_len;
    uint32_t len = (uint32_t)got - m.npdu_offset - (uint32_t)npdu_len;
    // The high four bits of the first byte are the PDU type; the low ones are flags. An empty APDU
    // counts as type 0 and ends as refused.
    uint8_t type = len ? apdu[0] & 0xF0 : 0;
    // In 50 01 0C 91 02 91 20 the first three bytes are type, invoke id and service, then class
    // and code follow as one-byte enumerated values: index 4 gives class 2, index 6 gives code 32.
    if (type == PDU_TYPE_ERROR && len >= 7) {
        fprintf(stderr, "bacnet-read: error class %u code %u\n", apdu[4], apdu[6]);
        return 1;
    }
    if (type != PDU_TYPE_COMPLEX_ACK) {
        // Reject and Abort carry their reason in the third byte. An Error too short for the branch
        // above lands here as well.
        fprintf(stderr, "bacnet-read: refused (PDU type 0x%02X, reason %u)\n", type, len > 2 ? apdu[2] : 0);
        return 1;
    }
    // Object id [0], property [1], optional index [2], then the values between [3] and its end.
    uint32_t at = 3;
    BACNET_TAG tag;
    // Steps over whole tagged items until the opening tag 3. For 30 01 0C, 0C 00 00 00 01, 19 55,
    // 3E, 44 41 AC 00 00, 3F the position goes 3, 8, 10 and stops at 11, the first value byte.
    while (at < len) {
        int h = bacnet_tag_decode(apdu + at, len - at, &tag);
        if (h < 0) {
            return 1;
        }
        if (tag.opening && tag.number == 3) {
            at += (uint32_t)h;
            break;
        }
        at += (uint32_t)h + tag.len_value_type;
    }
    static BACNET_APPLICATION_DATA_VALUE values[256];
    // The 1 taken off is the closing tag: in the example 17 - 11 - 1 leaves the 5 bytes of the
    // real 21.5. The test of len against at keeps the unsigned subtraction from wrapping when no
    // value follows.
    int count = len > at ? bacapp_decode_application_data_list(apdu + at, len - at - 1, values, 256) : 0;
    for (int i = 0; i < count; i++) {
        Print(values[i]);
    }
    // An empty list prints nothing and still counts as success; a negative count is a decoding
    // failure.
    return count >= 0 ? 0 : 1;
}
