// The real-time clock's time registers as the task runner reads them
// (worker-rtc.cpp).
#pragma once

#include <stdint.h>
#include <time.h>

#include "vm-error.h"

// The seven BCD registers from 0x10 (seconds, minutes, hours, weekday, day,
// month, year in the century) as a UTC time of the years 2000 to 2099; the
// weekday is ignored, the day not compared with the month's length. A field
// out of its range fails ("Month value out of range", ...).
VmError* Worker_DecodeRtcTime(const uint8_t registers[7], struct tm* pTime);
