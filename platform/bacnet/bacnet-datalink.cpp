#include "bacnet-datalink.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "bacnet-address.h"
#include "bacnet-apdu.h"

namespace {

uint16_t Port = 0xBAC0; // host order
int UnicastSocket = -1;
int BroadcastSocket = -1;
in_addr MyAddress;
in_addr BroadcastAddress;
char MyInterfaceName[IF_NAMESIZE];
unsigned MyInterface; // index
char LastError[160];

// Foreign-device registration.
in_addr BbmdAddress;
uint16_t BbmdPort; // network order
uint16_t BbmdTtl;
uint32_t BbmdSecondsLeft;
int BbmdLastResult = -1;

void SetError(const char* format, const char* detail)
{
    snprintf(LastError, sizeof LastError, format, detail);
}

void ToMac(const sockaddr_in& sin, BACNET_ADDRESS* a)
{
    memset(a, 0, sizeof *a);
    a->mac_len = 6;
    memcpy(a->mac, &sin.sin_addr.s_addr, 4);
    memcpy(a->mac + 4, &sin.sin_port, 2);
}

void FromMac(const uint8_t* mac, sockaddr_in* sin)
{
    memset(sin, 0, sizeof *sin);
    sin->sin_family = AF_INET;
    memcpy(&sin->sin_addr.s_addr, mac, 4);
    memcpy(&sin->sin_port, mac + 4, 2);
}

int SendTo(const sockaddr_in& to, const uint8_t* data, size_t len)
{
    if (UnicastSocket < 0) {
        return -1;
    }
    ssize_t n = sendto(UnicastSocket, data, len, 0, (const sockaddr*)&to, sizeof to);
    return n < 0 ? -1 : (int)n;
}

bool IsOwnAddress(const sockaddr_in& sin)
{
    return sin.sin_addr.s_addr == MyAddress.s_addr && ntohs(sin.sin_port) == Port;
}

bool FindInterface(const char* ifname, in_addr* address, in_addr* broadcast, char (&name)[IF_NAMESIZE])
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return false;
    }
    bool found = false;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) {
            continue;
        }
        if (ifname ? strcmp(i->ifa_name, ifname) != 0 : (i->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        *address = ((sockaddr_in*)i->ifa_addr)->sin_addr;
        if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr) {
            *broadcast = ((sockaddr_in*)i->ifa_broadaddr)->sin_addr;
        } else {
            in_addr_t mask = i->ifa_netmask ? ((sockaddr_in*)i->ifa_netmask)->sin_addr.s_addr : 0xFFFFFFFFu;
            broadcast->s_addr = address->s_addr | ~mask;
        }
        snprintf(name, sizeof name, "%s", i->ifa_name);
        found = true;
    }
    freeifaddrs(list);
    return found;
}

int OpenSocket(in_addr address, bool reuse)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    int on = 1;
    if ((reuse && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr = address;
    sin.sin_port = htons(Port);
    if (bind(fd, (sockaddr*)&sin, sizeof sin) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Whether a datagram read from the broadcast socket with its IP_PKTINFO was a
// broadcast on the device's own network. The interface is known by its name:
// one made again (a network reload re-creates a bridge) has a new index.
bool BroadcastOnOwnNetwork(msghdr* message)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(message); c; c = CMSG_NXTHDR(message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof info);
            if (info.ipi_ifindex <= 0 || (info.ipi_addr.s_addr != htonl(INADDR_BROADCAST) &&
                                          info.ipi_addr.s_addr != BroadcastAddress.s_addr)) {
                return false;
            }
            if ((unsigned)info.ipi_ifindex != MyInterface) {
                MyInterface = if_nametoindex(MyInterfaceName);
            }
            return (unsigned)info.ipi_ifindex == MyInterface;
        }
    }
    return false;
}

