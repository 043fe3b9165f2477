/* The yardstick of the web API's start-up: the least a dynamically linked
   CGI program can do. */
#include <stdio.h>

int main(void) {
    fputs("Status: 200\nContent-Type: application/json\n\n{}\n", stdout);
    return 0;
}
