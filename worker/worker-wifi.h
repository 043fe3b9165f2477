// What the Wi-Fi actions share (worker-wifi*.cpp).
#pragma once

#include <uci.h>

#include "vm-error.h"

// A lookup record for a named section (or a package, with a null section).
uci_ptr Worker_UciSection(const char* package, const char* section);
// Saves a package of the context; `failure` is the message when it cannot.
[[nodiscard]] VmError* Worker_SaveUciPackage(uci_context* uci, const char* package, const char* failure);
// The key options of an interface section by its encryption: "none" (or
// null) deletes key and key1, "wep" sets key "1" and key1, any other sets
// key and deletes key1.
[[nodiscard]] VmError* Worker_UpdateWifiKeyOptions(uci_context* uci, uci_ptr* section, const char* encryption,
                                                   const char* key, int* changes);
// Whether an encryption setting names an open network (none, or no setting).
bool Worker_IsOpenWifi(const char* encryption);
// The first "wifi-iface" section of the mode ("ap", "sta"); with `create`, a
// new one on "radio0" when there is none (else `outFound` is false).
[[nodiscard]] VmError* Worker_FindWifiInterface(uci_context* uci, const char* mode, bool create, uci_ptr* outSection,
                                                bool* outFound, int* changes);
