/*
 * Carries the bytes of two bus lines and a virtual one between their serial streams, the MQTT
 * broker and the TCP forwarder. Bytes read from a port and bytes published on a transmit topic
 * meet in Backend_Uart_DataPath, which scans received bytes for frames or sends the others, then
 * forwards and publishes both kinds. The scanner keeps its position per line and hands checked
 * packets to a handler that updates the sorted packet table and publishes a record.
 * Backend_Uart_InitializeLines has to run before ports are connected or topics subscribed, because
 * both rely on the line numbers and back pointers it sets.
 */
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <uci.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>

#include "backend-kelotcp.h"
#include "backend-logger.h"
#include "backend-uart-rpc.h"
#include "backend.h"
#include "vm-kelo-file.h"

namespace {

constexpr uint8_t kSync = 0xAA;
constexpr uint8_t kProtocolPacket = 0x10;
constexpr uint8_t kProtocolDatagram = 0x20;
// Sync, destination (2), source (2), protocol, command (2), frame count, checksum.
constexpr size_t kPacketHeaderLength = 10;
// Four data bytes cut to 7 bits, one byte holding their top bits, and a checksum.
constexpr size_t kFrameLength = 6;
constexpr size_t kPacketRecordCapacity = 1024;

struct LineSetup {
    uint8_t Number;
    const char* RawTopic;
    const char* PacketTopic;
    const char* TransmitTopic;
};

constexpr LineSetup kLines[3] = {
    {BACKEND_LINE_1, "kelo/1/rx/raw", "kelo/1/rx/packet", "kelo/1/tx/raw"},
    {BACKEND_LINE_2, "kelo/2/rx/raw", "kelo/2/rx/packet", "kelo/2/tx/raw"},
    {BACKEND_LINE_VIRTUAL, "kelo/virtual/rx/raw", "kelo/virtual/rx/packet", "kelo/virtual/tx/raw"},
};

// Brings the 7-bit sum of the bytes plus the checksum to 0x7F: bytes summing to 0x90 give 0x6F,
// and 0x90 + 0x6F = 0xFF, whose low 7 bits are 0x7F. The result stays below 0x80, so a checksum
// can't be mistaken for a sync byte.
uint8_t __Checksum(const uint8_t* bytes, size_t count) {
    unsigned sum = 0;
    for (size_t i = 0; i < count; i++) sum += bytes[i];
    return (uint8_t)((0x7F - sum) & 0x7F);
}

uint16_t __Get16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

// Works only for a stream embedded in a BackendBusLine: it steps back from the inner ustream over
// both enclosing offsets.
BackendBusLine* __LineOfStream(ustream* stream) {
    return (BackendBusLine*)((char*)stream - offsetof(BackendBusLine, Stream) - offsetof(ustream_fd, stream));
}

void __CountValidFrame(BackendContext* context) {
    context->ValidFrameCount++;
    context->SilenceCount = 0;
}

// The record borrows the entry's data, which is encoded into the local buffer before publishing.
// Seconds become milliseconds here.
VmError* __PublishPacketRecord(BackendBusLine* line, const BackendPacketEntry& entry) {
    VmKeloRecord record{};
    record.Type = KELO_RECORD_TYPE_PACKET;
    record.Timestamp = entry.ReceiveTimeSeconds * 1000;
    record.Destination = entry.Destination;
    record.Source = entry.Source;
    record.Protocol = entry.Protocol;
    record.Command = entry.Command;
    record.PayloadLength = entry.DataLength;
    record.Payload = entry.Data;
    uint8_t buffer[kPacketRecordCapacity];
    size_t length = 0;
    VM_TRY(Vm_KeloRecord_Encode(&record, buffer, sizeof(buffer), &length));
    VM_TRY(Vm_Mqtt_Publish(&line->Context->Mqtt, line->PacketTopic, buffer, (int)length, 0, false, nullptr));
    return nullptr;
}

// A failed publish is only printed: the packet is already stored and still counts as a valid
// frame.
void __HandlePacket(void* userData, const uint8_t* frame, size_t length) {
    auto* line = (BackendBusLine*)userData;
    BackendContext* context = line->Context;
    const BackendPacketEntry* stored = Backend_Uart_StorePacket(context, line->Number, frame, (int64_t)time(nullptr));
    VmError* error = __PublishPacketRecord(line, *stored);
    if (error != nullptr) {
        Vm_Error_PrintError(error);
        Vm_Error_FreeError(&error);
    }
    __CountValidFrame(context);
}

void __HandleDatagram(void* userData, const uint8_t* frame) {
    __CountValidFrame(((BackendBusLine*)userData)->Context);
}

// Drains the stream, as the pending data may lie in several buffers. Each piece is consumed even
// when the data path fails, otherwise the loop would get the same bytes again without end.
void __HandleUartRead(ustream* stream, int bytesNew) {
    BackendBusLine* line = __LineOfStream(stream);
    for (;;) {
        int length = 0;
        char* bytes = ustream_get_read_buf(stream, &length);
        if (bytes == nullptr || length <= 0) break;
        VmError* error = Backend_Uart_DataPath(line->Context, line, stream, (const uint8_t*)bytes, (size_t)length, true);
        if (error != nullptr) {
            Vm_Error_PrintError(error);
            Vm_Error_FreeError(&error);
        }
        ustream_consume(stream, length);
    }
}

void __HandleUartState(ustream* stream) {
    BackendBusLine* line = __LineOfStream(stream);
    if (stream->eof || stream->write_error) VM_SYSLOG_ERR("Kelo UART of line %d failed", line->Number);
}

VmError* __HandleTransmitMessage(VmMqttContext* mqtt, const mosquitto_message* message, void* userData) {
    auto* line = (BackendBusLine*)userData;
    if (message->payloadlen <= 0) return nullptr;
    // The virtual line has no port: what is sent to it is received on it.
    bool received = line->Number == BACKEND_LINE_VIRTUAL;
    VM_TRY(Backend_Uart_DataPath(line->Context, line, nullptr, (const uint8_t*)message->payload,
                                 (size_t)message->payloadlen, received));
    return nullptr;
}

// B0 marks an unsupported speed, which Backend_Uart_OpenPort rejects.
speed_t __SpeedConstant(int speed) {
    switch (speed) {
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        default: return B0;
    }
}

}  // namespace

