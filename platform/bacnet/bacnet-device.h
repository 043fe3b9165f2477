// What the application provides to the layer: its Device object and the
// dispatch to its objects. The layer's handlers call these; the application
// defines every one of them (the gateway fills them from its object table).
//
// The function-pointer types are the slots of an object-type row.
#pragma once

#include "bacnet-services.h"

typedef void (*object_init_function)(void);
typedef unsigned (*object_count_function)(void);
typedef uint32_t (*object_index_to_instance_function)(unsigned index);
typedef bool (*object_valid_instance_function)(uint32_t object_instance);
typedef bool (*object_name_function)(uint32_t object_instance, BACNET_CHARACTER_STRING* object_name);
typedef int (*read_property_function)(BACNET_READ_PROPERTY_DATA* rp_data);
typedef bool (*write_property_function)(BACNET_WRITE_PROPERTY_DATA* wp_data);
typedef void (*rpm_property_lists_function)(const int** pRequired, const int** pOptional, const int** pProprietary);
typedef bool (*object_iterate_function)(uint32_t* object_instance);
typedef bool (*object_value_list_function)(uint32_t object_instance, BACNET_PROPERTY_VALUE* value_list);
typedef bool (*object_cov_function)(uint32_t object_instance);
typedef void (*object_cov_clear_function)(uint32_t object_instance);

// One object type's row of functions, in the usual slot order. An
// application whose Init takes arguments keeps a row of its own with the
// same slots.
typedef struct object_functions {
    BACNET_OBJECT_TYPE Object_Type;
    object_init_function Object_Init;
    object_count_function Object_Count;
    object_index_to_instance_function Object_Index_To_Instance;
    object_valid_instance_function Object_Valid_Instance;
    object_name_function Object_Name;
    read_property_function Object_Read_Property;
    write_property_function Object_Write_Property;
    rpm_property_lists_function Object_RPM_List;
    rr_info_function Object_RR_Info;
    object_iterate_function Object_Iterator;
    object_value_list_function Object_Value_List;
    object_cov_function Object_COV;
    object_cov_clear_function Object_COV_Clear;
} object_functions_t;

#ifdef __cplusplus
extern "C" {
#endif

uint32_t Device_Object_Instance_Number(void);
uint16_t Device_Vendor_Identifier(void);
const char* Device_Model_Name(void);
const char* Device_Serial_Number(void);
// The first object whose name equals object_name.
bool Device_Valid_Object_Name(BACNET_CHARACTER_STRING* object_name, BACNET_OBJECT_TYPE* object_type,
                              uint32_t* object_instance);
bool Device_Object_Name_Copy(BACNET_OBJECT_TYPE object_type, uint32_t object_instance,
                             BACNET_CHARACTER_STRING* object_name);
bool Device_Valid_Object_Id(BACNET_OBJECT_TYPE object_type, uint32_t object_instance);
// The object kind's three lists; all empty for an unknown kind.
void Device_Objects_Property_List(BACNET_OBJECT_TYPE object_type, uint32_t object_instance,
                                  special_property_list_t* pPropertyList);
rr_info_function Device_Objects_RR_Info(BACNET_OBJECT_TYPE object_type);
int Device_Read_Property(BACNET_READ_PROPERTY_DATA* rpdata);
bool Device_Write_Property(BACNET_WRITE_PROPERTY_DATA* wp_data);
// COV: the values a notification carries, the object's change flag and its reset.
bool Device_Encode_Value_List(BACNET_OBJECT_TYPE object_type, uint32_t object_instance,
                              BACNET_PROPERTY_VALUE* value_list);
bool Device_COV(BACNET_OBJECT_TYPE object_type, uint32_t object_instance);
void Device_COV_Clear(BACNET_OBJECT_TYPE object_type, uint32_t object_instance);
bool Device_Value_List_Supported(BACNET_OBJECT_TYPE object_type);

#ifdef __cplusplus
}
#endif
