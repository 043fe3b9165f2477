/* Loaded with LD_PRELOAD into the program under test: sleep() returns at
   once, so that a wait of many seconds (the forced second reboot) does not
   hold up a test. Other clocks and waits are untouched. */
unsigned int sleep(unsigned int seconds) {
    (void)seconds;
    return 0;
}