// Not wall-clock time: only differences between two results mean anything, and setting the clock
// doesn't disturb them.
int64_t Backend_MonotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void Backend_PrintAndFreeError(VmError* error) {
    if (error == nullptr) return;
    Vm_Error_PrintError(error);
    Vm_Error_FreeError(&error);
}

// The result points at the caller's string, so that string must outlive it.
uci_ptr Backend_SettingsSection(const char* section) {
    uci_ptr ptr{};
    ptr.package = "vemra";
    ptr.section = section;
    return ptr;
}

// Position -1 means that bytes are skipped until the next sync; otherwise it is the index where
// the next byte goes.
void Backend_FrameScanner_Reset(BackendFrameScanner* scanner) { scanner->Position = -1; }

// Position and buffer survive between calls, so a frame may arrive split over several reads.
// Handlers get a pointer into the scanner's buffer, which the next frame overwrites, so they must
// copy what they keep.
void Backend_FrameScanner_Scan(BackendFrameScanner* scanner, const uint8_t* bytes, size_t count,
                               const BackendFrameHandlers* handlers) {
    uint8_t* buffer = scanner->Buffer;
    int32_t p = scanner->Position;
    for (size_t i = 0; i < count; i++) {
        uint8_t c = bytes[i];
        // A sync byte starts a new frame even in the middle of another, whose gathered part is
        // dropped.
        if (c == kSync) {
            buffer[0] = c;
            p = 1;
            continue;
        }
        // Bytes after the sync have their top bit clear; one that doesn't, or a frame outgrowing
        // the buffer, drops everything up to the next sync.
        if ((c & 0x80) != 0 || p < 0 || p >= (int32_t)BACKEND_SCAN_BUFFER_LENGTH) {
            p = -1;
            continue;
        }
        buffer[p] = c;
        int32_t n = p + 1;
        // The protocol in byte 5 decides the layout, so nothing is judged before it is there.
        if (n < 6) {
            p = n;
            continue;
        }
        uint8_t protocol = buffer[5];
        if (protocol == kProtocolPacket) {
            bool complete = false;
            if (p == 9) {
                if (__Checksum(buffer + 1, 8) != buffer[9]) {
                    p = -1;
                    continue;
                }
                // A packet with no data frames ends with its header.
                complete = buffer[8] == 0;
            } else if (p > 9 && (p - 9) % 6 == 0) {
                if (__Checksum(buffer + p - 5, 5) != buffer[p]) {
                    p = -1;
                    continue;
                }
                complete = (p - 9) / 6 == buffer[8];
            }
            if (complete) {
                if (handlers->Packet != nullptr) handlers->Packet(handlers->UserData, buffer, (size_t)n);
                p = -1;
            } else {
                p = n;
            }
        } else if (protocol == kProtocolDatagram) {
            // A datagram has a fixed 16 bytes, the last being the checksum over bytes 1 to 14.
            if (p == 15) {
                if (__Checksum(buffer + 1, 14) == buffer[15] && handlers->Datagram != nullptr)
                    handlers->Datagram(handlers->UserData, buffer);
                p = -1;
            } else {
                p = n;
            }
        } else {
            // Frames of other protocols are gathered but never reported; the next sync or a full
            // buffer ends them.
            p = n;
        }
    }
    scanner->Position = p;
}

