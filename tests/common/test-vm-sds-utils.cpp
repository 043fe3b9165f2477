/*
 * Tests helpers that build sds strings: encoders, a Base64 decoder, URL and shell quoting, command
 * execution, whole-file reads, address formatting and a libcurl callback. Where a standard tool
 * does the same job, its output on the same bytes is the expected value; elsewhere the expected
 * text is written out. Results come back through an out slot that starts as null and is freed by
 * the caller, and errors come back as the return value. Small wrappers turn both into std::string
 * and test failures.
 */
#include "vm-sds-utils.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testing-helpers.h"

namespace {

using testing_helpers::Headline;
using testing_helpers::Shell;
using testing_helpers::Str;
using testing_helpers::TempDir;

using Encoder = VmError* (*)(const void*, size_t, sds*);

// Serves the encoders that share the Encoder signature. Data is passed with its length, so zero
// bytes inside the input count like others.
std::string Encode(Encoder encoder, const std::string& bytes) {
    sds out = nullptr;
    VmErrorPtr error(encoder(bytes.data(), bytes.size(), &out));
    EXPECT_EQ(error, nullptr) << Headline(error);
    std::string text = Str(out);
    sdsfree(out);
    return text;
}

std::string Base64Lines(const std::string& bytes, int width) {
    sds out = nullptr;
    VmErrorPtr error(Vm_SdsUtils_Base64EncodeMultiline(bytes.data(), bytes.size(), width, &out));
    EXPECT_EQ(error, nullptr) << Headline(error);
    std::string text = Str(out);
    sdsfree(out);
    return text;
}

std::string Decode(const std::string& text) {
    sds out = nullptr;
    VmErrorPtr error(Vm_SdsUtils_Base64Decode(text.c_str(), &out));
    EXPECT_EQ(error, nullptr) << Headline(error);
    std::string bytes = Str(out);
    sdsfree(out);
    return bytes;
}

// The seed fixes the sequence of std::mt19937, so a failing input is the same on each run.
std::string RandomBytes(size_t length, unsigned seed) {
    std::mt19937 rng(seed);
    std::string bytes(length, '\0');
    for (auto& b : bytes) b = (char)(rng() & 0xFF);
    return bytes;
}

// coreutils ends wrapped output with a newline, while the encoder puts newlines only between
// lines. Exactly one is removed, so a surplus newline would still show as a difference.
std::string StripFinalNewline(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Every encoder against coreutils on inputs around the line and group sizes,
// all byte values included.
TEST(VmSdsUtils, EncodersAgreeWithCoreutils) {
    TempDir dir;
    std::string path = dir / "input";
    std::string all;
    for (int i = 0; i < 256; i++) all.push_back((char)i);
    std::vector<std::string> inputs = {"", "a", "ab", "abc", all};
    // The sizes sit on both sides of limits: 16 bytes fill a dump row, 48 bytes fill a
    // 64-character Base64 line and 51 bytes one of 68. The remainders modulo 3 cover each form of
    // padding.
    for (size_t n : {15, 16, 17, 47, 48, 49, 50, 51, 52, 95, 96, 97, 4096, 5000}) inputs.push_back(RandomBytes(n, (unsigned)n));

    for (const auto& input : inputs) {
        SCOPED_TRACE(input.size());
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(input.data(), 1, input.size(), f);
        fclose(f);

        EXPECT_EQ(Encode(Vm_SdsUtils_HexEncode, input), Shell("od -An -v -tx1 " + path + " | tr -d ' \\n'"));
        EXPECT_EQ(Encode(Vm_SdsUtils_Base64Encode, input), Shell("base64 -w0 " + path));
        // Widths round up to a multiple of 4 characters per line.
        struct {
            // The second number is the width that makes coreutils give the same lines: 65 rounds
            // up to 68 and 1 to 4. Zero and negative widths mean no line breaks.
            int ours, coreutils;
        } widths[] = {{64, 64}, {76, 76}, {65, 68}, {1, 4}, {4, 4}, {0, 0}, {-3, 0}};
        for (auto w : widths)
            EXPECT_EQ(Base64Lines(input, w.ours),
                      StripFinalNewline(Shell("base64 -w" + std::to_string(w.coreutils) + " " + path)))
                << "width " << w.ours;

        // sha256sum prints the file name after the digest; the 64 hex digits are the 256 bits.
        std::string sha = Shell("sha256sum " + path).substr(0, 64);
        EXPECT_EQ(Encode(Vm_SdsUtils_HexEncodeSha256Hash, input), sha);
        sds fromFile = nullptr;
        VmErrorPtr error(Vm_SdsUtils_HexEncodeSha256HashFromFile(path.c_str(), &fromFile));
        EXPECT_EQ(error, nullptr) << Headline(error);
        EXPECT_EQ(Str(fromFile), sha);
        sdsfree(fromFile);

        // od ends with a line holding only the final offset, which NF > 1 drops. Without -v it
        // would replace repeated rows with an asterisk. awk turns the decimal offset into
        // hexadecimal, e.g. 16 into 0x00000010.
        std::string dump = Shell("od -Ad -v -tx1 -w16 " + path +
                                 " | awk 'NF > 1 { printf \"0x%08X:\", $1; for (i = 2; i <= NF; i++)"
                                 " printf \" %s\", toupper($i); printf \"\\n\" }'");
        // For empty input the encoder gives a lone newline where the pipeline prints nothing, so
        // that case has its own expected value.
        EXPECT_EQ(Encode(Vm_SdsUtils_HexDumpEncode, input), input.empty() ? "\n" : dump);
        EXPECT_EQ(Encode(Vm_SdsUtils_CDumpEncode, input),
                  Shell("od -An -v -tx1 -w16 " + path +
                        " | awk '{ if (NR > 1) printf \"\\n\"; for (i = 1; i <= NF; i++) printf \"0x%s, \", $i }'"));
    }
}

TEST(VmSdsUtils, EncoderLayouts) {
    EXPECT_EQ(Encode(Vm_SdsUtils_Base64Encode, "abc"), "YWJj");
    EXPECT_EQ(Encode(Vm_SdsUtils_Base64Encode, "ab"), "YWI=");
    EXPECT_EQ(Encode(Vm_SdsUtils_Base64Encode, "a"), "YQ==");
    EXPECT_EQ(Encode(Vm_SdsUtils_Base64Encode, ""), "");

    // 96 bytes make 128 characters. At width 64 that is two full lines and one newline, 129 in
    // all. At width 65, rounded to 68, the first line and its newline take 69, leaving 60.
    std::string bytes96(96, '\x5a');
    std::string two64 = Base64Lines(bytes96, 64);
    EXPECT_EQ(two64.size(), 129u);
    EXPECT_EQ(two64.find('\n'), 64u);
    std::string wide = Base64Lines(bytes96, 65);
    EXPECT_EQ(wide.find('\n'), 68u);
    EXPECT_EQ(wide.size() - 69, 60u);
    EXPECT_EQ(Base64Lines(bytes96, 0).find('\n'), std::string::npos);
    // A width near the top of int must not wrap into a tiny line length.
    EXPECT_EQ(Base64Lines(bytes96, 2147483647).find('\n'), std::string::npos);

    std::string bytes17(17, '\x01');
    bytes17[16] = '\xab';
    EXPECT_EQ(Encode(Vm_SdsUtils_HexDumpEncode, bytes17),
              "0x00000000: 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01\n0x00000010: AB\n");
    std::string c16 = Encode(Vm_SdsUtils_CDumpEncode, bytes17.substr(0, 16));
    EXPECT_EQ(c16.find('\n'), std::string::npos);
    EXPECT_EQ(c16.substr(c16.size() - 6), "0x01, ");
    // Each byte takes six characters, "0x01, ", so a row of 16 ends at 96 and the second row
    // starts there with its newline.
    EXPECT_EQ(Encode(Vm_SdsUtils_CDumpEncode, bytes17).substr(96), "\n0xab, ");
    // The explicit length is needed because the literal begins with a zero byte, which would
    // otherwise end the string at once.
    EXPECT_EQ(Encode(Vm_SdsUtils_HexEncode, std::string("\x00\xff\x10", 3)), "00ff10");

    // A null out slot drops the result; a full one is refused.
    VmErrorPtr error(Vm_SdsUtils_HexEncode("ab", 2, nullptr));
    EXPECT_EQ(error, nullptr);
    sds taken = sdsnew("keep");
    error.reset(Vm_SdsUtils_Base64Encode("ab", 2, &taken));
    EXPECT_NE(error, nullptr);
    EXPECT_STREQ(taken, "keep");
    sdsfree(taken);
}

TEST(VmSdsUtils, Base64DecodeIsLenientAndBounded) {
    // Characters are taken in groups of four after skipping those outside the alphabet, which
    // includes '-' and '_'. An incomplete last group is dropped: "YWJ" gives nothing and "YWJjYQ"
    // only "abc". Padding ends a group but not the text, so "YQ==YQ==" gives "aa". A group of four
    // '=' yields one zero byte.
    struct {
        std::string text, bytes;
    } cases[] = {
        {"YW Jj\n", "abc"},
        {"YQ==YQ==", "aa"},
        {"YWJ", ""},
        {"-_-_-_-_", ""},
        {"", ""},
        {"YWI=", "ab"},
        {"Y\r\nW\tJ\x80j\xff", "abc"},
        {"YWJjYQ", "abc"},
        {"====", std::string(1, '\0')},
    };
    for (const auto& c : cases) EXPECT_EQ(Decode(c.text), c.bytes) << c.text;

    // coreutils output with junk spliced in decodes to the original bytes.
    TempDir dir;
    std::string path = dir / "input";
    std::string input = RandomBytes(3000, 7);
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(input.data(), 1, input.size(), f);
    fclose(f);
    std::string encoded = Shell("base64 -w76 " + path);
    EXPECT_EQ(Decode(encoded), input);
    const char junk[] = " \n\r\t-_!.\x80\xff\x01";
    std::string spliced;
    for (size_t i = 0; i < encoded.size(); i++) {
        spliced.push_back(encoded[i]);
        // The terminating zero of junk is left out, since it would end the text for the decoder.
        // There are 11 junk bytes and one is inserted at each seventh position; 7 and 11 share no
        // factor, so each of them gets its turn.
        if (i % 7 == 0) spliced.push_back(junk[i % (sizeof(junk) - 1)]);
    }
    EXPECT_EQ(Decode(spliced), input);

    // Random junk: never fails, never more than 3 bytes per 4 characters,
    // and characters outside the alphabet never change the result.
    std::mt19937 rng(42);
    for (int round = 0; round < 2000; round++) {
        std::string text(rng() % 64, '\0');
        // Values run from 1 to 255: the decoder takes a C string, and a zero would cut the text
        // short.
        for (auto& ch : text) ch = (char)(1 + rng() % 255);
        std::string bytes = Decode(text);
        // The integer division comes first on purpose: 7 characters hold one full group, so at
        // most 3 bytes may come out.
        EXPECT_LE(bytes.size(), text.size() / 4 * 3);
        std::string alphabetOnly;
        // '=' is kept because it takes a place in a group; dropping it would shift the groups
        // after it. The cast matters because isalnum is undefined for negative char values.
        for (char ch : text)
            if (isalnum((unsigned char)ch) || ch == '+' || ch == '/' || ch == '=') alphabetOnly.push_back(ch);
        EXPECT_EQ(Decode(alphabetOnly), bytes);
    }
}

TEST(VmSdsUtils, UrlEscapingAndFormParams) {
    // The scratch string starts out longer than the results, so leftovers from an earlier call
    // would show if the function appended or kept the old length.
    sds scratch = sdsnew("left over from an earlier and longer call");
    struct {
        std::string text, escaped;
    } cases[] = {{"a b&c~", "a%20b%26c~"}, {"", ""}, {"AZaz09-._~", "AZaz09-._~"}, {"\xff/=%", "%FF%2F%3D%25"}};
    for (const auto& c : cases) {
        VmErrorPtr error(Vm_SdsUtils_UrlEscapeString(c.text.c_str(), &scratch));
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(Str(scratch), c.escaped);
    }
    // Every byte value against Python's percent-encoding with nothing kept safe.
    std::string all;
    for (int i = 1; i < 256; i++) all.push_back((char)i);
    VmErrorPtr error(Vm_SdsUtils_UrlEscapeString(all.c_str(), &scratch));
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(Str(scratch),
              Shell("/usr/bin/python3 -c \"import urllib.parse; print(urllib.parse.quote(bytes(range(1, 256)), "
                    "safe=''), end='')\""));

    // The separator depends on what the body already holds: none goes before the first pair, and
    // '&' goes before the second. The scratch string carries the escaped value and is reused by
    // both calls.
    sds body = sdsempty();
    error.reset(Vm_SdsUtils_AppendFormParams(&body, &scratch, "user", "x y"));
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(Str(body), "user=x%20y");
    error.reset(Vm_SdsUtils_AppendFormParams(&body, &scratch, "mode", "1"));
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(Str(body), "user=x%20y&mode=1");
    sdsfree(body);
    sdsfree(scratch);

    // An empty scratch slot gets a string of its own.
    sds fresh = nullptr;
    error.reset(Vm_SdsUtils_UrlEscapeString("a b", &fresh));
    EXPECT_EQ(Str(fresh), "a%20b");
    sdsfree(fresh);
}

// A null status is passed on as it is, for callers that do not want the exit status. A command
// that exits with an error is still a successful call here; only its status tells.
std::string RunCommand(const std::string& command, int* status) {
    sds out = nullptr;
    VmErrorPtr error(Vm_SdsUtils_ExecuteCommand(command.c_str(), &out, status));
    EXPECT_EQ(error, nullptr) << Headline(error);
    std::string text = Str(out);
    sdsfree(out);
    return text;
}

TEST(VmSdsUtils, ExecuteCommandCollectsOutputAndReportsExitStatus) {
    // A command killed by a signal reports 128 plus the signal number, so 137 for signal 9. The
    // output may hold zero bytes. 100000 characters exceed the usual pipe capacity on Linux, so
    // the output has to be drained while the command runs.
    struct {
        const char* command;
        std::string output;
        int status;
    } cases[] = {
        {"printf abc", "abc", 0},
        {"exit 3", "", 3},
        {"false", "", 1},
        {"printf partial; exit 7", "partial", 7},
        {"kill -9 $$", "", 128 + 9},
        {"printf 'a\\000b'", std::string("a\0b", 3), 0},
        {"head -c 100000 /dev/zero | tr '\\0' x", std::string(100000, 'x'), 0},
    };
    for (const auto& c : cases) {
        // None of the commands gives -100, so a status slot left unwritten would be noticed.
        int status = -100;
        EXPECT_EQ(RunCommand(c.command, &status), c.output) << c.command;
        EXPECT_EQ(status, c.status) << c.command;
    }
    // Without a status slot and without an out slot.
    EXPECT_EQ(RunCommand("exit 1", nullptr), "");
    VmErrorPtr error(Vm_SdsUtils_ExecuteCommand("printf dropped", nullptr));
    EXPECT_EQ(error, nullptr);
    int status = 0;
    // With no command to run, the status slot is still written and gets -1, which no exit status
    // can be.
    error.reset(Vm_SdsUtils_ExecuteCommand(nullptr, nullptr, &status));
    EXPECT_EQ(Headline(error), "Empty command");
    EXPECT_EQ(status, -1);
}

// Whatever a value holds, once quoted it reaches the program as one unchanged
// argument and runs nothing.
TEST(VmSdsUtils, ShellQuotingKeepsValuesInert) {
    TempDir dir;
    // Several values below try to create this file by different quoting tricks. It must still be
    // missing after all of them have run.
    std::string canary = dir / "canary";
    const std::string values[] = {
        "",
        "plain",
        "two words",
        "it's",
        "''",
        "'",
        "\"; touch " + canary + "; \"",
        "$(touch " + canary + ")",
        "`touch " + canary + "`",
        "'; touch " + canary + "; '",
        "a\\b\\",
        "line\nbreak",
        "*",
        "$HOME ${PATH} !x &|<>",
        "-n",
    };
    for (const auto& value : values) {
        // printf repeats its format for each argument, so the bars count the arguments. Unquoted,
        // "two words" would print "two|words|second|" instead of "two words|second|".
        sds command = sdsnew("printf '%s|' ");
        VmErrorPtr error(Vm_SdsUtils_AppendShellQuoted(&command, value.c_str()));
        ASSERT_EQ(error, nullptr);
        // sdscat may move the string when it grows, so the returned pointer has to replace the old
        // one.
        command = sdscat(command, " ");
        error.reset(Vm_SdsUtils_AppendShellQuoted(&command, "second"));
        ASSERT_EQ(error, nullptr);
        int status = -1;
        EXPECT_EQ(RunCommand(command, &status), value + "|second|") << command;
        EXPECT_EQ(status, 0);
        sdsfree(command);
    }
    EXPECT_NE(access(canary.c_str(), F_OK), 0);

    // A null slot is accepted and gets a new string. Quotes are added even where the value needs
    // none.
    sds fresh = nullptr;
    VmErrorPtr error(Vm_SdsUtils_AppendShellQuoted(&fresh, "x"));
    EXPECT_EQ(Str(fresh), "'x'");
    sdsfree(fresh);
}

TEST(VmSdsUtils, WholeReads) {
    TempDir dir;
    // Sizes around the 4096-byte read: every boundary of the growth loop.
    for (size_t n : {0, 1, 4095, 4096, 4097, 8192, 100001}) {
        std::string content = RandomBytes(n, (unsigned)n);
        std::string path = dir / ("f" + std::to_string(n));
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);

        sds out = nullptr;
        VmErrorPtr error(Vm_SdsUtils_ReadWholeFile(path.c_str(), &out));
        ASSERT_EQ(error, nullptr) << Headline(error);
        EXPECT_EQ(Str(out), content) << n;
        sdsfree(out);

        // The slot still points at freed memory after sdsfree, so it is cleared before reuse. The
        // same file is then read through a stream, which the test opened and has to close itself.
        out = nullptr;
        f = fopen(path.c_str(), "rb");
        error.reset(Vm_SdsUtils_ReadWholeStream(f, &out));
        fclose(f);
        ASSERT_EQ(error, nullptr);
        EXPECT_EQ(Str(out), content) << n;
        sdsfree(out);
    }

    // A pipe delivers in pieces; reading goes on until the writer closes.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string expected;
    for (int i = 0; i < 50; i++) expected += std::string(1000 + i, (char)('a' + i % 26));
    // The pieces are 1000 to 1049 bytes long, so they do not line up with the read size. Closing
    // the write end is what gives the reader its end of file; without it the read would wait
    // forever.
    std::thread writer([&] {
        for (int i = 0; i < 50; i++) {
            std::string piece(1000 + i, (char)('a' + i % 26));
            EXPECT_EQ(write(fds[1], piece.data(), piece.size()), (ssize_t)piece.size());
        }
        close(fds[1]);
    });
    sds out = nullptr;
    VmErrorPtr error(Vm_SdsUtils_ReadWholeFd(fds[0], &out));
    // Joining first keeps the read end open for as long as the writer may be writing; a write to a
    // pipe without a reader raises SIGPIPE.
    writer.join();
    close(fds[0]);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(Str(out), expected);
    sdsfree(out);

    out = nullptr;
    std::string missing = dir / "missing";
    error.reset(Vm_SdsUtils_ReadWholeFile(missing.c_str(), &out));
    EXPECT_EQ(Headline(error), "Unable to open file: " + missing);
    EXPECT_EQ(out, nullptr);

    // A directory opens but cannot be read.
    int dirFd = open(dir.Path.c_str(), O_RDONLY);
    error.reset(Vm_SdsUtils_ReadWholeFd(dirFd, &out));
    close(dirFd);
    ASSERT_NE(error, nullptr);
    // The failure comes from the system call, so the error carries the POSIX category. The slot
    // stays null, with no partial string left to free.
    EXPECT_EQ(error->Category, Vm_Error_GetPosixErrorCategory());
    EXPECT_EQ(Headline(error).rfind("Unable to read string", 0), 0u);
    EXPECT_EQ(out, nullptr);

    // Hashing a missing file reports the same message as reading it.
    error.reset(Vm_SdsUtils_HexEncodeSha256HashFromFile(missing.c_str(), &out));
    EXPECT_EQ(Headline(error), "Unable to open file: " + missing);
}

TEST(VmSdsUtils, FormatAddress) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(8080);
    inet_pton(AF_INET, "192.0.2.1", &v4.sin_addr);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(47808);
    inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
    // The copy keeps the family and port; only the address is replaced. An IPv4 address mapped
    // into IPv6 is expected to keep its "::ffff:" prefix.
    sockaddr_in6 mapped = v6;
    inet_pton(AF_INET6, "::ffff:10.0.0.7", &mapped.sin6_addr);
    struct {
        const sockaddr* address;
        const char* text;
        int port;
    } cases[] = {{(sockaddr*)&v4, "192.0.2.1", 8080},
                 {(sockaddr*)&v6, "2001:db8::1", 47808},
                 {(sockaddr*)&mapped, "::ffff:10.0.0.7", 47808}};
    // The ports were stored in network byte order with htons and are expected back in host order,
    // e.g. 8080.
    for (const auto& c : cases) {
        sds text = nullptr;
        int port = 0;
        VmErrorPtr error(Vm_SdsUtils_FormatAddress(c.address, &port, &text));
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(Str(text), c.text);
        EXPECT_EQ(port, c.port);
        sdsfree(text);
    }
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    sds text = nullptr;
    // AF_UNIX has the number 1 on Linux, which the message shows. The text slot stays null on this
    // path.
    VmErrorPtr error(Vm_SdsUtils_FormatAddress((sockaddr*)&local, nullptr, &text));
    EXPECT_EQ(Headline(error), "Unexpected address family 1");
    EXPECT_EQ(text, nullptr);
}