// The receive side of BVLC for one datagram, read from the unicast socket
// (broadcast null) or from the broadcast socket (broadcast its message, with
// the IP_PKTINFO that tells a broadcast on the device's network from what is
// sent to the host's other addresses or networks): answers what a non-BBMD
// must refuse, notes a BBMD's result, drops the device's own datagrams, and
// for a datagram that carries an NPDU for the device sets src and returns
// the NPDU's offset in mtu; otherwise 0. An Original-Unicast-NPDU is taken only
// when addressed to the device. A Forwarded-NPDU names the address that its
// answer goes to: it is taken only as a BBMD distributes it to a device that
// is no BBMD, as a broadcast on the device's network, or by unicast from the
// BBMD the device is registered with as a foreign device; from anyone else it
// would point the answer at a third host. Both broadcast functions carry
// broadcasts only, and a confirmed request in a broadcast is quietly dropped
// (ASHRAE 135 clause 5.4.5.1): any peer of the network can broadcast a
// Forwarded-NPDU, and every device that answered a request in it would send
// its answer, many times the request's size, to the address it names.
int HandleBvlc(const sockaddr_in& from, msghdr* broadcast, BACNET_ADDRESS* src, uint8_t* mtu, uint16_t mtu_len)
{
    BVLC_MESSAGE m;
    if (IsOwnAddress(from) || bvlc_decode(mtu, mtu_len, &m) < 0) {
        return 0;
    }
    if (uint16_t nak = bvlc_nak_code(m.function)) {
        uint8_t result[6];
        SendTo(from, result, (size_t)bvlc_encode_result(result, nak));
        return 0;
    }
    bool from_bbmd = BbmdAddress.s_addr && from.sin_addr.s_addr == BbmdAddress.s_addr && from.sin_port == BbmdPort;
    if (m.function == BVLC_RESULT) {
        if (from_bbmd) {
            BbmdLastResult = m.result_code;
        }
        return 0;
    }
    if (m.npdu_offset == 0 || (m.function == BVLC_ORIGINAL_UNICAST_NPDU && broadcast)) {
        return 0;
    }
    if ((m.function == BVLC_ORIGINAL_BROADCAST_NPDU || m.function == BVLC_FORWARDED_NPDU) &&
        npdu_confirmed_service(mtu + m.npdu_offset, (uint16_t)(mtu_len - m.npdu_offset))) {
        return 0;
    }
    sockaddr_in source = from;
    if (m.function == BVLC_FORWARDED_NPDU) {
        // Only here does it matter how a datagram reached the broadcast
        // socket: the ordinary broadcasts of the other networks cost no
        // look-up of the interface.
        if (broadcast ? !BroadcastOnOwnNetwork(broadcast) : !from_bbmd) {
            return 0;
        }
        FromMac(m.origin, &source);
        if (IsOwnAddress(source)) {
            return 0;
        }
    }
    ToMac(source, src);
    return m.npdu_offset;
}

long EnvNumber(const char* name, long low, long high, long fallback)
{
    const char* text = getenv(name);
    if (!text || !*text) {
        return fallback;
    }
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 0);
    if (errno || *end || v < low || v > high) {
        return fallback;
    }
    return v;
}

} // namespace

// ---- BVLC codec

int bvlc_encode_header(uint8_t* pdu, uint8_t function, uint16_t length)
{
    pdu[0] = BVLL_TYPE_BACNET_IP;
    pdu[1] = function;
    pdu[2] = (uint8_t)(length >> 8);
    pdu[3] = (uint8_t)length;
    return BVLC_HEADER_LEN;
}

int bvlc_encode_result(uint8_t* pdu, uint16_t result_code)
{
    bvlc_encode_header(pdu, BVLC_RESULT, 6);
    pdu[4] = (uint8_t)(result_code >> 8);
    pdu[5] = (uint8_t)result_code;
    return 6;
}

int bvlc_encode_register_foreign_device(uint8_t* pdu, uint16_t ttl_seconds)
{
    bvlc_encode_header(pdu, BVLC_REGISTER_FOREIGN_DEVICE, 6);
    pdu[4] = (uint8_t)(ttl_seconds >> 8);
    pdu[5] = (uint8_t)ttl_seconds;
    return 6;
}