// Keeps one entry per line, destination, source, protocol and command, holding the latest data.
// The frame must have passed the scanner, since its frame count is trusted for reading. Use the
// returned pointer before the next store, which may insert into the table.
const BackendPacketEntry* Backend_Uart_StorePacket(BackendContext* context, uint8_t line, const uint8_t* frame,
                                                  int64_t nowSeconds) {
    uint16_t destination = __Get16(frame + 1), source = __Get16(frame + 3), command = __Get16(frame + 6);
    uint8_t protocol = frame[5];
    auto key = std::make_tuple(line, destination, source, protocol, command);
    auto& packets = context->Packets;
    auto it = std::lower_bound(packets.begin(), packets.end(), key, [](const BackendPacketEntry& e, const auto& k) {
        return std::make_tuple(e.Line, e.Destination, e.Source, e.Protocol, e.Command) < k;
    });
    // The lower bound is where a missing key belongs, so inserting there keeps the table sorted
    // for the next binary search.
    if (it == packets.end() || std::make_tuple(it->Line, it->Destination, it->Source, it->Protocol, it->Command) != key) {
        it = packets.insert(it, BackendPacketEntry{});
        it->Line = line;
        it->Destination = destination;
        it->Source = source;
        it->Protocol = protocol;
        it->Command = command;
    }
    uint8_t frameCount = frame[8];
    it->ReceiveTimeSeconds = nowSeconds;
    it->FrameCount = frameCount;
    it->DataLength = (uint16_t)(4 * frameCount);
    for (unsigned f = 0; f < frameCount; f++) {
        const uint8_t* in = frame + kPacketHeaderLength + f * kFrameLength;
        // Puts the top bits back: bit j of the fifth byte belongs to data byte j. With 0x7F as
        // data byte 1 and 0x02 as the fifth byte, the result is 0xFF.
        for (unsigned j = 0; j < 4; j++)
            it->Data[4 * f + j] = (uint8_t)(in[j] | ((in[4] >> j) & 1) << 7);
    }
    context->PacketSetChanged = true;
    return &*it;
}

// Marks each line as having no port without closing one, so it must not run while a line is
// connected.
void Backend_Uart_InitializeLines(BackendContext* context) {
    for (size_t i = 0; i < 3; i++) {
        BackendBusLine* line = &context->Lines[i];
        line->Context = context;
        line->Number = kLines[i].Number;
        line->RawTopic = kLines[i].RawTopic;
        line->PacketTopic = kLines[i].PacketTopic;
        line->HasStream = false;
        line->Fd = -1;
        Backend_FrameScanner_Reset(&line->Scanner);
    }
}

BackendBusLine* Backend_Uart_GetLine(BackendContext* context, uint8_t number) {
    for (BackendBusLine& line : context->Lines)
        if (line.Number == number) return &line;
    return nullptr;
}

// On success the caller owns the descriptor; on failure it is closed and outFd stays untouched.
VmError* Backend_Uart_OpenPort(const char* path, int speed, int* outFd) {
    VM_ASSERT(path != nullptr && outFd != nullptr);
    speed_t speedConstant = __SpeedConstant(speed);
    VM_ASSERT(speedConstant != B0);
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return VM_ERROR_POSIX("Unable to open Kelo UART");
    // A path that is no terminal is used as it is, without line settings.
    if (isatty(fd)) {
        termios tio;
        if (tcgetattr(fd, &tio) != 0) {
            VmError* error = VM_ERROR_POSIX("Unable to open Kelo UART");
            close(fd);
            return error;
        }
        // Raw 8N1 without flow control: bus data is binary, and with software flow control the
        // bytes 0x11 and 0x13 would be taken as control characters.
        cfmakeraw(&tio);
        tio.c_cflag &= ~(tcflag_t)(CSIZE | PARENB | CSTOPB | CRTSCTS);
        tio.c_cflag |= CS8 | CREAD | CLOCAL;
        tio.c_iflag &= ~(tcflag_t)(IXON | IXOFF | IXANY);
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        cfsetispeed(&tio, speedConstant);
        cfsetospeed(&tio, speedConstant);
        if (tcsetattr(fd, TCSANOW, &tio) != 0) {
            VmError* error = VM_ERROR_POSIX("Unable to open Kelo UART");
            close(fd);
            return error;
        }
    }
    *outFd = fd;
    return nullptr;
}

