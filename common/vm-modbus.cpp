/*
 * Turns a CBOR register map into a libmodbus mapping and carries values between that mapping and
 * the cache entries. LoadConfig reads the items in file order while the loader gathers the table
 * sizes; only then can the tables be allocated and BindParts point each part at its cell.
 * Afterwards Vm_Modbus_SetValue writes values out, and Vm_Modbus_HandleModbusChanges finds client
 * writes by comparing the writable tables with shadow copies. The loading helpers attach what they
 * allocate to the context at once and return early on errors, because a failed load is undone as a
 * whole by FreeContents.
 */
#include "vm-modbus.h"

#include <modbus/modbus.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vm-cbor-buffer.h"
#include "vm-sds-utils.h"

namespace {

// Modbus addresses are 16 bits wide, so a table has at most 65536 cells.
constexpr uint64_t kMaxRegister = 65535;
// Shifting a 64-bit value by 64 or more is undefined in C++.
constexpr uint64_t kMaxShift = 63;

// State of a single load, handed through the readers. It lives on the stack of
// Vm_Modbus_InitializeFromBuffer and owns neither the context nor the bytes.
struct Loader {
    VmModbusContext* Context;
    VmCborBuffer Buffer;
    // Set once the head is accepted; decides whether a special id counts and how the payload's
    // last item is treated.
    uint32_t Version;
    // Table sizes: the largest register used plus one.
    uint32_t Sizes[5];
    // The part of the file being read, for the damage message.
    char Where[48];
};

// An error of the buffer while reading: the file ends early, or an item is
// not what the format puts there. Either way the file is damaged where the
// loader is; the buffer's own message alone would not say so.
VmError* Damaged(const Loader* loader, VmError* error) {
    // Null passes through, so a reader call can be wrapped directly.
    if (error == nullptr)
        return nullptr;
    VmError* damaged = nullptr;
    // A partial error means the bytes ran out; any other error is told as an item that does not
    // fit.
    if (error->Category == Vm_CborBuffer_GetPartialErrorCategory()) {
        damaged = VM_ERROR_APP("Register map file is damaged: it ends inside %s", loader->Where);
    } else {
        // Only the first line of the reader's message is quoted: strcspn gives its length and %.*s
        // stops there.
        const char* message = error->Message != nullptr ? error->Message : "";
        damaged = VM_ERROR_APP("Register map file is damaged: unexpected item in %s (%.*s)", loader->Where,
                               int(strcspn(message, "\n")), message);
    }
    // The old error is freed only now, because the new text is built from its message.
    Vm_Error_FreeError(&error);
    return damaged;
}

// Call this before the reads it describes, since Damaged quotes whatever was set last. The longest
// text used, "value 4294967295 of device 4294967295", has 37 characters and fits; anything longer
// would be cut, not overflow.
__attribute__((format(printf, 2, 3))) void SetWhere(Loader* loader, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(loader->Where, sizeof loader->Where, format, args);
    va_end(args);
}

// One item through a reader of the buffer, its failure told as damage.
template <typename T>
VmError* Read(Loader* loader, VmError* (*reader)(VmCborBuffer*, T*), T* out) {
    VM_TRY(Damaged(loader, reader(&loader->Buffer, out)));
    return nullptr;
}

// A definite array head; an indefinite one is refused.
VmError* ReadCount(Loader* loader, int32_t* outCount) {
    VM_TRY(Read(loader, Vm_CborBuffer_ReadArrayHead, outCount));
    // A negative count stands for an array without a stated length. Callers rely on this check
    // when they cast the count to an unsigned type for allocations and loops.
    if (*outCount < 0)
        return VM_ERROR_APP("Unexpected indefinite array");
    return nullptr;
}

// An array head of exactly `expected` items, else an App error with `message`.
VmError* ExpectArray(Loader* loader, int32_t expected, const char* message) {
    int32_t count = 0;
    VM_TRY(ReadCount(loader, &count));
    if (count != expected)
        return VM_ERROR_APP("%s", message);
    return nullptr;
}

VmError* ReadU64(Loader* loader, uint64_t* out) { return Read(loader, Vm_CborBuffer_ReadUInteger, out); }
VmError* ReadI64(Loader* loader, int64_t* out) { return Read(loader, Vm_CborBuffer_ReadInteger, out); }
VmError* ReadBool(Loader* loader, bool* out) { return Read(loader, Vm_CborBuffer_ReadBoolean, out); }
VmError* ReadIfNull(Loader* loader, bool* out) { return Read(loader, Vm_CborBuffer_ReadIfNull, out); }
// The string handed back belongs to the caller, who frees it with sdsfree or stores it in the
// context for FreeContents.
VmError* ReadText(Loader* loader, sds* out) { return Read(loader, Vm_CborBuffer_ReadSdsString, out); }
VmError* ReadBytes(Loader* loader, sds* out) { return Read(loader, Vm_CborBuffer_ReadSdsBytes, out); }

// Keeps one register per special id, the last one added: id 5 at register 10 and then at register
// 12 leaves a single entry with 12.
VmError* AddSpecialValue(VmModbusContext* context, uint32_t specialId, uint32_t reg) {
    for (uint32_t i = 0; i < context->SpecialValueCount; i++) {
        if (context->SpecialValues[i].SpecialId == specialId) {
            context->SpecialValues[i].Register = reg;
            return nullptr;
        }
    }
    // The result goes into a separate pointer because realloc leaves the old block allocated when
    // it fails, and the context must still be able to free it.
    auto* grown = static_cast<VmModbusSpecialValue*>(
        realloc(context->SpecialValues, (size_t{context->SpecialValueCount} + 1) * sizeof(VmModbusSpecialValue)));
    if (grown == nullptr)
        return VM_ERROR_APP("No mem for special Modbus values");
    context->SpecialValues = grown;
    context->SpecialValues[context->SpecialValueCount++] = {specialId, reg};
    return nullptr;
}

// Resolves the packet and its field in the context's KeloSpec, which therefore has to be loaded
// before the devices.
VmError* LoadPacketValue(Loader* loader, VmKeloCacheValueEntry* entry) {
    VM_TRY(ExpectArray(loader, 4, "Unexpected packet value length"));
    uint64_t destination = 0, source = 0, command = 0;
    VM_TRY(ReadU64(loader, &destination));
    VM_TRY(ReadU64(loader, &source));
    VM_TRY(ReadU64(loader, &command));
    sds fieldId = nullptr;
    // From here on fieldId may own memory, so errors are carried in a variable instead of returned
    // at once, and each path reaches sdsfree.
    VmError* error = ReadText(loader, &fieldId);
    VmKeloSpec* spec = &loader->Context->KeloSpec;
    if (error == nullptr)
        error = Vm_KeloSpec_GetPacketSpecification(spec, 0, static_cast<uint16_t>(destination),
                                                   static_cast<uint16_t>(source), static_cast<uint16_t>(command),
                                                   &entry->PacketSpec);
    if (error == nullptr)
        error = Vm_KeloSpec_GetPacketFieldSpecificationByPacketSpecificationAndFieldId(spec, entry->PacketSpec, fieldId,
                                                                                     &entry->PacketFieldSpec);
    // The lookup can succeed without finding a field. The message uses fieldId, so it has to be
    // made before the string is freed.
    if (error == nullptr && entry->PacketFieldSpec == nullptr)
        error = VM_ERROR_APP("Unknown packet field %s", fieldId);
    sdsfree(fieldId);
    return VM_ERROR_TRACE(error);
}

VmError* LoadDatagramValue(Loader* loader, VmKeloCacheValueEntry* entry) {
    VM_TRY(ExpectArray(loader, 3, "Unexpected datagram value length"));
    bool isNull = false;
    int64_t number = 0;
    // A null item is consumed here; any other item stays in the buffer for the read that follows.
    VM_TRY(ReadIfNull(loader, &isNull));
    if (!isNull) {
        VM_TRY(ReadI64(loader, &number));
        // The flag tells an absent id from an id that is 0.
        entry->HasKnownValueId = true;
        entry->ValueId = static_cast<int16_t>(number);
    }
    VM_TRY(ReadIfNull(loader, &isNull));
    if (!isNull) {
        VM_TRY(ReadI64(loader, &number));
        entry->HasKnownValueIdHash = true;
        entry->ValueIdHash = static_cast<uint32_t>(number);
    }
    VM_TRY(ReadI64(loader, &number));
    entry->SubIndex = static_cast<int8_t>(number);
    return nullptr;
}

// Fills one cache entry. The items have no names in the file, so the order of the reads is the
// format, and an optional item has to be consumed even where its content is ignored.
VmError* LoadValue(Loader* loader, VmKeloCacheValueEntry* entry) {
    int32_t count = 0;
    VM_TRY(ReadCount(loader, &count));
    // An entry of 8 items holds the special id after the datagram value, in
    // every format; only format 0x00010200 gives it a meaning.
    if (count != 7 && count != 8)
        return VM_ERROR_APP("Unexpected value entry length");
    uint64_t type = 0;
    VM_TRY(ReadU64(loader, &type));
    bool isNull = false;
    VM_TRY(ReadIfNull(loader, &isNull));
    if (!isNull)
        VM_TRY(LoadPacketValue(loader, entry));
    VM_TRY(ReadIfNull(loader, &isNull));
    if (!isNull)
        VM_TRY(LoadDatagramValue(loader, entry));
    bool hasSpecialId = false;
    uint64_t specialId = 0;
    if (count == 8) {
        VM_TRY(ReadIfNull(loader, &isNull));
        if (!isNull) {
            VM_TRY(ReadU64(loader, &specialId));
            // In the older formats the id has been read only to reach the sync interval behind it.
            hasSpecialId = loader->Version == VM_MODBUS_CONFIG_VERSION_1_2;
        }
    }
    int64_t syncInterval = 0, expireTimeout = 0, defaultValue = 0;
    VM_TRY(ReadI64(loader, &syncInterval));
    VM_TRY(ReadI64(loader, &expireTimeout));
    VM_TRY(ReadI64(loader, &defaultValue));
    entry->SyncInterval = static_cast<int32_t>(syncInterval);
    entry->ExpireTimeout = static_cast<int32_t>(expireTimeout);

    int32_t partCount = 0;
    VM_TRY(ReadCount(loader, &partCount));
    // The info and its parts are one block, owned through OwnerData.
    auto* info = static_cast<VmModbusValueInfo*>(
        calloc(1, sizeof(VmModbusValueInfo) + size_t(partCount) * sizeof(VmModbusRegisterPart)));
    if (info == nullptr)
        return VM_ERROR_APP("Unable to allocate parts");
    // Attached before the parts are read, so that an error further down leaves the block reachable
    // for FreeContents.
    entry->OwnerData = info;
    // The parts start directly behind the info, so a single free of OwnerData releases both.
    info->Parts = reinterpret_cast<VmModbusRegisterPart*>(info + 1);
    info->PartCount = static_cast<uint32_t>(partCount);
    info->DefaultValue = defaultValue;
    // The type is later used as an index into Sizes; the accepted numbers 0, 1, 3 and 4 stay
    // within its five elements, and element 2 remains 0.
    if (type != VM_MODBUS_TYPE_COIL && type != VM_MODBUS_TYPE_DISCRETE_INPUT &&
        type != VM_MODBUS_TYPE_INPUT_REGISTER && type != VM_MODBUS_TYPE_HOLDING_REGISTER)
        return VM_ERROR_APP("Unexpected Modbus type");
    info->ModbusType = static_cast<uint8_t>(type);

    for (uint32_t k = 0; k < info->PartCount; k++) {
        VM_TRY(ExpectArray(loader, 2, "Unexpected part length"));
        uint64_t reg = 0, shift = 0;
        VM_TRY(ReadU64(loader, &reg));
        VM_TRY(ReadU64(loader, &shift));
        // Compared in 64 bits before narrowing: 4294967296 would otherwise turn into register 0.
        if (reg > kMaxRegister)
            return VM_ERROR_APP("Unexpected register number %llu", static_cast<unsigned long long>(reg));
        if (shift > kMaxShift)
            return VM_ERROR_APP("Unexpected shift %llu", static_cast<unsigned long long>(shift));
        info->Parts[k].Register = static_cast<uint32_t>(reg);
        info->Parts[k].Shift = static_cast<uint32_t>(shift);
        // Grows to the highest register plus one: registers 10, 3 and 12 give 11, 11 and 13. Gaps
        // between used registers therefore exist in the table as well.
        uint32_t& size = loader->Sizes[info->ModbusType];
        if (size < reg + 1)
            size = static_cast<uint32_t>(reg + 1);
        // Runs for each part, so a value in registers 100 and 101 leaves its special id at 101.
        if (info->ModbusType == VM_MODBUS_TYPE_HOLDING_REGISTER && hasSpecialId)
            VM_TRY(AddSpecialValue(loader->Context, static_cast<uint32_t>(specialId), static_cast<uint32_t>(reg)));
    }
    return nullptr;
}

// Reads one device and its values into an entry that calloc has zeroed. The index serves only the
// damage message, where counting starts at 1.
VmError* LoadDevice(Loader* loader, uint32_t index, VmKeloCacheDeviceEntry* device) {
    SetWhere(loader, "device %u", unsigned(index + 1));
    VM_TRY(ExpectArray(loader, 7, "Unexpected device entry length"));
    uint64_t channel = 0, address = 0;
    VM_TRY(ReadU64(loader, &channel));
    if (channel != 0)
        return VM_ERROR_APP("Unexpected channel number");
    VM_TRY(ReadU64(loader, &address));
    device->Address = static_cast<int16_t>(address);
    VM_TRY(ReadBool(loader, &device->SupportsGetChangeset));
    VM_TRY(ReadBool(loader, &device->SupportsGetCaps1));
    VM_TRY(ReadBool(loader, &device->SupportsBvtKnown));
    VM_TRY(ReadBool(loader, &device->SupportsBvt));
    int32_t count = 0;
    VM_TRY(ReadCount(loader, &count));
    // An empty list allocates nothing, because calloc may return null for a size of 0 and that
    // would look like a failure.
    if (count > 0) {
        device->ValueEntries = static_cast<VmKeloCacheValueEntry*>(calloc(size_t(count), sizeof(VmKeloCacheValueEntry)));
        if (device->ValueEntries == nullptr)
            return VM_ERROR_APP("Unable to allocate value entries");
    }
    // Set only after the allocation, so FreeContents never walks a null array. Entries not loaded
    // yet are still zero, and freeing their null OwnerData does nothing.
    device->ValueEntryCount = static_cast<uint32_t>(count);
    for (uint32_t i = 0; i < device->ValueEntryCount; i++) {
        // Renewed for each value: the first value of the third device is reported as "value 1 of
        // device 3".
        SetWhere(loader, "value %u of device %u", unsigned(i + 1), unsigned(index + 1));
        VM_TRY(LoadValue(loader, &device->ValueEntries[i]));
    }
    return nullptr;
}

// Avoids arithmetic on a null table; the part then keeps a null pointer, which the functions that
// read and write values skip.
template <typename T>
T* TableEntry(T* table, uint32_t index) {
    return table == nullptr ? nullptr : table + index;
}

// Gives each part raw pointers into the mapping and the shadows. Both have to be allocated at
// their final size first, and must not be replaced while the parts are in use.
VmError* BindParts(VmModbusContext* context) {
    modbus_mapping_t* mapping = context->Mapping;
    for (uint32_t d = 0; d < context->DeviceEntryCount; d++) {
        const VmKeloCacheDeviceEntry& device = context->DeviceEntries[d];
        for (uint32_t v = 0; v < device.ValueEntryCount; v++) {
            auto* info = static_cast<VmModbusValueInfo*>(device.ValueEntries[v].OwnerData);
            for (uint32_t k = 0; k < info->PartCount; k++) {
                VmModbusRegisterPart& part = info->Parts[k];
                switch (info->ModbusType) {
                    case VM_MODBUS_TYPE_COIL:
                        part.Table = TableEntry(mapping->tab_bits, part.Register);
                        part.Shadow = TableEntry(context->CoilShadow, part.Register);
                        part.Width = 1;
                        break;
                    // Clients cannot write discrete inputs or input registers, so their Shadow
                    // keeps the null from calloc and they are never found changed.
                    case VM_MODBUS_TYPE_DISCRETE_INPUT:
                        part.Table = TableEntry(mapping->tab_input_bits, part.Register);
                        part.Width = 1;
                        break;
                    case VM_MODBUS_TYPE_INPUT_REGISTER:
                        part.Table = TableEntry(mapping->tab_input_registers, part.Register);
                        part.Width = 2;
                        break;
                    // Only holding registers arrive here, since LoadValue refuses types other than
                    // the four known ones.
                    default:
                        part.Table = TableEntry(mapping->tab_registers, part.Register);
                        part.Shadow = TableEntry(context->HoldingRegisterShadow, part.Register);
                        part.Width = 2;
                        break;
                }
            }
            // Needs the pointers bound just above. It writes table and shadow alike, so a default
            // is not mistaken for a client's write.
            Vm_Modbus_SetValue(context, info, info->DefaultValue);
        }
    }
    return nullptr;
}

// Reads the whole file before allocating any table, because the table sizes are known only after
// the last part of the last device.
VmError* LoadConfig(Loader* loader) {
    VmModbusContext* context = loader->Context;
    SetWhere(loader, "the file head");
    VM_TRY(ExpectArray(loader, 4, "Unexpected root length"));
    uint64_t number = 0;
    VM_TRY(ReadU64(loader, &number));
    if (number != VM_MODBUS_CONFIG_MAGIC)
        return VM_ERROR_APP("Unexpected file format");
    VM_TRY(ReadU64(loader, &number));
    if (number != VM_MODBUS_CONFIG_VERSION_1_0 && number != VM_MODBUS_CONFIG_VERSION_1_1 &&
        number != VM_MODBUS_CONFIG_VERSION_1_2)
        return VM_ERROR_APP("Unexpected file format version (0x%08X)", static_cast<unsigned>(number));
    // The cast loses nothing, as the number equals one of the three 32-bit version constants.
    loader->Version = static_cast<uint32_t>(number);
    VM_TRY(ExpectArray(loader, 0, "Unexpected creator version info length"));
    int32_t count = 0;
    VM_TRY(ReadCount(loader, &count));
    // The oldest format has 7 payload items; the other two add one behind the device list.
    if (count != (loader->Version == VM_MODBUS_CONFIG_VERSION_1_0 ? 7 : 8))
        return VM_ERROR_APP("Unexpected payload length %d for file format version 0x%08X", count, loader->Version);

    SetWhere(loader, "the map's description");
    // Strings are read straight into the context, which owns them from then on, even if a later
    // item is refused.
    VM_TRY(ReadText(loader, &context->Id));
    VM_TRY(ReadText(loader, &context->VersionHr));
    VM_TRY(ReadU64(loader, &number));
    context->VersionMr = static_cast<uint32_t>(number);
    VM_TRY(ReadU64(loader, &number));
    context->BuildTimestamp = static_cast<uint32_t>(number);
    VM_TRY(ReadText(loader, &context->Description));
    SetWhere(loader, "the bus description");
    sds specBytes = nullptr;
    VmError* error = ReadBytes(loader, &specBytes);
    // sdslen must not be given a null string, so it is reached only after a successful read.
    if (error == nullptr)
        error = Vm_KeloSpec_InitializeFromBuffer(&context->KeloSpec, specBytes, sdslen(specBytes));
    // Freed before VM_TRY can return, so the temporary bytes go on success and on failure.
    sdsfree(specBytes);
    VM_TRY(error);

    SetWhere(loader, "the device list");
    VM_TRY(ReadCount(loader, &count));
    if (count > 0) {
        context->DeviceEntries =
            static_cast<VmKeloCacheDeviceEntry*>(calloc(size_t(count), sizeof(VmKeloCacheDeviceEntry)));
        if (context->DeviceEntries == nullptr)
            return VM_ERROR_APP("Unable to allocate device entries");
    }
    // As with the value entries, the count follows the allocation, so that cleanup can walk a
    // partly loaded list.
    context->DeviceEntryCount = static_cast<uint32_t>(count);
    for (uint32_t d = 0; d < context->DeviceEntryCount; d++)
        VM_TRY(LoadDevice(loader, d, &context->DeviceEntries[d]));

    if (loader->Version == VM_MODBUS_CONFIG_VERSION_1_2) {
        SetWhere(loader, "the documentation");
        VM_TRY(ReadBytes(loader, &context->Documentation));
    } else if (loader->Version == VM_MODBUS_CONFIG_VERSION_1_1) {
        // Present, not read: passed over whole.
        SetWhere(loader, "the payload's last item");
        VM_TRY(Damaged(loader, Vm_CborBuffer_Skip(&loader->Buffer)));
    }
    // Reading must end exactly at the last byte; if it stops at 90 of 95, the file is refused with
    // 5 bytes left over.
    if (loader->Buffer.ReadIndex != loader->Buffer.WriteIndex)
        return VM_ERROR_APP("Register map file is damaged: %u bytes follow its end",
                            unsigned(loader->Buffer.WriteIndex - loader->Buffer.ReadIndex));

    const uint32_t* sizes = loader->Sizes;
    // libmodbus takes the holding register count before the input register count, so the sizes of
    // types 4 and 3 are passed in that order.
    context->Mapping = modbus_mapping_new(int(sizes[VM_MODBUS_TYPE_COIL]), int(sizes[VM_MODBUS_TYPE_DISCRETE_INPUT]),
                                          int(sizes[VM_MODBUS_TYPE_HOLDING_REGISTER]),
                                          int(sizes[VM_MODBUS_TYPE_INPUT_REGISTER]));
    if (context->Mapping == nullptr)
        return VM_ERROR_APP("Unable to allocate Modbus mapping");
    context->CoilCount = sizes[VM_MODBUS_TYPE_COIL];
    context->HoldingRegisterCount = sizes[VM_MODBUS_TYPE_HOLDING_REGISTER];
    // Only coils and holding registers get shadows, being the tables clients can write. calloc
    // zeroes them as libmodbus zeroes its tables, so cells without a value start out equal too.
    if (context->CoilCount > 0 &&
        (context->CoilShadow = static_cast<uint8_t*>(calloc(context->CoilCount, 1))) == nullptr)
        return VM_ERROR_APP("Unable to allocate Modbus mapping");
    if (context->HoldingRegisterCount > 0 &&
        (context->HoldingRegisterShadow = static_cast<uint16_t*>(calloc(context->HoldingRegisterCount, 2))) == nullptr)
        return VM_ERROR_APP("Unable to allocate Modbus mapping");
    VM_TRY(BindParts(context));
    return nullptr;
}

// Also serves a load that stopped halfway: pointers not reached yet are null, which sdsfree and
// free accept. Resetting the context at the end keeps stale pointers from being freed again.
void FreeContents(VmModbusContext* context) {
    sdsfree(context->Id);
    sdsfree(context->VersionHr);
    sdsfree(context->Description);
    sdsfree(context->Hash);
    sdsfree(context->Documentation);
    VmError* error = Vm_KeloSpec_Finalize(&context->KeloSpec);
    // A failure while finalizing the bus description is dropped, so that the rest is still freed.
    Vm_Error_FreeError(&error);
    for (uint32_t d = 0; d < context->DeviceEntryCount; d++) {
        VmKeloCacheDeviceEntry& device = context->DeviceEntries[d];
        // The infos go first, as they can be reached only through the entries freed next.
        for (uint32_t v = 0; v < device.ValueEntryCount; v++)
            free(device.ValueEntries[v].OwnerData);
        free(device.ValueEntries);
    }
    free(context->DeviceEntries);
    if (context->Mapping != nullptr)
        modbus_mapping_free(context->Mapping);
    free(context->CoilShadow);
    free(context->HoldingRegisterShadow);
    free(context->SpecialValues);
    *context = VmModbusContext{};
}

}  // namespace