int bvlc_decode(const uint8_t* pdu, uint32_t pdu_len, BVLC_MESSAGE* message)
{
    if (!pdu || pdu_len < BVLC_HEADER_LEN || pdu[0] != BVLL_TYPE_BACNET_IP) {
        return -1;
    }
    BVLC_MESSAGE m = {};
    m.function = pdu[1];
    m.length = (uint16_t)((pdu[2] << 8) | pdu[3]);
    if (m.length != pdu_len) {
        return -1;
    }
    switch (m.function) {
    case BVLC_RESULT:
        if (m.length != 6) {
            return -1;
        }
        m.result_code = (uint16_t)((pdu[4] << 8) | pdu[5]);
        break;
    case BVLC_FORWARDED_NPDU:
        if (m.length <= 10) {
            return -1;
        }
        memcpy(m.origin, pdu + 4, 6);
        m.npdu_offset = 10;
        break;
    case BVLC_ORIGINAL_UNICAST_NPDU:
    case BVLC_ORIGINAL_BROADCAST_NPDU:
    case BVLC_DISTRIBUTE_BROADCAST_TO_NETWORK:
        if (m.length <= BVLC_HEADER_LEN) {
            return -1;
        }
        m.npdu_offset = BVLC_HEADER_LEN;
        break;
    default:
        if (m.function > BVLC_SECURE_BVLL) {
            return -1;
        }
        break;
    }
    *message = m;
    return 0;
}

uint16_t bvlc_nak_code(uint8_t function)
{
    switch (function) {
    case BVLC_WRITE_BROADCAST_DISTRIBUTION_TABLE:
        return BVLC_RESULT_WRITE_BROADCAST_DISTRIBUTION_TABLE_NAK;
    case BVLC_READ_BROADCAST_DIST_TABLE:
        return BVLC_RESULT_READ_BROADCAST_DISTRIBUTION_TABLE_NAK;
    case BVLC_REGISTER_FOREIGN_DEVICE:
        return BVLC_RESULT_REGISTER_FOREIGN_DEVICE_NAK;
    case BVLC_READ_FOREIGN_DEVICE_TABLE:
        return BVLC_RESULT_READ_FOREIGN_DEVICE_TABLE_NAK;
    case BVLC_DELETE_FOREIGN_DEVICE_TABLE_ENTRY:
        return BVLC_RESULT_DELETE_FOREIGN_DEVICE_TABLE_ENTRY_NAK;
    case BVLC_DISTRIBUTE_BROADCAST_TO_NETWORK:
        return BVLC_RESULT_DISTRIBUTE_BROADCAST_TO_NETWORK_NAK;
    default:
        return 0;
    }
}

// ---- BACnet/IP

void bip_set_port(uint16_t port)
{
    Port = port;
}

uint16_t bip_get_port(void)
{
    return Port;
}

