// COV notifications of the gateway as its subscribers receive them: the
// notification cycle run step by step against subscribers on loopback sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vbg-fixture.h"

namespace {

// Puts two subscribers on real UDP sockets while the gateway runs in the same thread. Subscribe
// calls the service handler directly, Steps drives the notification task, and Notifications reads
// what has arrived at a socket. Nothing is sent between steps, so a test decides exactly where in
// a cycle a change falls.
class CovOnTheWire : public Gateway {
protected:
    static constexpr int Objects = 3; // two Analog Inputs and the Device
    // -1 marks a socket not opened yet, so TearDown closes the right ones even when an assertion
    // ends SetUp halfway.
    int sockets[2] = {-1, -1};
    // Runs on over both subscribers and is not reset by Notifications.
    int confirmed = 0; // confirmed notifications received
    BACNET_ADDRESS subscribers[2] = {};

    void SetUp() override
    {
        ASSERT_TRUE(Configure(R"("analog-inputs": [
            {"id": 1, "name": "ai1", "unit": 62, "kelo": {"valueid": 1}},
            {"id": 2, "name": "ai2", "unit": 62, "kelo": {"valueid": 2}}])"));
        bip_set_port(47808);
        ASSERT_TRUE(bip_init("lo")) << datalink_last_error();
        for (int i = 0; i < 2; i++) {
            // Non-blocking, because Notifications reads until nothing is left; a blocking recv
            // would hang there.
            sockets[i] = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            ASSERT_GE(sockets[i], 0);
            sockaddr_in sin = {};
            sin.sin_family = AF_INET;
            sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // The port is still 0, so the system picks a free one, and getsockname has to fetch it
            // before the address can be built.
            ASSERT_EQ(bind(sockets[i], (sockaddr*)&sin, sizeof sin), 0);
            socklen_t len = sizeof sin;
            getsockname(sockets[i], (sockaddr*)&sin, &len);
            // A BACnet/IP address is four bytes of IPv4 address followed by two of port, both in
            // network order. The sockaddr fields already have that order and are copied without
            // conversion.
            subscribers[i].mac_len = 6;
            memcpy(subscribers[i].mac, &sin.sin_addr.s_addr, 4);
            memcpy(subscribers[i].mac + 4, &sin.sin_port, 2);
        }
    }
    void TearDown() override
    {
        for (int fd : sockets) {
            if (fd >= 0) {
                close(fd);
            }
        }
        datalink_cleanup();
        Gateway::TearDown();
    }

    // Plays a SubscribeCOV request from one of the two sockets. A lifetime of 0 means the
    // subscription does not expire.
    void Subscribe(int subscriber, BACNET_OBJECT_TYPE type, uint32_t instance, uint32_t process = 7,
                   bool confirmed = false, uint32_t lifetime = 0, bool cancel = false)
    {
        BACNET_SUBSCRIBE_COV_DATA data = {};
        data.subscriberProcessIdentifier = process;
        data.monitoredObjectIdentifier = {type, instance};
        data.cancellationRequest = cancel;
        data.issueConfirmedNotifications = confirmed;
        data.lifetime = lifetime;
        uint8_t request[32];
        int len = cov_subscribe_encode_apdu(request, 1, &data);
        BACNET_CONFIRMED_SERVICE_DATA sd = {};
        // The encoder writes a four-byte header first: PDU type, maximum sizes, invoke id and
        // service choice. The handler expects the service data behind it, so pointer and length
        // both move by 4.
        vbg_handler_cov_subscribe(request + 4, (uint16_t)(len - 4), &subscribers[subscriber], &sd);
    }

