// The stack's handlers, datalink and transactions against the demo device,
// over real UDP sockets on the loopback interface of a private namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bacnet.h"
#include "demo-objects.h"

// The datalink's look-ups of an interface by name (the test links with
// --wrap=if_nametoindex).
int InterfaceLookups = 0;
extern "C" unsigned __real_if_nametoindex(const char* name);
extern "C" unsigned __wrap_if_nametoindex(const char* name)
{
    InterfaceLookups++;
    return __real_if_nametoindex(name);
}

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(const char* text)
{
    Bytes out;
    for (const char* p = text; p[0] && p[1];) {
        if (*p == ' ') {
            p++;
            continue;
        }
        out.push_back((uint8_t)std::stoi(std::string(p, 2), nullptr, 16));
        p += 2;
    }
    return out;
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An I-Am of device `instance` in a BVLC message of `function`: an
// Original-Broadcast-NPDU, or a Forwarded-NPDU originated at 10.1.2.3:47809.
// The address cache shows whether the device took it, and from where.
Bytes IAm(uint8_t function, uint8_t instance)
{
    Bytes mpdu = Bytes{0x81, function, 0, 0} + (function == BVLC_FORWARDED_NPDU ? Hex("0A 01 02 03 BA C1") : Bytes{}) +
                 Hex("01 00 10 00 C4 02 00 00") + Bytes{instance} + Hex("22 01 E0 91 03 21 07");
    mpdu[3] = (uint8_t)mpdu.size();
    return mpdu;
}

int UdpSocket(const char* address, uint16_t port, bool reuse)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    if (reuse) {
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    timeval tv = {0, 300000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, address, &sin.sin_addr);
    if (bind(fd, (sockaddr*)&sin, sizeof sin) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

Bytes BacnetLoopReceive(int fd)
{
    uint8_t buf[1600];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? Bytes(buf, buf + n) : Bytes{};
}

class BacnetLoop : public ::testing::Test {
protected:
    int client = -1;
    sockaddr_in server = {};

    void SetUp() override
    {
        bip_set_port(47808);
        ASSERT_TRUE(bip_init("lo")) << datalink_last_error();
        Demo_Init(DemoValues{});
        address_init_from_file(nullptr);
        apdu_timeout_set(3000);
        apdu_retries_set(3);
        handler_dcc_password_set("");
        client = UdpSocket("127.0.0.1", 0, false);
        ASSERT_GE(client, 0);
        server.sin_family = AF_INET;
        server.sin_port = htons(47808);
        inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    }
    void TearDown() override
    {
        close(client);
        datalink_cleanup();
    }

    void Send(int fd, const Bytes& mpdu, const sockaddr_in& to)
    {
        ASSERT_EQ(sendto(fd, mpdu.data(), mpdu.size(), 0, (const sockaddr*)&to, sizeof to), (ssize_t)mpdu.size());
    }
    static Bytes Bvlc(uint8_t function, const Bytes& npdu)
    {
        uint16_t len = (uint16_t)(npdu.size() + 4);
        return Bytes{0x81, function, (uint8_t)(len >> 8), (uint8_t)len} + npdu;
    }
    // Lets the server take one datagram.
    void Pump()
    {
        BACNET_ADDRESS src = {};
        uint8_t pdu[MAX_PDU];
        uint16_t n = datalink_receive(&src, pdu, sizeof pdu, 300);
        if (n) {
            npdu_handler(&src, pdu, n);
        }
    }
    // Lets the server take one datagram once one has reached either socket; false when none came.
    bool PumpArrived()
    {
        pollfd sockets[] = {{bip_socket(), POLLIN, 0}, {bip_get_broadcast_socket(), POLLIN, 0}};
        if (poll(sockets, 2, 20000) <= 0) {
            return false;
        }
        Pump();
        return true;
    }
    static Bytes Receive(int fd)
    {
        return BacnetLoopReceive(fd);
    }
    // A datagram that is on its way.
    static Bytes Await(int fd)
    {
        pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, 20000) == 1 ? BacnetLoopReceive(fd) : Bytes{};
    }
    // The APDU of a BVLC datagram (the NPDU header skipped); npdu_out gets the header fields.
    static Bytes Apdu(const Bytes& mpdu, BACNET_ADDRESS* dest = nullptr)
    {
        if (mpdu.size() < 6) {
            return {};
        }
        BACNET_ADDRESS d, s = {};
        BACNET_NPDU_DATA nd;
        int hdr = bacnet_npdu_decode(mpdu.data() + 4, (uint32_t)mpdu.size() - 4, &d, &s, &nd);
        if (hdr < 0) {
            return {};
        }
        if (dest) {
            *dest = d;
        }
        return Bytes(mpdu.begin() + 4 + hdr, mpdu.end());
    }
    // Sends an NPDU to the server, lets it answer, and returns the reply's APDU.
    Bytes Exchange(const Bytes& npdu)
    {
        Send(client, Bvlc(BVLC_ORIGINAL_UNICAST_NPDU, npdu), server);
        Pump();
        return Apdu(Receive(client));
    }
    Bytes Confirmed(const Bytes& apdu)
    {
        return Exchange(Hex("01 04") + apdu);
    }
};

// Reply APDUs of well-known requests to the demo device (instance 260001 = 0x03F7A1).
TEST_F(BacnetLoop, RequestsAreAnsweredAsTheStandardSays)
{
    struct Case {
        const char* name;
        const char* request;
        const char* reply;
    } cases[] = {
        {"ReadProperty Object_Name of the device", "00 05 01 0C 0C 02 03 F7 A1 19 4D",
         "30 01 0C 0C 02 03 F7 A1 19 4D 3E 75 0C 00 64 65 6D 6F 2D 64 65 76 69 63 65 3F"},
        {"the wildcard device instance", "00 05 02 0C 0C 02 3F FF FF 19 4B",
         "30 02 0C 0C 02 03 F7 A1 19 4B 3E C4 02 03 F7 A1 3F"},
        {"Object_List index 0", "00 05 03 0C 0C 02 03 F7 A1 19 4C 29 00",
         "30 03 0C 0C 02 03 F7 A1 19 4C 29 00 3E 21 07 3F"},
        {"Object_List past its end", "00 05 04 0C 0C 02 03 F7 A1 19 4C 29 08", "50 04 0C 91 02 91 2A"},
        {"an unknown object", "00 05 05 0C 0C 00 00 00 09 19 55", "50 05 0C 91 01 91 1F"},
        {"an unknown property", "00 05 06 0C 0C 00 00 00 01 19 2A", "50 06 0C 91 02 91 20"},
        {"ReadProperty without parameters", "00 05 07 0C", "60 07 05"},
        {"ReadProperty with a bad tag", "00 05 08 0C 0C 00 00", "60 08 04"},
        {"ReadProperty with trailing data", "00 05 09 0C 0C 00 00 00 01 19 55 21 00", "60 09 07"},
        {"WriteProperty without priority takes 16", "00 05 0A 0F 0C 00 80 00 01 19 55 3E 44 42 48 00 00 3F",
         "20 0A 0F"},
        {"WriteProperty at priority 0", "00 05 0B 0F 0C 00 80 00 01 19 55 3E 44 42 48 00 00 3F 49 00", "60 0B 06"},
        {"WriteProperty at priority 17", "00 05 0C 0F 0C 00 80 00 01 19 55 3E 44 42 48 00 00 3F 49 11", "60 0C 06"},
        {"WriteProperty without closing tag", "00 05 0D 0F 0C 00 80 00 01 19 55 3E 44 42 48 00 00", "60 0D 04"},
        {"WriteProperty at priority 6", "00 05 0E 0F 0C 00 80 00 01 19 55 3E 44 42 48 00 00 3F 49 06",
         "50 0E 0F 91 02 91 28"},
        {"a segmented request", "08 05 0F 00 01 0C 0C 00 00 00 01 19 55", "71 0F 04"},
        {"ReinitializeDevice", "00 05 10 14 09 00", "60 10 09"},
        {"WritePropertyMultiple", "00 05 11 10 0C 00 80 00 01 1E 09 55 2E 44 42 48 00 00 2F 1F", "60 11 09"},
        {"SubscribeCOVProperty", "00 05 12 1C 09 01 1C 00 80 00 01 29 00 39 00 4E 09 55 4F", "60 12 09"},
        {"an unknown confirmed service", "00 05 13 3F", "60 13 09"},
        {"a DateTime Value cannot be subscribed", "00 05 14 05 09 01 1C 0B 00 00 01 29 00 39 3C",
         "50 14 05 91 01 91 2D"},
        {"its cancellation is acknowledged", "00 05 15 05 09 01 1C 0B 00 00 01", "20 15 05"},
        {"a reply just within 50 bytes", "00 00 16 0C 0C 02 03 F7 A1 19 4C 29 01",
         "30 16 0C 0C 02 03 F7 A1 19 4C 29 01 3E C4 02 03 F7 A1 3F"},
        // The largest index is no "all elements".
        {"Object_List index 0xFFFFFFFF", "00 05 17 0C 0C 02 03 F7 A1 19 4C 2C FF FF FF FF", "50 17 0C 91 02 91 2A"},
        {"index 0xFFFFFFFF of a property that is no array", "00 05 18 0C 0C 02 03 F7 A1 19 4D 2C FF FF FF FF",
         "50 18 0C 91 02 91 32"},
        {"index 0xFFFFFFFF of an unknown object", "00 05 19 0C 0C 00 00 00 09 19 55 2C FF FF FF FF",
         "50 19 0C 91 01 91 1F"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(Confirmed(Hex(c.request)), Hex(c.reply)) << c.name;
    }
    // The default priority really was 16.
    EXPECT_EQ(Confirmed(Hex("00 05 20 0C 0C 00 80 00 01 19 57 29 10")),
              Hex("30 20 0C 0C 00 80 00 01 19 57 29 10 3E 44 42 48 00 00 3F"));
}

TEST_F(BacnetLoop, ReadPropertyMultipleExpandsAllAndReportsErrorsInline)
{
    // Binary Input 1: ALL; then Present_Value and an unknown property; then ALL of a missing object.
    Bytes reply = Confirmed(Hex("00 05 01 0E 0C 00 C0 00 01 1E 09 08 1F 0C 00 C0 00 01 1E 09 55 09 2A 1F"
                                "0C 00 C0 00 09 1E 09 08 1F"));
    ASSERT_GE(reply.size(), 3u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 3), Hex("30 01 0E"));
    std::string hex;
    for (uint8_t b : reply) {
        char t[4];
        snprintf(t, sizeof t, "%02X", b);
        hex += t;
    }
    // Every listed property of the Binary Input, in list order (75 77 79 85 111 36 81 84 28 103 4 46).
    for (const char* prop : {"294B", "294D", "294F", "2955", "296F", "2924", "2951", "2954", "291C", "2967", "2904",
                             "292E"}) {
        EXPECT_NE(hex.find(prop), std::string::npos) << prop;
    }
    EXPECT_NE(hex.find("292A5E91029120" "5F"), std::string::npos);   // property 42: unknown-property
    EXPECT_NE(hex.find("0C00C000091E29085E9101911F5F1F"), std::string::npos); // missing object
    // Object_List[0xFFFFFFFF]: an error inline, the index echoed.
    EXPECT_EQ(Confirmed(Hex("00 05 05 0E 0C 02 03 F7 A1 1E 09 4C 1C FF FF FF FF 1F")),
              Hex("30 05 0E 0C 02 03 F7 A1 1E 29 4C 3C FF FF FF FF 5E 91 02 91 2A 5F 1F"));
    EXPECT_EQ(Confirmed(Hex("00 05 02 0E 0C 00 C0 00 01 1E 1F")), Hex("60 02 04"));
    EXPECT_EQ(Confirmed(Hex("00 05 03 0E")), Hex("60 03 05"));
    EXPECT_EQ(Confirmed(Hex("00 01 04 0E 0C 02 03 F7 A1 1E 09 08 1F")), Hex("71 04 04"));
}

TEST_F(BacnetLoop, RoutedRequestsAreAnsweredThroughTheRouter)
{
    // From network 7, station 0x0A0B, via the router at the client's address.
    Bytes request = Hex("01 0C 00 07 02 0A 0B") + Hex("00 05 01 0C 0C 02 03 F7 A1 19 70");
    Send(client, Bvlc(BVLC_ORIGINAL_UNICAST_NPDU, request), server);
    Pump();
    BACNET_ADDRESS dest = {};
    Bytes apdu = Apdu(Receive(client), &dest);
    EXPECT_EQ(dest.net, 7);
    ASSERT_EQ(dest.len, 2);
    EXPECT_EQ(dest.adr[0], 0x0A);
    EXPECT_EQ(dest.adr[1], 0x0B);
    EXPECT_EQ(Bytes(apdu.begin(), apdu.begin() + 3), Hex("30 01 0C"));

    // A network layer message and a message for another network get no answer.
    for (const char* npdu : {"01 80 00 00 07", "01 24 00 09 00 FF 00 05 02 0C 0C 02 03 F7 A1 19 70"}) {
        Send(client, Bvlc(BVLC_ORIGINAL_UNICAST_NPDU, Hex(npdu)), server);
        Pump();
        EXPECT_TRUE(Receive(client).empty()) << npdu;
    }
}

TEST_F(BacnetLoop, BvlcRequestsOfABbmdAreRefused)
{
    struct {
        const char* request;
        const char* result;
    } naks[] = {{"81 05 00 06 00 3C", "81 00 00 06 00 30"},
                {"81 02 00 04", "81 00 00 06 00 20"},
                {"81 01 00 0E C0 A8 01 01 BA C0 FF FF FF 00", "81 00 00 06 00 10"},
                {"81 06 00 04", "81 00 00 06 00 40"},
                {"81 08 00 0A C0 A8 01 01 BA C0", "81 00 00 06 00 50"},
                {"81 09 00 08 01 00 10 08", "81 00 00 06 00 60"}};
    for (auto& n : naks) {
        Send(client, Hex(n.request), server);
        Pump();
        EXPECT_EQ(Receive(client), Hex(n.result)) << n.request;
    }
}

// A Forwarded-NPDU names the address its answer goes to: it is taken only as
// a BBMD distributes it, as a broadcast on the device's network or by unicast
// from the BBMD the device is registered with. Each case forwards an I-Am of
// its own device instance, so the address cache shows what was taken, and
// under which address.
TEST_F(BacnetLoop, ForwardedNpdusAreTakenOnlyAsABbmdDistributesThem)
{
    // The device is registered with the BBMD at 127.0.0.9:47840.
    int bbmd = UdpSocket("127.0.0.9", 47840, false);
    ASSERT_GE(bbmd, 0);
    ASSERT_TRUE(bvlc_register_with_bbmd(inet_addr("127.0.0.9"), htons(47840), 600));
    EXPECT_EQ(Receive(bbmd), Hex("81 05 00 06 02 58"));

    struct {
        const char* name;
        const char* from;
        uint16_t port;
        const char* to;
        bool taken;
    } cases[] = {
        {"unicast from another host", "127.0.0.2", 47808, "127.0.0.1", false},
        {"unicast to another address of the host", "127.0.0.2", 47808, "127.0.0.3", false},
        {"broadcast on the device's network", "127.0.0.2", 47808, "127.255.255.255", true},
        {"unicast from the BBMD", "127.0.0.9", 47840, "127.0.0.1", true},
        {"unicast from another port of the BBMD's host", "127.0.0.9", 47841, "127.0.0.1", false},
        {"from the BBMD to another address of the host", "127.0.0.9", 47840, "127.0.0.3", false},
    };
    uint32_t instance = 100;
    for (auto& c : cases) {
        instance++;
        Bytes mpdu = IAm(BVLC_FORWARDED_NPDU, (uint8_t)instance);
        int sender = c.port == 47840 ? bbmd : UdpSocket(c.from, c.port, true);
        ASSERT_GE(sender, 0) << c.name;
        sockaddr_in to = server;
        inet_pton(AF_INET, c.to, &to.sin_addr);
        Send(sender, mpdu, to);
        ASSERT_TRUE(PumpArrived()) << c.name;
        unsigned max_apdu = 0;
        BACNET_ADDRESS a = {};
        EXPECT_EQ(address_get_by_device(instance, &max_apdu, &a), c.taken) << c.name;
        if (c.taken) {
            EXPECT_EQ(Bytes(a.mac, a.mac + a.mac_len), Hex("0A 01 02 03 BA C1")) << c.name;
        }
        if (sender != bbmd) {
            close(sender);
        }
    }
    close(bbmd);
}

// The global broadcasts of the host's other networks reach the broadcast
// socket too: an Original-Broadcast-NPDU among them is taken, as it always
// was, without the device's interface being looked up for each; a
// Forwarded-NPDU is not the device's network's.
TEST_F(BacnetLoop, GlobalBroadcastsOfAnotherNetworkAreToldApartWithoutALookUpEach)
{
    ASSERT_EQ(system("ip link add vbt2 type veth peer name vbt3 && ip addr add 10.201.0.1/24 dev vbt2 && "
                     "ip link set vbt2 up && ip link set vbt3 up"),
              0);
    int sender = UdpSocket("10.201.0.1", 0, true);
    ASSERT_GE(sender, 0);
    ASSERT_EQ(setsockopt(sender, SOL_SOCKET, SO_BINDTODEVICE, "vbt2", 5), 0);
    sockaddr_in everyone = server;
    everyone.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    unsigned max_apdu;
    BACNET_ADDRESS a;
    // Takes what arrives until device `instance` is known; false when nothing more came.
    auto until_known = [&](uint8_t instance) {
        while (!address_get_by_device(instance, &max_apdu, &a)) {
            if (!PumpArrived()) {
                return false;
            }
        }
        return true;
    };

    int lookups = InterfaceLookups;
    for (uint8_t instance = 201; instance <= 220; instance++) {
        Send(sender, IAm(BVLC_ORIGINAL_BROADCAST_NPDU, instance), everyone);
    }
    ASSERT_TRUE(until_known(220));
    for (uint8_t instance = 201; instance <= 220; instance++) {
        EXPECT_TRUE(address_get_by_device(instance, &max_apdu, &a)) << (int)instance;
    }
    EXPECT_EQ(InterfaceLookups, lookups);

    Send(sender, IAm(BVLC_FORWARDED_NPDU, 230), everyone);
    Send(sender, IAm(BVLC_ORIGINAL_BROADCAST_NPDU, 231), everyone);
    ASSERT_TRUE(until_known(231));
    EXPECT_FALSE(address_get_by_device(230, &max_apdu, &a));
    close(sender);
    system("ip link del vbt2");
}

// A confirmed request sent to a broadcast address gets no answer, so that a
// Forwarded-NPDU, which any peer can broadcast, draws none to the address it
// names; what a broadcast asks by an unconfirmed request is answered by
// broadcast, not at that address.
TEST_F(BacnetLoop, ConfirmedRequestsByBroadcastAreIgnored)
{
    int bbmd = UdpSocket("127.0.0.9", 47840, false);
    ASSERT_GE(bbmd, 0);
    ASSERT_TRUE(bvlc_register_with_bbmd(inet_addr("127.0.0.9"), htons(47840), 600));
    EXPECT_EQ(Receive(bbmd), Hex("81 05 00 06 02 58"));
    sockaddr_in origin = {};
    socklen_t len = sizeof origin;
    getsockname(client, (sockaddr*)&origin, &len);
    // A Forwarded-NPDU that names the client as its originator.
    auto forwarded = [&](const Bytes& npdu) {
        Bytes mpdu = Hex("81 04 00 00 7F 00 00 01") +
                     Bytes{(uint8_t)(ntohs(origin.sin_port) >> 8), (uint8_t)ntohs(origin.sin_port)} + npdu;
        mpdu[3] = (uint8_t)mpdu.size();
        return mpdu;
    };
    const Bytes read = Hex("01 04 00 05 01 0C 0C 02 03 F7 A1 19 4D");
    const Bytes read_all = Hex("01 04 00 05 02 0E 0C 02 3F FF FF 1E 09 08 1F");
    const Bytes who_is = Hex("01 00 10 08");
    struct {
        const char* name;
        int from;
        Bytes mpdu;
        const char* to;
        bool answered; // at the client
        bool i_am;     // by broadcast
    } cases[] = {
        {"ReadProperty by unicast", client, Bvlc(BVLC_ORIGINAL_UNICAST_NPDU, read), "127.0.0.1", true, false},
        {"ReadProperty by broadcast", client, Bvlc(BVLC_ORIGINAL_BROADCAST_NPDU, read), "127.255.255.255", false,
         false},
        {"ReadPropertyMultiple by broadcast", client, Bvlc(BVLC_ORIGINAL_BROADCAST_NPDU, read_all), "127.255.255.255",
         false, false},
        {"ReadProperty as a global broadcast", client,
         Bvlc(BVLC_ORIGINAL_UNICAST_NPDU, Hex("01 24 FF FF 00 FF 00 05 03 0C 0C 02 03 F7 A1 19 4D")), "127.0.0.1",
         false, false},
        {"ReadProperty forwarded by broadcast", client, forwarded(read), "127.255.255.255", false, false},
        {"ReadPropertyMultiple forwarded by broadcast", client, forwarded(read_all), "127.255.255.255", false, false},
        {"ReadProperty forwarded by the BBMD", bbmd, forwarded(read), "127.0.0.1", false, false},
        {"Who-Is forwarded by broadcast", client, forwarded(who_is), "127.255.255.255", false, true},
        {"Who-Is forwarded by the BBMD", bbmd, forwarded(who_is), "127.0.0.1", false, true},
    };
    for (auto& c : cases) {
        sockaddr_in to = server;
        inet_pton(AF_INET, c.to, &to.sin_addr);
        Send(c.from, c.mpdu, to);
        ASSERT_TRUE(PumpArrived()) << c.name;
        Bytes reply = c.answered ? Await(client) : Receive(client);
        if (c.answered) {
            Bytes apdu = Apdu(reply);
            ASSERT_GE(apdu.size(), 3u) << c.name;
            EXPECT_EQ(Bytes(apdu.begin(), apdu.begin() + 3), Hex("30 01 0C")) << c.name;
        } else {
            EXPECT_TRUE(reply.empty()) << c.name;
        }
        // Registered with a BBMD, the device sends its broadcasts there (an
        // unconfirmed request's answer goes to all, not to the originator).
        Bytes i_am = c.i_am ? Await(bbmd) : Receive(bbmd);
        EXPECT_EQ(!i_am.empty(), c.i_am) << c.name;
        if (c.i_am) {
            EXPECT_EQ(i_am[1], BVLC_DISTRIBUTE_BROADCAST_TO_NETWORK) << c.name;
            EXPECT_EQ(Apdu(i_am), Hex("10 00 C4 02 03 F7 A1 22 05 C4 91 03 22 03 E7")) << c.name;
        }
    }
    close(bbmd);
}

TEST_F(BacnetLoop, WhoIsAndWhoHasAreAnsweredByBroadcast)
{
    int listener = UdpSocket("0.0.0.0", 47808, true);
    ASSERT_GE(listener, 0);
    // No range, a range with the device, a range without it.
    struct {
        const char* request;
        bool answered;
    } whois[] = {{"10 08", true}, {"10 08 0B 03 F7 A1 1B 03 F7 A1", true}, {"10 08 09 00 19 10", false},
                 {"10 08 09 00", false}};
    for (auto& w : whois) {
        Send(client, Bvlc(BVLC_ORIGINAL_UNICAST_NPDU, Hex("01 00") + Hex(w.request)), server);
        Pump();
        Bytes got = Receive(listener);
        if (w.answered) {
            ASSERT_FALSE(got.empty()) << w.request;
            EXPECT_EQ(got[1], BVLC_ORIGINAL_BROADCAST_NPDU);
            EXPECT_EQ(Apdu(got), Hex("10 00 C4 02 03 F7 A1 22 05 C4 91 03 22 03 E7")) << w.request;
        } else {
            EXPECT_TRUE(got.empty()) << w.request;
        }
    }
    // Who-Has by name finds the Analog Value.
    Send(client, Bvlc(BVLC_ORIGINAL_UNICAST_NPDU, Hex("01 00 10 07 3D 09 00 73 65 74 70 6F 69 6E 74")), server);
    Pump();
    EXPECT_EQ(Apdu(Receive(listener)),
              Hex("10 01 C4 02 03 F7 A1 C4 00 80 00 01 75 09 00 73 65 74 70 6F 69 6E 74"));
    // With initiation disabled only I-Am answers Who-Is; I-Have is initiated and stays unsent.
    dcc_set_status_duration(COMMUNICATION_DISABLE_INITIATION, 0);
    Send(client, Bvlc(BVLC_ORIGINAL_UNICAST_NPDU, Hex("01 00 10 07 3D 09 00 73 65 74 70 6F 69 6E 74")), server);
    Pump();
    EXPECT_TRUE(Receive(listener).empty());
    Send(client, Bvlc(BVLC_ORIGINAL_UNICAST_NPDU, Hex("01 00 10 08")), server);
    Pump();
    EXPECT_FALSE(Receive(listener).empty());
    dcc_set_status_duration(COMMUNICATION_ENABLE, 0);
    close(listener);
}

TEST_F(BacnetLoop, IAmFillsTheAddressCacheReadByReadRange)
{
    for (uint32_t id : {100u, 200u, 300u}) {
        Bytes iam = Hex("01 00 10 00 C4 02 00") + Bytes{(uint8_t)(id >> 8), (uint8_t)id} + Hex("22 01 E0 91 03 21 07");
        Send(client, Bvlc(BVLC_ORIGINAL_UNICAST_NPDU, iam), server);
        Pump();
    }
    EXPECT_EQ(address_count(), 3u);
    unsigned max_apdu = 0;
    BACNET_ADDRESS a;
    ASSERT_TRUE(address_get_by_device(200, &max_apdu, &a));
    EXPECT_EQ(max_apdu, 480u);
    // By position: from item 2, up to 5 items; two come back, the last included.
    Bytes reply = Confirmed(Hex("00 05 01 1A 0C 02 03 F7 A1 19 1E 3E 21 02 31 05 3F"));
    ASSERT_GE(reply.size(), 20u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 16),
              Hex("30 01 1A 0C 02 03 F7 A1 19 1E 3A 05 40 49 02 5E"));
    // A property that is no list.
    EXPECT_EQ(Confirmed(Hex("00 05 02 1A 0C 02 03 F7 A1 19 4C")), Hex("50 02 1A 91 05 91 16"));
}

TEST_F(BacnetLoop, DeviceCommunicationControlChecksThePasswordAndTimesOut)
{
    handler_dcc_password_set("s3cret");
    // Disable for 1 minute with a wrong password, then the right one.
    EXPECT_EQ(Confirmed(Hex("00 05 01 11 09 01 19 01 2D 06 00 77 72 6F 6E 67")), Hex("50 01 11 91 04 91 1A"));
    EXPECT_EQ(Confirmed(Hex("00 05 02 11 09 01 19 01")), Hex("50 02 11 91 04 91 1A"));
    EXPECT_EQ(Confirmed(Hex("00 05 03 11 09 01 19 01 2D 07 00 73 33 63 72 65 74")), Hex("20 03 11"));
    EXPECT_TRUE(dcc_communication_disabled());
    EXPECT_TRUE(Confirmed(Hex("00 05 04 0C 0C 02 03 F7 A1 19 4D")).empty());
    EXPECT_EQ(Send_I_Am(Handler_Transmit_Buffer), 0);
    dcc_timer_seconds(59);
    EXPECT_TRUE(dcc_communication_disabled());
    dcc_timer_seconds(1);
    EXPECT_TRUE(dcc_communication_enabled());
    EXPECT_EQ(Confirmed(Hex("00 05 05 0C 0C 02 03 F7 A1 19 4D")).size(), 26u);
    // An undefined state and a duration beyond 16 bits are rejected.
    EXPECT_EQ(Confirmed(Hex("00 05 06 11 19 03")), Hex("60 06 08"));
    EXPECT_EQ(Confirmed(Hex("00 05 07 11 0B 01 00 00 19 01")), Hex("60 07 06"));
}

TEST_F(BacnetLoop, ServicesSupportedUseTheProtocolsNumbering)
{
    EXPECT_TRUE(apdu_service_supported(SERVICE_SUPPORTED_READ_RANGE));     // bit 35, service 26
    EXPECT_TRUE(apdu_service_supported(SERVICE_SUPPORTED_WHO_IS));         // bit 34, service 8
    EXPECT_TRUE(apdu_service_supported(SERVICE_SUPPORTED_SUBSCRIBE_COV));  // bit 5
    EXPECT_FALSE(apdu_service_supported(SERVICE_SUPPORTED_I_HAVE));        // bit 27
    EXPECT_TRUE(apdu_service_supported(SERVICE_SUPPORTED_I_AM));           // bit 26, service 0
    apdu_set_unconfirmed_handler(SERVICE_UNCONFIRMED_I_AM, nullptr);
    EXPECT_FALSE(apdu_service_supported(SERVICE_SUPPORTED_I_AM));
    EXPECT_FALSE(apdu_service_supported(SERVICE_SUPPORTED_REINITIALIZE_DEVICE));
}

TEST_F(BacnetLoop, ConfirmedRequestsAreRetriedThenFail)
{
    apdu_timeout_set(100);
    apdu_retries_set(2);
    BACNET_ADDRESS dest = {};
    sockaddr_in me = {};
    socklen_t len = sizeof me;
    getsockname(client, (sockaddr*)&me, &len);
    dest.mac_len = 6;
    memcpy(dest.mac, &me.sin_addr.s_addr, 4);
    memcpy(dest.mac + 4, &me.sin_port, 2);

    auto send_request = [&](uint8_t id) {
        BACNET_NPDU_DATA nd;
        npdu_encode_npdu_data(&nd, true, MESSAGE_PRIORITY_NORMAL);
        uint8_t pdu[64];
        int n = npdu_encode_pdu(pdu, &dest, nullptr, &nd);
        BACNET_READ_PROPERTY_DATA rp = {};
        rp.object_type = OBJECT_DEVICE;
        rp.object_instance = 1;
        rp.object_property = PROP_OBJECT_NAME;
        rp.array_index = BACNET_ARRAY_ALL;
        n += rp_encode_apdu(pdu + n, id, &rp);
        tsm_set_confirmed_unsegmented_transaction(id, &dest, &nd, pdu, (uint16_t)n);
        datalink_send_pdu(&dest, &nd, pdu, (unsigned)n);
    };
    uint8_t id = tsm_next_free_invokeID();
    ASSERT_NE(id, 0);
    send_request(id);
    EXPECT_FALSE(Receive(client).empty());
    for (int retry = 0; retry < 2; retry++) {
        tsm_timer_milliseconds(100);
        EXPECT_FALSE(Receive(client).empty()) << "retry " << retry;
    }
    EXPECT_FALSE(tsm_invoke_id_failed(id));
    tsm_timer_milliseconds(100);
    EXPECT_TRUE(tsm_invoke_id_failed(id));
    EXPECT_FALSE(tsm_invoke_id_free(id));
    tsm_free_invoke_id(id);
    EXPECT_TRUE(tsm_invoke_id_free(id));

    // A reply from the destination ends the transaction; one from elsewhere does not.
    id = tsm_next_free_invokeID();
    send_request(id);
    Receive(client);
    int other = UdpSocket("127.0.0.3", 0, false);
    Send(other, Bvlc(BVLC_ORIGINAL_UNICAST_NPDU, Bytes{0x01, 0x00, 0x20, id, 0x0C}), server);
    Pump();
    EXPECT_FALSE(tsm_invoke_id_free(id));
    Send(client, Bvlc(BVLC_ORIGINAL_UNICAST_NPDU, Bytes{0x01, 0x00, 0x20, id, 0x0C}), server);
    Pump();
    EXPECT_TRUE(tsm_invoke_id_free(id));
    close(other);

    // Every slot taken: no invoke id, no transaction.
    for (int i = 0; i < MAX_TSM_TRANSACTIONS; i++) {
        ASSERT_NE(tsm_next_free_invokeID(), 0);
    }
    EXPECT_FALSE(tsm_transaction_available());
    EXPECT_EQ(tsm_next_free_invokeID(), 0);
}

TEST_F(BacnetLoop, CovNotificationsFollowSubscriptions)
{
    // Unconfirmed subscription to the Analog Input: the current value comes at once.
    EXPECT_EQ(Confirmed(Hex("00 05 01 05 09 12 1C 00 00 00 01 29 00 39 3C")), Hex("20 01 05"));
    Demo_COV_Task();
    Bytes note = Apdu(Receive(client));
    ASSERT_GE(note.size(), 2u);
    EXPECT_EQ(Bytes(note.begin(), note.begin() + 2), Hex("10 02"));
    Demo_Set_Analog_Input(21.55f); // below the increment of 0.1
    Demo_COV_Task();
    EXPECT_TRUE(Receive(client).empty());
    Demo_Set_Analog_Input(30.0f);
    Demo_COV_Task();
    note = Apdu(Receive(client));
    BACNET_PROPERTY_VALUE values[2] = {};
    values[0].next = &values[1];
    BACNET_COV_DATA cov = {};
    cov.listOfValues = values;
    ASSERT_GT(cov_notify_decode_service_request(note.data() + 2, (unsigned)note.size() - 2, &cov), 0);
    EXPECT_EQ(cov.subscriberProcessIdentifier, 18u);
    EXPECT_EQ(cov.timeRemaining, 60u);
    EXPECT_EQ(values[0].value.type.Real, 30.0f);
    // While communication is disabled nothing goes out; afterwards the change does.
    dcc_set_status_duration(COMMUNICATION_DISABLE_INITIATION, 0);
    Demo_Set_Analog_Input(40.0f);
    Demo_COV_Task();
    EXPECT_TRUE(Receive(client).empty());
    dcc_set_status_duration(COMMUNICATION_ENABLE, 0);
    Demo_COV_Task();
    EXPECT_FALSE(Receive(client).empty());
    // Cancellation.
    EXPECT_EQ(Confirmed(Hex("00 05 02 05 09 12 1C 00 00 00 01")), Hex("20 02 05"));
    EXPECT_EQ(Demo_COV_Count(), 0u);
}

TEST(BacnetDatalink, APortInUseIsReportedNotFatal)
{
    int holder = UdpSocket("0.0.0.0", 47820, false);
    ASSERT_GE(holder, 0);
    bip_set_port(47820);
    EXPECT_FALSE(bip_init("lo"));
    EXPECT_NE(std::string(datalink_last_error()).find("in use"), std::string::npos) << datalink_last_error();
    EXPECT_EQ(bip_socket(), -1);
    EXPECT_EQ(bip_get_broadcast_socket(), -1);
    close(holder);
    EXPECT_TRUE(bip_init("lo"));
    EXPECT_GE(bip_socket(), 0);
    EXPECT_FALSE(bip_init("no-such-interface"));
    datalink_cleanup();
}

TEST(BacnetDatalink, EnvironmentConfiguresTheDatalink)
{
    setenv("BACNET_IFACE", "lo", 1);
    setenv("BACNET_IP_PORT", "47830", 1);
    setenv("BACNET_APDU_TIMEOUT", "2500", 1);
    setenv("BACNET_APDU_RETRIES", "5", 1);
    setenv("BACNET_BBMD_ADDRESS", "127.0.0.9", 1);
    setenv("BACNET_BBMD_TIMETOLIVE", "30", 1);
    setenv("BACNET_BBMD_PORT", "47840", 1);
    int bbmd = UdpSocket("127.0.0.9", 47840, false);
    ASSERT_GE(bbmd, 0);
    bip_set_port(47808);
    ASSERT_TRUE(dlenv_init()) << datalink_last_error();
    EXPECT_EQ(bip_get_port(), 47830);
    EXPECT_EQ(apdu_timeout(), 2500);
    EXPECT_EQ(apdu_retries(), 5);
    EXPECT_EQ(BacnetLoopReceive(bbmd), Hex("81 05 00 06 00 1E"));
    // Renewal when the time-to-live has run out.
    dlenv_maintenance_timer(29);
    EXPECT_TRUE(BacnetLoopReceive(bbmd).empty());
    dlenv_maintenance_timer(1);
    EXPECT_EQ(BacnetLoopReceive(bbmd), Hex("81 05 00 06 00 1E"));
    // Broadcasts of a foreign device go through the BBMD.
    Send_WhoIs(-1, -1);
    Bytes dist = BacnetLoopReceive(bbmd);
    ASSERT_GE(dist.size(), 4u);
    EXPECT_EQ(dist[1], BVLC_DISTRIBUTE_BROADCAST_TO_NETWORK);
    close(bbmd);
    datalink_cleanup();
    for (const char* name : {"BACNET_IFACE", "BACNET_IP_PORT", "BACNET_APDU_TIMEOUT", "BACNET_APDU_RETRIES",
                             "BACNET_BBMD_ADDRESS", "BACNET_BBMD_TIMETOLIVE", "BACNET_BBMD_PORT"}) {
        unsetenv(name);
    }
    apdu_timeout_set(3000);
    apdu_retries_set(3);
}

// The device's interface made again under its name and address (as a network
// reload re-creates a bridge) has a new index: broadcasts on it, a BBMD's
// Forwarded-NPDUs among them, are still the device's network's.
TEST(BacnetDatalink, BroadcastsAreTakenOnTheInterfaceMadeAgain)
{
    auto link = [] {
        return system("ip link add vbt0 type veth peer name vbt1 && "
                      "ip addr add 10.200.0.1/24 broadcast 10.200.0.255 dev vbt0 && "
                      "ip link set vbt0 up && ip link set vbt1 up");
    };
    ASSERT_EQ(link(), 0);
    Demo_Init(DemoValues{});
    address_init_from_file(nullptr);
    bip_set_port(47808);
    ASSERT_TRUE(bip_init("vbt0")) << datalink_last_error();
    // An I-Am of device `instance` forwarded from 10.1.2.3:47809, broadcast on the interface.
    auto forward_i_am = [](uint8_t instance) {
        int sender = UdpSocket("10.200.0.1", 0, true);
        Bytes mpdu = IAm(BVLC_FORWARDED_NPDU, instance);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(47808);
        inet_pton(AF_INET, "10.200.0.255", &to.sin_addr);
        sendto(sender, mpdu.data(), mpdu.size(), 0, (const sockaddr*)&to, sizeof to);
        close(sender);
        pollfd p = {bip_get_broadcast_socket(), POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) {
            return false;
        }
        BACNET_ADDRESS src = {};
        uint8_t pdu[MAX_PDU];
        if (uint16_t n = datalink_receive(&src, pdu, sizeof pdu, 0)) {
            npdu_handler(&src, pdu, n);
        }
        unsigned max_apdu;
        BACNET_ADDRESS a;
        return address_get_by_device(instance, &max_apdu, &a);
    };
    EXPECT_TRUE(forward_i_am(1));
    ASSERT_EQ(system("ip link del vbt0"), 0);
    ASSERT_EQ(link(), 0);
    EXPECT_TRUE(forward_i_am(2));
    datalink_cleanup();
    system("ip link del vbt0");
}

TEST(BacnetAddressCache, FileEntriesAreLoadedAndKept)
{
    FILE* f = fopen("/tmp/bacnet/address_cache", "w");
    ASSERT_NE(f, nullptr);
    fputs("# device mac net adr max-apdu\n"
          "1234 c0:a8:01:0a:ba:c0 0 0 1476\n"
          "77 0a:00:00:01:ba:c0 5 21 480\n"
          "bad line\n"
          "99 zz 0 0 1476\n"
          "5000000 c0:a8:01:0b:ba:c0 0 0 1476\n",
          f);
    fclose(f);
    address_init_from_file("/tmp/bacnet/address_cache");
    EXPECT_EQ(address_count(), 2u);
    BACNET_ADDRESS a;
    unsigned max_apdu;
    ASSERT_TRUE(address_get_by_device(77, &max_apdu, &a));
    EXPECT_EQ(a.net, 5);
    EXPECT_EQ(a.len, 1);
    EXPECT_EQ(a.adr[0], 0x21);
    address_cache_timer(7200);
    EXPECT_EQ(address_count(), 2u);
    address_add(1, 1476, &a);
    address_cache_timer(3600);
    EXPECT_EQ(address_count(), 2u);
    uint8_t buf[64];
    EXPECT_EQ(address_list_encode(buf, 10), BACNET_STATUS_ABORT);
    EXPECT_GT(address_list_encode(buf, sizeof buf), 0);
    address_init_from_file(nullptr);
}

} // namespace