bool bip_init(const char* ifname)
{
    bip_cleanup();
    LastError[0] = 0;
    if (!FindInterface(ifname, &MyAddress, &BroadcastAddress, MyInterfaceName)) {
        SetError("no IPv4 interface %s", ifname ? ifname : "(default)");
        return false;
    }
    // Both sockets share the port, so they allow reuse; a probe without that
    // option first tells whether anyone else holds the port.
    in_addr any = {};
    int probe = OpenSocket(any, false);
    if (probe < 0) {
        SetError("UDP port unavailable: %s", strerror(errno));
        return false;
    }
    close(probe);
    MyInterface = if_nametoindex(MyInterfaceName);
    UnicastSocket = OpenSocket(MyAddress, true);
    if (UnicastSocket >= 0) {
        BroadcastSocket = OpenSocket(any, true);
    }
    // The broadcast socket also receives what is sent to the host's other
    // addresses; each datagram's destination tells a broadcast apart.
    int on = 1;
    if (UnicastSocket < 0 || BroadcastSocket < 0 ||
        setsockopt(BroadcastSocket, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
        SetError("UDP socket: %s", strerror(errno));
        bip_cleanup();
        return false;
    }
    return true;
}

void bip_cleanup(void)
{
    if (UnicastSocket >= 0) {
        close(UnicastSocket);
    }
    if (BroadcastSocket >= 0) {
        close(BroadcastSocket);
    }
    UnicastSocket = BroadcastSocket = -1;
    BbmdAddress.s_addr = 0;
    BbmdTtl = 0;
    BbmdLastResult = -1;
}

int bip_socket(void)
{
    return UnicastSocket;
}

int bip_get_broadcast_socket(void)
{
    return BroadcastSocket;
}

void bip_get_my_address(BACNET_ADDRESS* my_address)
{
    sockaddr_in sin = {};
    sin.sin_addr = MyAddress;
    sin.sin_port = htons(Port);
    ToMac(sin, my_address);
}

void bip_get_broadcast_address(BACNET_ADDRESS* dest)
{
    memset(dest, 0, sizeof *dest);
    dest->net = BACNET_BROADCAST_NETWORK;
}

int bip_send_pdu(BACNET_ADDRESS* dest, BACNET_NPDU_DATA*, uint8_t* pdu, unsigned pdu_len)
{
    uint8_t mpdu[BVLC_HEADER_LEN + MAX_PDU];
    if (!pdu || pdu_len == 0 || pdu_len > MAX_PDU) {
        return -1;
    }
    sockaddr_in to = {};
    uint8_t function;
    if (dest && dest->mac_len == 6) {
        FromMac(dest->mac, &to);
        function = BVLC_ORIGINAL_UNICAST_NPDU;
    } else if (BbmdAddress.s_addr) {
        to.sin_family = AF_INET;
        to.sin_addr = BbmdAddress;
        to.sin_port = BbmdPort;
        function = BVLC_DISTRIBUTE_BROADCAST_TO_NETWORK;
    } else {
        to.sin_family = AF_INET;
        to.sin_addr = BroadcastAddress;
        to.sin_port = htons(Port);
        function = BVLC_ORIGINAL_BROADCAST_NPDU;
    }
    uint16_t mpdu_len = (uint16_t)(BVLC_HEADER_LEN + pdu_len);
    bvlc_encode_header(mpdu, function, mpdu_len);
    memcpy(mpdu + BVLC_HEADER_LEN, pdu, pdu_len);
    int n = SendTo(to, mpdu, mpdu_len);
    return n < 0 ? -1 : n - BVLC_HEADER_LEN;
}

int bip_receive_datagram(int fd, uint8_t* mpdu, uint16_t size, BACNET_ADDRESS* src, int* npdu_offset)
{
    *npdu_offset = 0;
    sockaddr_in from = {};
    iovec data = {mpdu, size};
    union {
        cmsghdr header;
        uint8_t space[CMSG_SPACE(sizeof(in_pktinfo))];
    } control;
    msghdr message = {};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = &control;
    message.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &message, MSG_DONTWAIT);
    if (n < 0) {
        return -1;
    }
    if (n == 0 || from.sin_family != AF_INET || mpdu[0] != BVLL_TYPE_BACNET_IP) {
        return (int)n;
    }
    *npdu_offset = HandleBvlc(from, fd == UnicastSocket ? nullptr : &message, src, mpdu, (uint16_t)n);
    return (int)n;
}

uint16_t bip_receive(BACNET_ADDRESS* src, uint8_t* pdu, uint16_t max_pdu, unsigned timeout)
{
    if (UnicastSocket < 0 || BroadcastSocket < 0) {
        return 0;
    }
    fd_set read_fds;
    FD_ZERO(&read_fds);
    FD_SET(UnicastSocket, &read_fds);
    FD_SET(BroadcastSocket, &read_fds);
    timeval tv = {(time_t)(timeout / 1000), (suseconds_t)((timeout % 1000) * 1000)};
    int max_fd = UnicastSocket > BroadcastSocket ? UnicastSocket : BroadcastSocket;
    if (select(max_fd + 1, &read_fds, nullptr, nullptr, &tv) <= 0) {
        return 0;
    }
    int fd = FD_ISSET(UnicastSocket, &read_fds) ? UnicastSocket : BroadcastSocket;
    uint8_t mpdu[BIP_MAX_MPDU];
    int offset;
    int n = bip_receive_datagram(fd, mpdu, sizeof mpdu, src, &offset);
    if (offset <= 0 || n - offset > max_pdu) {
        return 0;
    }
    memcpy(pdu, mpdu + offset, (size_t)(n - offset));
    return (uint16_t)(n - offset);
}