    // The COV notifications a subscriber has received since the last call;
    // confirmed ones are acknowledged when `answer` is set.
    int Notifications(int subscriber, bool answer = false)
    {
        int n = 0;
        uint8_t buf[1600];
        ssize_t len;
        // Empties the socket, so the next call counts from here. Other PDUs found on the way are
        // read and left uncounted.
        while ((len = recv(sockets[subscriber], buf, sizeof buf, 0)) > 0) {
            BACNET_NPDU_DATA npdu;
            BACNET_ADDRESS dest, src;
            // The first four bytes are the BACnet/IP link header; the decoder returns the length
            // of the network header after it. The APDU is looked at only when that length is
            // positive.
            int hdr = bacnet_npdu_decode(buf + 4, (uint32_t)len - 4, &dest, &src, &npdu);
            const uint8_t* apdu = buf + 4 + hdr;
            n += hdr > 0 && len >= 4 + hdr + 2 && apdu[0] == PDU_TYPE_UNCONFIRMED_SERVICE_REQUEST &&
                 apdu[1] == SERVICE_UNCONFIRMED_COV_NOTIFICATION;
            // The low four bits of the first byte carry segmentation flags and are masked off. A
            // confirmed request has its service choice in the fourth byte, hence the longer
            // minimum length.
            if (hdr > 0 && len >= 4 + hdr + 4 && (apdu[0] & 0xF0) == PDU_TYPE_CONFIRMED_SERVICE_REQUEST &&
                apdu[3] == SERVICE_CONFIRMED_COV_NOTIFICATION) {
                n++;
                confirmed++;
                if (answer) {
                    // Closes the transaction by its invoke id directly, with no acknowledgement
                    // sent over the network. Unanswered ones stay open until their retries run
                    // out.
                    tsm_reply_received(&subscribers[subscriber], apdu[2]);
                }
            }
        }
        return n;
    }

