// Fuzz target: the BACnet gateway's configuration container, as uploaded
// through the web API. The container is read item by item; a configuration
// that parses is then read into every object kind, as at start-up.
#include <stdint.h>
#include <stdlib.h>

#include "vbg-cbor.h"
#include "vbg-common.h"
#include "vbg-objects.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vbs_log_level = -1;
    VbgContainer container = {};
    if (!vbg_cbor_read_container(data, size, nullptr, &container)) {
        return 0;
    }
    VbgBinding device;
    vbg_read_binding(jsoncfg_get_object(container.Config, "device"), &device, "kelo");
    for (const VbgObjectRow* row : {&Vbg_Analog_Input_Row, &Vbg_Analog_Value_Row, &Vbg_Binary_Input_Row,
                                    &Vbg_Binary_Value_Row, &Vbg_Multistate_Value_Row, &Vbg_DateTime_Value_Row}) {
        row->Init(container.Config, &device);
        void* record;
        uint32_t instance;
        for (size_t i = 0; row->Get_By_Index(i, &record, &instance); i++) {
            BACNET_CHARACTER_STRING name;
            row->Object_Name(instance, &name);
        }
    }
    vbg_objects_release_all();
    json_object_put(container.Config);
    free(container.CustomSpec);
    return 0;
}
