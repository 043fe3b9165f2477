// Recording JSON formatter: records in, one json-c document out.
#include "vm-orx-json-formatter.h"

#include <algorithm>

#include "sds.h"
#include "vm-json.h"

namespace {

// A string member, or JSON null when the text is absent.
json_object* __NewString(const char* text) { return text != nullptr ? json_object_new_string(text) : nullptr; }

// The cast comes before the division, so the fraction survives: 1234 ms gives 1.234, where an
// integer division would give 1.
double __Seconds(int64_t milliseconds) { return (double)milliseconds / 1000.0; }

// Owns a json_object until released.
struct JsonRef {
    json_object* Object;
    explicit JsonRef(json_object* object) : Object(object) {}
    // json_object_put accepts null, so neither a failed allocation nor a released reference needs
    // a test here.
    ~JsonRef() { json_object_put(Object); }
    JsonRef(const JsonRef&) = delete;
    JsonRef& operator=(const JsonRef&) = delete;
    // Gives the reference to the caller and forgets it. It is called where another json-c
    // container takes the object over; without it the destructor would drop a reference that the
    // container now holds.
    json_object* Release() {
        json_object* object = Object;
        Object = nullptr;
        return object;
    }
};

// Builds the header from the packet's description and from the record that first showed this kind.
// Later records of the kind reuse the header, so "info" keeps the value of that first record even
// when theirs differ.
VmError* __CreateHeader(VmOrxJsonFormatter* formatter, const VmKeloSpecPacket* packet, const VmKeloRecord* record,
                        json_object** outHeader) {
    JsonRef header(json_object_new_object());
    // The capacity is at least 1, so a packet without fields still gets a valid array, which then
    // stays empty.
    JsonRef fields(json_object_new_array_ext((int)std::max<uint32_t>(packet->FieldCount, 1)));
    if (header.Object == nullptr || fields.Object == nullptr) return VM_ERROR_APP("Unable to create header object");
    json_object* h = header.Object;
    // json_object_object_add takes over the value's reference, so the values are not dropped here.
    // A null pointer is stored as JSON null, which is how an absent text or device name keeps its
    // key in the document.
    json_object_object_add(h, "id", __NewString(packet->Id));
    json_object_object_add(h, "description", __NewString(packet->Name));
    json_object_object_add(h, "channel", json_object_new_int(formatter->Channel));
    json_object_object_add(h, "destination_address", json_object_new_int(record->Destination));
    json_object_object_add(h, "source_address", json_object_new_int(record->Source));
    json_object_object_add(h, "protocol_version", json_object_new_int(record->Protocol));
    json_object_object_add(h, "command", json_object_new_int(record->Command));
    json_object_object_add(h, "info", json_object_new_int(record->Reserved));
    json_object_object_add(h, "destination_name",
                           __NewString(packet->DestinationDevice != nullptr ? packet->DestinationDevice->Name : nullptr));
    json_object_object_add(h, "source_name",
                           __NewString(packet->SourceDevice != nullptr ? packet->SourceDevice->Name : nullptr));
    for (uint32_t i = 0; i < packet->FieldCount; ++i) {
        const VmKeloSpecPacketField* field = &packet->Fields[i];
        json_object* f = json_object_new_object();
        if (f == nullptr) return VM_ERROR_APP("Unable to create header field object");
        json_object_object_add(f, "id", __NewString(field->FieldId));
        json_object_object_add(f, "name", __NewString(field->Name));
        json_object_object_add(f, "unit", __NewString(field->UnitText));
        json_object_object_add(f, "unit_code", __NewString(field->UnitCode));
        json_object_array_add(fields.Object, f);
    }
    // The field array changes hands only after the loop. Until then its guard frees it together
    // with the entries already added when the loop returns early.
    json_object_object_add(h, "fields", fields.Release());
    *outHeader = header.Release();
    return nullptr;
}

// The position of the packet kind in Headers; a new kind gets its header.
VmError* __GetHeaderIndex(VmOrxJsonFormatter* formatter, const VmKeloSpecPacket* packet, const VmKeloRecord* record,
                          size_t* outIndex) {
    // Kinds are told apart by the address of their description, not by its content. The look-up
    // therefore relies on the bus description staying in place while the formatter is in use.
    auto& known = formatter->HeaderPackets;
    auto found = std::find(known.begin(), known.end(), packet);
    if (found != known.end()) {
        *outIndex = (size_t)(found - known.begin());
        return nullptr;
    }
    json_object* header = nullptr;
    VM_TRY(__CreateHeader(formatter, packet, record, &header));
    // The vector grows first because its growth can throw, and it can be undone by pop_back if the
    // JSON array then fails. HeaderPackets and Headers must keep the same length and order, since
    // a position found in the one is written out as an index into the other.
    try {
        known.push_back(packet);
    } catch (...) {
        json_object_put(header);
        return VM_ERROR_APP("Unable to create header object");
    }
    // A failed json_object_array_add leaves the reference with the caller, so the header is
    // dropped by hand here.
    if (json_object_array_add(formatter->Headers, header) != 0) {
        known.pop_back();
        json_object_put(header);
        return VM_ERROR_APP("Unable to create header object");
    }
    *outIndex = known.size() - 1;
    return nullptr;
}

// Appends one entry per field to `values` and stops at the first error. What was appended by then
// belongs to the array, which the caller's guard frees.
VmError* __CreateFieldValues(VmOrxJsonFormatter* formatter, const VmKeloSpecPacket* packet,
                             const VmKeloRecord* record, json_object* values) {
    // One string buffer serves all fields of the packet. The loop leaves by break and not by
    // return, so that the sdsfree after it is reached on the error paths too.
    sds text = nullptr;
    VmError* error = nullptr;
    for (uint32_t i = 0; i < packet->FieldCount && error == nullptr; ++i) {
        const VmKeloSpecPacketField* field = &packet->Fields[i];
        int64_t raw = 0;
        int32_t precision = 0;
        int32_t missingParts = 0;
        error = Vm_KeloSpec_GetPacketFieldRawValueInteger(formatter->Spec, field, record->Payload,
                                                          record->PayloadLength, &raw, &precision, &missingParts);
        if (error != nullptr) break;
        // Dividing by the power of ten gives the double nearest to the
        // decimal (548 and precision 1: 54.8, where x 0.1 gives 54.800000000000004).
        double value = precision > 0 ? (double)raw / Vm_KeloSpec_GetPowerOf10(precision)
                                     : (double)raw * Vm_KeloSpec_GetPowerOf10(-precision);
        json_object* f = json_object_new_object();
        if (f == nullptr) {
            error = VM_ERROR_APP("Unable to create field value object");
            break;
        }
        json_object_object_add(f, "field_index", json_object_new_int((int)i));
        // A field with missing parts still gets its entry, with two nulls, so the entry at
        // position i carries field_index i and matches position i of the header's "fields".
        if (missingParts != 0) {
            json_object_object_add(f, "raw_value", nullptr);
            json_object_object_add(f, "value", nullptr);
        } else {
            json_object_object_add(f, "raw_value", json_object_new_double(value));
            // Empties the text of the field before but keeps its memory for this one. The pointer
            // is null until a first value has been formatted.
            if (text != nullptr) sdsclear(text);
            error = Vm_KeloSpec_FormatPacketFieldRawValueFloat(formatter->Spec, field, value, true, &text);
            // When formatting fails, the entry is completed with null and still added below, so
            // that the array owns it. The loop condition then sees the error and ends the loop.
            json_object_object_add(f, "value", error == nullptr ? json_object_new_string_len(text, (int)sdslen(text))
                                                                : nullptr);
        }
        json_object_array_add(values, f);
    }
    sdsfree(text);
    return error != nullptr ? VM_ERROR_TRACE(error) : nullptr;
}

// Looks up the packet's description, makes sure its header exists, and only then decodes values. A
// look-up error is passed on before anything has been added.
VmError* __ProcessPacket(VmOrxJsonFormatter* formatter, const VmKeloRecord* record) {
    VmKeloSpecPacket* packet = nullptr;
    VM_TRY(Vm_KeloSpec_GetPacketSpecification(formatter->Spec, (uint8_t)formatter->Channel, record->Destination,
                                              record->Source, record->Command, &packet));
    size_t headerIndex = 0;
    VM_TRY(__GetHeaderIndex(formatter, packet, record, &headerIndex));
    // Before the first header set there is no array to put values in, so such a packet leaves just
    // its header behind.
    if (formatter->CurrentPackets == nullptr) return nullptr;

    JsonRef object(json_object_new_object());
    JsonRef values(json_object_new_array_ext((int)std::max<uint32_t>(packet->FieldCount, 1)));
    if (object.Object == nullptr || values.Object == nullptr) return VM_ERROR_APP("Unable to create packet object");
    // The values are decoded before the packet joins the document, so an error here leaves no
    // half-filled packet in the header set. A header added above stays.
    VM_TRY(__CreateFieldValues(formatter, packet, record, values.Object));
    json_object_object_add(object.Object, "header_index", json_object_new_int((int)headerIndex));
    json_object_object_add(object.Object, "timestamp", json_object_new_double(__Seconds(record->Timestamp)));
    json_object_object_add(object.Object, "field_values", values.Release());
    // The guard still owns the object during the add and is released only after it has succeeded,
    // because a failed add does not take the reference.
    if (json_object_array_add(formatter->CurrentPackets, object.Object) != 0)
        return VM_ERROR_APP("Unable to create packet object");
    object.Release();
    return nullptr;
}

VmError* __ProcessHeaderset(VmOrxJsonFormatter* formatter, const VmKeloRecord* record) {
    double timestamp = __Seconds(record->Timestamp);
    JsonRef headerset(json_object_new_object());
    if (headerset.Object == nullptr) return VM_ERROR_APP("Unable to create headerset object");
    json_object* packets = json_object_new_array();
    if (packets == nullptr) return VM_ERROR_APP("Unable to create packet array");
    json_object_object_add(headerset.Object, "timestamp", json_object_new_double(timestamp));
    // From here the header set owns the array; the local pointer is kept to fill it later.
    json_object_object_add(headerset.Object, "packets", packets);
    if (json_object_array_add(formatter->Headersets, headerset.Object) != 0)
        return VM_ERROR_APP("Unable to create headerset object");
    // Both pointers only borrow: the set belongs to Headersets and the array to the set. They must
    // not be dropped separately.
    formatter->CurrentHeaderset = headerset.Release();
    formatter->CurrentPackets = packets;
    formatter->Channel = 0;
    // The first set provides both limits. With sets at 5000 and 7000 ms the range becomes 5 to 7;
    // without this step the minimum would stay at the initial 0.
    if (formatter->HeadersetCount == 0) {
        formatter->MinTimestamp = timestamp;
        formatter->MaxTimestamp = timestamp;
    }
    formatter->MinTimestamp = std::min(formatter->MinTimestamp, timestamp);
    formatter->MaxTimestamp = std::max(formatter->MaxTimestamp, timestamp);
    formatter->HeadersetCount++;
    return nullptr;
}

}  // namespace