    static void Steps(int n)
    {
        for (int i = 0; i < n; i++) {
            vbg_cov_task();
        }
    }
};

TEST_F(CovOnTheWire, EverySubscriberOfAnObjectHearsOfAChangeWhenItCame)
{
    Subscribe(0, OBJECT_ANALOG_INPUT, 1);
    Subscribe(1, OBJECT_ANALOG_INPUT, 1);
    // 13 task calls for three objects, the length of one full cycle.
    const int cycle = 4 * Objects + 1;
    Steps(cycle);
    ASSERT_EQ(Notifications(0), 1); // the current value after subscribing
    ASSERT_EQ(Notifications(1), 1);

    // The change arrives while the cycle's mark phase is between the two subscriptions.
    Steps(2);
    auto* entry = Entry(OBJECT_ANALOG_INPUT, 1);
    ASSERT_NE(entry, nullptr);
    entry->HasCachedValue = true;
    entry->CachedValue = 42;
    kcd_on_value_entry_updated(nullptr, nullptr, entry, VM_KELO_CACHE_FLAG_CACHED_VALUE, nullptr);
    // The 11 steps left of the interrupted cycle and two whole ones, 37 in all. A subscription
    // already passed when the change came gets its turn later, and exactly one notification each
    // also rules out a repeated send.
    Steps(cycle - 2 + 2 * cycle);
    EXPECT_EQ(Notifications(0), 1);
    EXPECT_EQ(Notifications(1), 1);
}

TEST_F(CovOnTheWire, TheTaskSleepsUntilASubscriptionOrAChangeGivesItWork)
{
    const int cycle = 4 * Objects + 1;
    auto* entry = Entry(OBJECT_ANALOG_INPUT, 1);
    ASSERT_NE(entry, nullptr);
    // Stands in for the bus: the entry gets its new value first, because the callback reports a
    // change that has already been made.
    auto change = [&](double value) {
        entry->HasCachedValue = true;
        entry->CachedValue = value;
        kcd_on_value_entry_updated(nullptr, nullptr, entry, VM_KELO_CACHE_FLAG_CACHED_VALUE, nullptr);
    };
    change(1);
    EXPECT_FALSE(vbg_cov_busy()); // a change nobody subscribed to

    Subscribe(0, OBJECT_ANALOG_INPUT, 1);
    EXPECT_TRUE(vbg_cov_busy());
    Steps(cycle);
    EXPECT_EQ(Notifications(0), 1);
    EXPECT_FALSE(vbg_cov_busy());

    // A change of another object wakes the task for one cycle that sends nothing.
    auto* other = Entry(OBJECT_ANALOG_INPUT, 2);
    ASSERT_NE(other, nullptr);
    other->HasCachedValue = true;
    other->CachedValue = 5;
    kcd_on_value_entry_updated(nullptr, nullptr, other, VM_KELO_CACHE_FLAG_CACHED_VALUE, nullptr);
    EXPECT_TRUE(vbg_cov_busy());
    Steps(cycle);
    EXPECT_EQ(Notifications(0), 0);
    EXPECT_FALSE(vbg_cov_busy());

    // A change in the middle of a cycle keeps the task awake for the next one.
    change(2);
    Steps(2);
    change(3);
    // Completes the 13 steps of the cycle that change(3) fell into. The task must still be busy,
    // or the later value would wait for some unrelated change.
    Steps(cycle - 2);
    EXPECT_TRUE(vbg_cov_busy());
    Steps(cycle);
    // One notification for the two changes: the second came before the first was sent, and both
    // went out together.
    EXPECT_EQ(Notifications(0), 1);
    EXPECT_FALSE(vbg_cov_busy());
}

// A random walk over subscriptions, bus values, timers and task steps. After each action
// vbg_cov_counts_consistent compares the counts behind the busy test with the table, so a failure
// names the step at which they parted.
TEST_F(CovOnTheWire, TheBusyTestAgreesWithTheTableThroughSubscriptionsChangesSendsAndExpiry)
{
    const BACNET_OBJECT_TYPE types[] = {OBJECT_ANALOG_INPUT, OBJECT_ANALOG_INPUT, OBJECT_DEVICE};
    const uint32_t instances[] = {1, 2, 100};
    // A fixed seed, so that a failing step number can be reached again.
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        // Takes the upper bits, since the low bits of such a generator repeat after very few
        // values. The result lies between 0 and n - 1.
        return (seed >> 16) % n;
    };
    bool sent = false, expired = false;
    for (int step = 0; step < 4000; step++) {
        switch (next(8)) {
        case 0:
        case 1: {
            int object = (int)next(3);
            // Process ids 1 to 3 on three objects from two subscribers give at most 18 different
            // subscriptions, so renewals and cancellations often hit existing ones. Lifetimes of 1
            // to 3 seconds expire within a few timer steps.
            Subscribe((int)next(2), types[object], instances[object], 1 + next(3), next(2) == 0, next(4),
                      next(4) == 0);
            break;
        }
        case 2: {
            auto* entry = Entry(OBJECT_ANALOG_INPUT, 1 + next(2));
            ASSERT_NE(entry, nullptr);
            Bus(entry, true, next(100));
            break;
        }
        case 3: {
            size_t before = vbg_cov_count();
            vbg_cov_timer_seconds(next(2));
            // The table can only shrink here by expiry; cancellations happen in another case.
            expired = expired || vbg_cov_count() < before;
            break;
        }
        case 4:
            // Confirmed notifications nobody answers run out of retries.
            tsm_timer_milliseconds(60000);
            break;
        case 5:
            // Communication is disabled one time in four and stays so until a later draw enables
            // it, which lets changes pile up unsent.
            dcc_set_status_duration(next(4) ? COMMUNICATION_ENABLE : COMMUNICATION_DISABLE, 0);
            break;
        default:
            // Up to 19 steps against a cycle of 13, so the next action often meets a cycle that is
            // half done.
            for (int i = (int)next(20); i > 0; i--) {
                vbg_cov_task();
                ASSERT_TRUE(vbg_cov_counts_consistent()) << "step " << step;
            }
            for (int k = 0; k < 2; k++) {
                // The call stands left of the || so that both sockets are emptied even after sent
                // is true.
                sent = Notifications(k, next(2) == 0) > 0 || sent;
            }
            break;
        }
        ASSERT_TRUE(vbg_cov_counts_consistent()) << "step " << step;
    }
    // The walk went through every kind of change of the table.
    EXPECT_TRUE(sent);
    EXPECT_GT(confirmed, 0);
    EXPECT_TRUE(expired);
    // The communication state and the transactions belong to the whole process. The walk may end
    // with sending disabled, which would silence the tests that run after it.
    dcc_set_status_duration(COMMUNICATION_ENABLE, 0);
    tsm_reset();
}

} // namespace