const char* Vm_Modbus_GetDefaultConfigFilename(void) {
    return "/etc/vemra/modbus-config.cbor";
}

VmError* Vm_Modbus_Initialize(VmModbusContext* context) {
    sds bytes = nullptr;
    // If the file cannot be read, the function returns here and the context stays as the caller
    // passed it.
    VM_TRY(Vm_SdsUtils_ReadWholeFile(Vm_Modbus_GetDefaultConfigFilename(), &bytes));
    VmError* error = Vm_Modbus_InitializeFromBuffer(context, bytes, sdslen(bytes));
    sdsfree(bytes);
    return VM_ERROR_TRACE(error);
}

// Overwrites the context without freeing what it held, so a loaded one has to be finalized first.
// The bytes have to stay valid only during the call.
VmError* Vm_Modbus_InitializeFromBuffer(VmModbusContext* context, const void* bytes, size_t length) {
    VM_ASSERT(context != nullptr);
    VM_ASSERT(bytes != nullptr || length == 0);
    *context = VmModbusContext{};
    Loader loader{};
    loader.Context = context;
    // Read in place: the buffer only borrows the bytes.
    loader.Buffer.Bytes = static_cast<sds>(const_cast<void*>(bytes));
    // The buffer counts in 32-bit indexes and could not address a longer image.
    if (length > UINT32_MAX)
        return VM_ERROR_APP("Unexpected root length");
    // Marks the end of the readable bytes, as if the image had just been written into the buffer.
    loader.Buffer.WriteIndex = static_cast<uint32_t>(length);
    VmError* error = LoadConfig(&loader);
    // The hash covers the raw bytes as given and is computed only for a map that loaded.
    if (error == nullptr)
        error = Vm_SdsUtils_HexEncodeSha256Hash(bytes, length, &context->Hash);
    // The one place where a failed load is cleaned up, whichever helper reported the error.
    if (error != nullptr) {
        FreeContents(context);
        return VM_ERROR_TRACE(error);
    }
    return nullptr;
}