// Overwrites the array pointers without dropping what they held, so call it on a fresh formatter
// or after Finalize.
VmError* Vm_OrxJsonFormatter_Initialize(VmOrxJsonFormatter* formatter, VmKeloSpec* spec) {
    VM_ASSERT(formatter != NULL);
    VM_ASSERT(spec != NULL);
    formatter->Spec = spec;
    formatter->CurrentHeaderset = nullptr;
    formatter->CurrentPackets = nullptr;
    formatter->Channel = 0;
    formatter->HeadersetCount = 0;
    formatter->MinTimestamp = 0;
    formatter->MaxTimestamp = 0;
    formatter->HeaderPackets.clear();
    formatter->Headers = json_object_new_array();
    if (formatter->Headers == nullptr) return VM_ERROR_APP("Unable to create header array");
    formatter->Headersets = json_object_new_array();
    if (formatter->Headersets == nullptr) {
        Vm_Json_FreeObject(&formatter->Headers);
        return VM_ERROR_APP("Unable to create headerset array");
    }
    return nullptr;
}

VmError* Vm_OrxJsonFormatter_ProcessRecord(VmOrxJsonFormatter* formatter, const VmKeloRecord* record) {
    VM_ASSERT(formatter != NULL);
    VM_ASSERT(formatter->Headers != NULL);
    VM_ASSERT(record != NULL);
    switch (record->Type) {
        case KELO_RECORD_TYPE_HEADER_SET:
            VM_TRY(__ProcessHeaderset(formatter, record));
            break;
        case KELO_RECORD_TYPE_CHANNEL:
            formatter->Channel = record->Channel;
            break;
        case KELO_RECORD_TYPE_PACKET:
            // The protocol is tested before the description is looked up, so a packet of another
            // protocol cannot end the conversion with a look-up error.
            if (record->Protocol == 0x10) VM_TRY(__ProcessPacket(formatter, record));
            break;
        default:
            break;
    }
    return nullptr;
}

