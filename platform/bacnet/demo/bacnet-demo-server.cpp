// A small BACnet/IP server on the stack: one Device and one object of each
// kind, for trying real clients against the layer.
//
//   bacnet-demo-server [-d instance] [-n name] [-p port] [--ai v] [--av v]
//                      [--bi 0|1] [--bv 0|1] [--msv 1..3]
//                      [--date YYYY-MM-DD] [--time HH:MM:SS] [--password text]
//
// The datalink takes its settings from the BACNET_* environment variables.
// Lines "ai <value>" on standard input change the Analog Input's present
// value while it runs. It prints "ready <instance> <port>" once it serves.
#include <arpa/inet.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include "demo-objects.h"

namespace {

// Written by the signal handler and read by the main loop; volatile sig_atomic_t is the type the
// language allows for that.
volatile sig_atomic_t Stop;

void OnSignal(int)
{
    Stop = 1;
}

// The monotonic clock does not jump when the wall clock is set, so differences between two calls
// are elapsed time.
int64_t NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Accepts text that is a number as a whole and lies in low..high, both included. "12x" fails
// because *end is not the terminator, and NaN fails because the range test is written as a
// negation. On failure *out is left as it was.
bool ParseNumber(const char* text, double low, double high, double* out)
{
    char* end = nullptr;
    double v = strtod(text, &end);
    if (end == text || *end || !(v >= low && v <= high)) {
        fprintf(stderr, "bad value: %s\n", text);
        return false;
    }
    *out = v;
    return true;
}

// Writes the options over the values already in *values; the port and the password go straight to
// the stack. False makes main print the usage, and options handled before the bad one stay
// applied.
bool ParseArgs(int argc, char** argv, DemoValues* values)
{
    static const option longs[] = {{"ai", required_argument, nullptr, 'A'},  {"av", required_argument, nullptr, 'V'},
                                   {"bi", required_argument, nullptr, 'B'},  {"bv", required_argument, nullptr, 'W'},
                                   {"msv", required_argument, nullptr, 'M'}, {"date", required_argument, nullptr, 'T'},
                                   {"time", required_argument, nullptr, 'U'}, {"password", required_argument, nullptr, 'P'},
                                   {nullptr, 0, nullptr, 0}};
    int c;
    double v;
    unsigned a, b, d;
    while ((c = getopt_long(argc, argv, "d:n:p:", longs, nullptr)) != -1) {
        switch (c) {
        case 'd':
            if (!ParseNumber(optarg, 0, BACNET_MAX_INSTANCE - 1, &v)) return false;
            values->Instance = (uint32_t)v;
            break;
        case 'n': values->Name = optarg; break;
        case 'p':
            if (!ParseNumber(optarg, 1, 65535, &v)) return false;
            bip_set_port((uint16_t)v);
            break;
        case 'A':
            if (!ParseNumber(optarg, -1e30, 1e30, &v)) return false;
            values->AnalogInput = (float)v;
            break;
        case 'V':
            if (!ParseNumber(optarg, -1e30, 1e30, &v)) return false;
            values->AnalogValue = (float)v;
            break;
        case 'B':
            if (!ParseNumber(optarg, 0, 1, &v)) return false;
            values->BinaryInput = (uint32_t)v;
            break;
        case 'W':
            if (!ParseNumber(optarg, 0, 1, &v)) return false;
            values->BinaryValue = (uint32_t)v;
            break;
        case 'M':
            if (!ParseNumber(optarg, 1, 3, &v)) return false;
            values->MultistateValue = (uint32_t)v;
            break;
        case 'T':
            // The day-of-week function doubles as the date check: its result 255 marks a date that
            // does not exist.
            if (sscanf(optarg, "%4u-%2u-%2u", &a, &b, &d) != 3 || datetime_day_of_week((uint16_t)a, (uint8_t)b, (uint8_t)d) == 255) {
                fprintf(stderr, "bad date: %s\n", optarg);
                return false;
            }
            datetime_set_date(&values->DateTime.date, (uint16_t)a, (uint8_t)b, (uint8_t)d);
            break;
        case 'U':
            if (sscanf(optarg, "%2u:%2u:%2u", &a, &b, &d) != 3 || a > 23 || b > 59 || d > 59) {
                fprintf(stderr, "bad time: %s\n", optarg);
                return false;
            }
            datetime_set_time(&values->DateTime.time, (uint8_t)a, (uint8_t)b, (uint8_t)d, 0);
            break;
        case 'P':
            if (!handler_dcc_password_set(optarg)) {
                fprintf(stderr, "password too long\n");
                return false;
            }
            break;
        default: return false;
        }
    }
    // Words left over after the options are refused too.
    return optind == argc;
}

// Handles one line of standard input; false at its end.
bool ReadCommand()
{
    static char line[128];
    static size_t used;
    // Input arrives in arbitrary pieces, so the static buffer keeps an unfinished line for the
    // next call. One byte is held back for the terminator that strchr needs.
    ssize_t n = read(STDIN_FILENO, line + used, sizeof line - 1 - used);
    if (n <= 0) {
        return false;
    }
    used += (size_t)n;
    line[used] = 0;
    char* nl;
    while ((nl = strchr(line, '\n'))) {
        *nl = 0;
        double v;
        if (strncmp(line, "ai ", 3) == 0 && ParseNumber(line + 3, -1e30, 1e30, &v)) {
            Demo_Set_Analog_Input((float)v);
        }
        // Moves the rest to the front together with its terminator. For "ai 21.5\nai 2" used goes
        // from 12 to 4 and five bytes move, leaving "ai 2" to wait for its newline.
        used -= (size_t)(nl + 1 - line);
        memmove(line, nl + 1, used + 1);
    }
    // A full buffer must be emptied: the next read would ask for 0 bytes, return 0 and be taken
    // for the end of input.
    if (used == sizeof line - 1) {
        used = 0; // an overlong line is dropped
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    DemoValues values;
    if (!ParseArgs(argc, argv, &values)) {
        fprintf(stderr, "usage: %s [-d instance] [-n name] [-p port] [--ai v] [--av v] [--bi 0|1] [--bv 0|1] "
                        "[--msv 1..3] [--date YYYY-MM-DD] [--time HH:MM:SS] [--password text]\n", argv[0]);
        return 2;
    }
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    signal(SIGPIPE, SIG_IGN);
    if (!dlenv_init()) {
        fprintf(stderr, "datalink: %s\n", datalink_last_error());
        return 1;
    }
    // The I-Am below and later requests are answered from the tables that Demo_Init fills, so it
    // comes before the first frame.
    Demo_Init(values);
    address_init();
    Send_I_Am(Handler_Transmit_Buffer);
    printf("ready %u %u\n", (unsigned)values.Instance, (unsigned)bip_get_port());
    // Standard output is fully buffered when it is a pipe, so without the flush a program waiting
    // for the ready line would not see it.
    fflush(stdout);

    static uint8_t pdu[MAX_PDU + 8];
    bool stdin_open = true;
    int64_t last_tsm = NowMs(), last_second = last_tsm;
    while (!Stop) {
        fd_set fds;
        FD_ZERO(&fds);
        int socks[2] = {bip_socket(), bip_get_broadcast_socket()};
        // Starting at 0 covers standard input, which is descriptor 0.
        int max_fd = 0;
        for (int s : socks) {
            FD_SET(s, &fds);
            max_fd = s > max_fd ? s : max_fd;
        }
        if (stdin_open) {
            FD_SET(STDIN_FILENO, &fds);
        }
        // The 10 ms limit keeps the timers and the COV task running without traffic. select
        // changes the sets, so they are built anew in each pass.
        timeval tv = {0, 10000};
        // A signal makes select return -1; the sets are then not looked at, and the loop ends at
        // its next test of Stop.
        if (select(max_fd + 1, &fds, nullptr, nullptr, &tv) > 0) {
            if (FD_ISSET(socks[0], &fds) || FD_ISSET(socks[1], &fds)) {
                BACNET_ADDRESS src = {};
                uint16_t len = datalink_receive(&src, pdu, sizeof pdu, 0);
                if (len) {
                    npdu_handler(&src, pdu, len);
                }
            }
            if (stdin_open && FD_ISSET(STDIN_FILENO, &fds)) {
                // At the end of input the descriptor would be readable for ever and turn the loop
                // into a busy one, so it is no longer watched. The server itself keeps running.
                stdin_open = ReadCommand();
            }
        }
        int64_t now = NowMs();
        if (now - last_tsm >= 50) {
            // Passes the time really elapsed, which may be more than 50 ms when a pass took long.
            tsm_timer_milliseconds((uint16_t)(now - last_tsm));
            last_tsm = now;
        }
        if (now - last_second >= 1000) {
            uint32_t seconds = (uint32_t)((now - last_second) / 1000);
            dcc_timer_seconds(seconds);
            datalink_maintenance_timer((uint16_t)seconds);
            dlenv_maintenance_timer((uint16_t)seconds);
            Demo_COV_Timer_Seconds(seconds);
            // Advances by whole seconds and keeps the remainder: after 2350 ms the timers get 2
            // and the other 350 ms count towards the next second.
            last_second += seconds * 1000;
        }
        Demo_COV_Task();
    }
    datalink_cleanup();
    return 0;
}