// The stream lives inside the line, so the line must stay at its address while connected.
VmError* Backend_Uart_ConnectToUart(BackendBusLine* line, const char* path, int speed) {
    VM_ASSERT(line != nullptr && !line->HasStream);
    int fd = -1;
    VM_TRY(Backend_Uart_OpenPort(path, speed, &fd));
    line->Fd = fd;
    // Clearing comes first, as it would wipe the callbacks, and these are in place before the
    // descriptor joins the event loop.
    memset(&line->Stream, 0, sizeof(line->Stream));
    line->Stream.stream.notify_read = __HandleUartRead;
    line->Stream.stream.notify_state = __HandleUartState;
    ustream_fd_init(&line->Stream, fd);
    line->HasStream = true;
    return nullptr;
}

void Backend_Uart_CloseLines(BackendContext* context) {
    for (BackendBusLine& line : context->Lines) {
        if (!line.HasStream) continue;
        // Freeing the stream takes the descriptor out of the event loop but doesn't close it,
        // hence the separate close afterwards.
        ustream_free(&line.Stream.stream);
        close(line.Fd);
        line.Fd = -1;
        line.HasStream = false;
    }
}

// Each subscription carries its line as user data. The first failure ends the loop and leaves
// earlier subscriptions in place.
VmError* Backend_Uart_SubscribeTransmitTopics(BackendContext* context) {
    for (size_t i = 0; i < 3; i++)
        VM_TRY(Vm_Mqtt_Subscribe(&context->Mqtt, kLines[i].TransmitTopic, 1, __HandleTransmitMessage,
                                 Backend_Uart_GetLine(context, kLines[i].Number)));
    return nullptr;
}

// Sent bytes are neither scanned nor recorded. If sending or queueing fails, the function returns
// before forwarding and publishing, so nobody is shown bytes that weren't accepted.
VmError* Backend_Uart_DataPath(BackendContext* context, BackendBusLine* line, ustream* fromStream,
                               const uint8_t* bytes, size_t count, bool received) {
    VM_ASSERT(context != nullptr && line != nullptr);
    if (count == 0) return nullptr;
    if (received) {
        BackendFrameHandlers handlers{__HandlePacket, __HandleDatagram, line};
        Backend_FrameScanner_Scan(&line->Scanner, bytes, count, &handlers);
    } else if (context->HasDisplayController) {
        // Accepted means queued here: the bytes are forwarded and published before the controller
        // has answered.
        VM_TRY(Backend_UartRpc_QueueTransmit(context, bytes, count));
    } else {
        if (!line->HasStream) return VM_ERROR_APP("Line %d has no Kelo UART", line->Number);
        int written = ustream_write(&line->Stream.stream, (const char*)bytes, (int)count, false);
        if (written < (int)count) return VM_ERROR_APP("Unable to write to Kelo UART of line %d", line->Number);
    }
    // Recorded first and whatever the broker does: a recording never waits
    // for a publish nor depends on it.
    VmError* recorded =
        received ? Backend_Logger_TakeRawData(context, line->Number, bytes, count, Backend_Logger_NowMs()) : nullptr;
    Backend_KeloTcp_Forward(context, line->Number, fromStream, bytes, count);
    VmError* published = Vm_Mqtt_Publish(&context->Mqtt, line->RawTopic, bytes, (int)count, 0, false, nullptr);
    // Only one error can be returned: when both steps failed, the publish error is printed and
    // freed, and the recording error goes to the caller.
    if (recorded == nullptr) return VM_ERROR_TRACE(published);
    if (published != nullptr) {
        Vm_Error_PrintError(published);
        Vm_Error_FreeError(&published);
    }
    return VM_ERROR_TRACE(recorded);
}