// libcurl fills a string through the callback; a transfer the string cannot
// take is failed, not reported as complete.
TEST(VmSdsUtils, CurlWriteCallbackAndBuffers) {
    TempDir dir;
    std::string path = dir / "download";
    // At this size libcurl delivers the file in several calls, so the body is right only if each
    // call appends to what came before. A file URL keeps the test off the network.
    std::string content = RandomBytes(200000, 3);
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);

    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    sds body = nullptr;
    std::string url = "file://" + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Vm_SdsUtils_AppendCurlData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    EXPECT_EQ(Str(body), content);
    sdsfree(body);
    // Without a string to write to, the callback reports fewer bytes than it was given, which
    // libcurl turns into CURLE_WRITE_ERROR.
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    EXPECT_EQ(curl_easy_perform(curl), CURLE_WRITE_ERROR);
    curl_easy_cleanup(curl);

    sds slot = nullptr;
    EXPECT_EQ(Vm_SdsUtils_AppendCurlData((char*)"ab", 1, 2, &slot), 2u);
    // The product of size and count would be SIZE_MAX + 1 and wrap to 0. The callback returns 0
    // and leaves the string at "ab".
    EXPECT_EQ(Vm_SdsUtils_AppendCurlData((char*)"ab", SIZE_MAX / 2 + 1, 2, &slot), 0u);
    EXPECT_EQ(Str(slot), "ab");

    VmErrorPtr error(Vm_SdsUtils_AppendBuffer(&slot, "cd", 2));
    EXPECT_EQ(Str(slot), "abcd");
    error.reset(Vm_SdsUtils_AppendBuffer(nullptr, "cd", 2));
    EXPECT_EQ(Headline(error), "Null pointer");
    // Freeing also clears the slot, which is why the second call finds nothing to do. A null slot
    // address is accepted too.
    Vm_SdsUtils_Free(&slot);
    EXPECT_EQ(slot, nullptr);
    Vm_SdsUtils_Free(&slot);
    Vm_SdsUtils_Free(nullptr);

    // The slot is null again after the calls above. The new string has room for 10000 bytes but a
    // length of 0, so the reserved space does not count as content.
    error.reset(Vm_SdsUtils_CreateWithCapacity(10000, &slot));
    ASSERT_EQ(error, nullptr);
    EXPECT_EQ(sdslen(slot), 0u);
    EXPECT_GE(sdsavail(slot), 10000u);
    sdsfree(slot);
}

}  // namespace