// Spreads a value over its parts: 0x12345678 with shifts 16 and 0 puts 0x1234 into the first
// register and 0x5678 into the second. A null info is ignored.
void Vm_Modbus_SetValue(VmModbusContext* context, const VmModbusValueInfo* info, int64_t value) {
    if (info == nullptr)
        return;
    for (uint32_t k = 0; k < info->PartCount; k++) {
        const VmModbusRegisterPart& part = info->Parts[k];
        if (part.Table == nullptr)
            continue;
        // The signed shift fills with the sign: -2 gives 0xFFFF at shift 16 and 0xFFFE at shift 0.
        const int64_t v = value >> part.Shift;
        if (part.Width == 1) {
            // Bit tables hold 0 or 1 per byte: libmodbus ORs the bytes into its replies.
            const uint8_t bit = static_cast<uint8_t>(v & 1);
            *static_cast<uint8_t*>(part.Table) = bit;
            // The shadow follows, so the next comparison does not report this write as a client's.
            if (part.Shadow != nullptr)
                *static_cast<uint8_t*>(part.Shadow) = bit;
        } else if (part.Width == 2) {
            const uint16_t word = static_cast<uint16_t>(v);
            *static_cast<uint16_t*>(part.Table) = word;
            if (part.Shadow != nullptr)
                *static_cast<uint16_t*>(part.Shadow) = word;
        }
    }
}

