// The BACnet/IP protocol stack in one include.
#pragma once

#include "bacnet-address.h"
#include "bacnet-apdu.h"
#include "bacnet-codec.h"
#include "bacnet-datalink.h"
#include "bacnet-device.h"
#include "bacnet-npdu.h"
#include "bacnet-services.h"
#include "bacnet-text.h"
#include "bacnet-tsm.h"
#include "bacnet-types.h"