bool bvlc_register_with_bbmd(uint32_t bbmd_address, uint16_t bbmd_port, uint16_t ttl_seconds)
{
    BbmdAddress.s_addr = bbmd_address;
    BbmdPort = bbmd_port;
    BbmdTtl = ttl_seconds;
    BbmdSecondsLeft = ttl_seconds;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr = BbmdAddress;
    to.sin_port = bbmd_port;
    uint8_t request[6];
    return SendTo(to, request, (size_t)bvlc_encode_register_foreign_device(request, ttl_seconds)) == 6;
}

int bvlc_get_last_result(void)
{
    return BbmdLastResult;
}

// ---- datalink

int datalink_send_pdu(BACNET_ADDRESS* dest, BACNET_NPDU_DATA* npdu_data, uint8_t* pdu, unsigned pdu_len)
{
    return bip_send_pdu(dest, npdu_data, pdu, pdu_len);
}

uint16_t datalink_receive(BACNET_ADDRESS* src, uint8_t* pdu, uint16_t max_pdu, unsigned timeout)
{
    return bip_receive(src, pdu, max_pdu, timeout);
}

void datalink_cleanup(void)
{
    bip_cleanup();
}

void datalink_get_my_address(BACNET_ADDRESS* my_address)
{
    bip_get_my_address(my_address);
}

void datalink_get_broadcast_address(BACNET_ADDRESS* dest)
{
    bip_get_broadcast_address(dest);
}

void datalink_maintenance_timer(uint16_t seconds)
{
    address_cache_timer(seconds);
}

const char* datalink_last_error(void)
{
    return LastError;
}

bool dlenv_init(void)
{
    long port = EnvNumber("BACNET_IP_PORT", 1, 65535, 0);
    if (port) {
        bip_set_port((uint16_t)port);
    }
    long timeout = EnvNumber("BACNET_APDU_TIMEOUT", 1, 65535, 0);
    if (timeout) {
        apdu_timeout_set((uint16_t)timeout);
    }
    long retries = EnvNumber("BACNET_APDU_RETRIES", 0, 255, -1);
    if (retries >= 0) {
        apdu_retries_set((uint8_t)retries);
    }
    const char* ifname = getenv("BACNET_IFACE");
    if (!bip_init(ifname && *ifname ? ifname : nullptr)) {
        return false;
    }
    const char* bbmd = getenv("BACNET_BBMD_ADDRESS");
    if (bbmd && *bbmd) {
        addrinfo hints = {};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* result = nullptr;
        if (getaddrinfo(bbmd, nullptr, &hints, &result) != 0 || !result) {
            SetError("BBMD address %s not found", bbmd);
            return true; // the device still works on its own network
        }
        uint32_t address = ((sockaddr_in*)result->ai_addr)->sin_addr.s_addr;
        freeaddrinfo(result);
        long bbmd_port = EnvNumber("BACNET_BBMD_PORT", 1, 65535, 0xBAC0);
        long ttl = EnvNumber("BACNET_BBMD_TIMETOLIVE", 1, 65535, 60000);
        bvlc_register_with_bbmd(address, htons((uint16_t)bbmd_port), (uint16_t)ttl);
    }
    return true;
}

void dlenv_maintenance_timer(uint16_t seconds)
{
    if (!BbmdAddress.s_addr || BbmdTtl == 0) {
        return;
    }
    if (seconds >= BbmdSecondsLeft) {
        bvlc_register_with_bbmd(BbmdAddress.s_addr, BbmdPort, BbmdTtl);
    } else {
        BbmdSecondsLeft -= seconds;
    }
}
