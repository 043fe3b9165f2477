// A Modbus/TCP power meter stand-in on libmodbus: serves input registers
// given on the command line, one client at a time, until killed.
//
//   meter-standin PORT [ADDRESS=VALUE]...     (numbers decimal or 0x hex)
//
// Prints "ready" on standard output once it listens.
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s PORT [ADDRESS=VALUE]...\n", argv[0]);
        return 2;
    }
    modbus_mapping_t* map = modbus_mapping_new(0, 0, 0, 65535);
    for (int i = 2; i < argc; i++) {
        char* rest = nullptr;
        unsigned long address = strtoul(argv[i], &rest, 0);
        if (rest == nullptr || *rest != '=' || address > 65534) {
            fprintf(stderr, "bad register %s\n", argv[i]);
            return 2;
        }
        map->tab_input_registers[address] = (uint16_t)strtoul(rest + 1, nullptr, 0);
    }
    modbus_t* server = modbus_new_tcp("127.0.0.1", atoi(argv[1]));
    int listener = server != nullptr ? modbus_tcp_listen(server, 4) : -1;
    if (listener < 0) {
        perror("listen");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        int client = modbus_tcp_accept(server, &listener);
        if (client < 0) continue;
        uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
        int length;
        while ((length = modbus_receive(server, request)) >= 0)
            if (length > 0) modbus_reply(server, request, length, map);
        close(client);
    }
}