// Without a header set the document is still complete: empty arrays, a count of 0 and both
// timestamps 0.
VmError* Vm_OrxJsonFormatter_CreateJsonObject(VmOrxJsonFormatter* formatter, json_object** outObject) {
    VM_ASSERT(formatter != NULL);
    VM_ASSERT(formatter->Headers != NULL);
    VM_ASSERT(outObject != NULL);
    JsonRef root(json_object_new_object());
    if (root.Object == nullptr) return VM_ERROR_APP("Unable to create root object");
    json_object* stats = json_object_new_object();
    if (stats == nullptr) return VM_ERROR_APP("Unable to create headerset stats object");
    json_object_object_add(stats, "headerset_count", json_object_new_int(formatter->HeadersetCount));
    json_object_object_add(stats, "min_timestamp", json_object_new_double(formatter->MinTimestamp));
    json_object_object_add(stats, "max_timestamp", json_object_new_double(formatter->MaxTimestamp));
    // json_object_get adds a reference and copies nothing, so the document and the formatter hold
    // the same arrays. Records processed after this call would therefore show up in a document
    // made before it.
    json_object_object_add(root.Object, "headers", json_object_get(formatter->Headers));
    json_object_object_add(root.Object, "headerset_stats", stats);
    json_object_object_add(root.Object, "headersets", json_object_get(formatter->Headersets));
    *outObject = root.Release();
    return nullptr;
}

VmError* Vm_OrxJsonFormatter_Finalize(VmOrxJsonFormatter* formatter) {
    VM_ASSERT(formatter != NULL);
    Vm_Json_FreeObject(&formatter->Headers);
    Vm_Json_FreeObject(&formatter->Headersets);
    formatter->CurrentHeaderset = nullptr;
    formatter->CurrentPackets = nullptr;
    // Swapping with an empty vector gives the memory back, which clear() would not promise.
    std::vector<const VmKeloSpecPacket*>().swap(formatter->HeaderPackets);
    formatter->Spec = nullptr;
    return nullptr;
}