// Rebuilds the whole value even if one part changed: with 0x1234 at shift 16 and 0x5678 at shift
// 0, a client writing 0x9999 to the second register yields 0x12349999.
void Vm_Modbus_HandleModbusChanges(VmModbusContext* context) {
    for (uint32_t d = 0; d < context->DeviceEntryCount; d++) {
        VmKeloCacheDeviceEntry& device = context->DeviceEntries[d];
        for (uint32_t v = 0; v < device.ValueEntryCount; v++) {
            VmKeloCacheValueEntry& entry = device.ValueEntries[v];
            auto* info = static_cast<const VmModbusValueInfo*>(entry.OwnerData);
            bool changed = false;
            uint64_t value = 0;
            for (uint32_t k = 0; k < info->PartCount; k++) {
                const VmModbusRegisterPart& part = info->Parts[k];
                if (part.Table == nullptr)
                    continue;
                uint64_t content = 0;
                if (part.Width == 1) {
                    const uint8_t now = *static_cast<const uint8_t*>(part.Table);
                    content = now;
                    // The shadow takes over the new content at once, so one client write is
                    // reported once. Without a shadow the content still counts towards the value,
                    // but cannot mark it as changed.
                    if (part.Shadow != nullptr && *static_cast<uint8_t*>(part.Shadow) != now) {
                        *static_cast<uint8_t*>(part.Shadow) = now;
                        changed = true;
                    }
                } else if (part.Width == 2) {
                    const uint16_t now = *static_cast<const uint16_t*>(part.Table);
                    content = now;
                    if (part.Shadow != nullptr && *static_cast<uint16_t*>(part.Shadow) != now) {
                        *static_cast<uint16_t*>(part.Shadow) = now;
                        changed = true;
                    }
                }
                // Done for unchanged parts as well, since the result has to be complete. The
                // content is widened to 64 bits without a sign, so a register of 0xFFFF at shift 0
                // adds 65535.
                value |= content << part.Shift;
            }
            // The flag is set but not cleared here; a further change before the entry is consumed
            // replaces the value with the newer one.
            if (changed) {
                entry.ChangedValue = static_cast<int64_t>(value);
                entry.HasChangedValue = true;
            }
        }
    }
}

void Vm_Modbus_Finalize(VmModbusContext* context, VmError** errorSlot) {
    // A null context is accepted and leaves nothing to do.
    if (context != nullptr)
        FreeContents(context);
}
