// Fuzz target: the update server's answer to a query (the release's info
// document), as the file checks read it against installed release data,
// once as it came and once with a valid image signature put in, so that the
// display-firmware, assets and SDK steps run as well.
//
// The checks never fail hard; a document with "version" and "build" strings
// is valid; an SDK archive name always names a file directly inside the SDK
// directory.
#include <json-c/json.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "vm-update.h"

namespace {

constexpr const char* kPublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC/Pe3Oi9pi495y9FINQ75dtNqV\n"
    "2gRRAlPRPS38PBXy/JCIm1LPL7DgqcwG6MsH2ekUOA9VbAjthvdBiwrEDk0ic+6b\n"
    "Afy6icfvqiLXbDzpeNFizgCdWtg10blPGu9RmpE+wk1cy0X9Z3cnSQS36eC9WFcs\n"
    "XSlt6gIg2bX7WVGzOQIDAQAB\n"
    "-----END PUBLIC KEY-----\n";
// SHA-1 RSA signature of the image text below with the key above.
constexpr const char* kImageSignature =
    "B9JITmDhyXoWGJhQxI9dBYFlUg+UnDk19wwG87JX9ir7hs4F/p4TjHA6mEylMtgqvaTHUSHFu2PUzwf3dXMn8UM+MPLsWDLlKqfRgQ36vy/g"
    "Sw1uOpEuoViSnlqz2156Xpw7B95jxTXRf5W/JVy2qf9HGHTvcIti/qQQTDtJ23U=";
constexpr const char* kImage = "release image";
constexpr const char* kSdkDirectory = "/tmp/fuzz-update-sdks";

void Check(bool ok) {
    if (!ok) abort();
}

struct Files {
    std::string Directory, Info, Image, Hmi;
    Files() {
        // A directory of its own, its name always of the same length, so
        // that runs from one seed take the same paths through the checks.
        char pattern[] = "/tmp/fuzz-update-info-XXXXXX";
        Check(mkdtemp(pattern) != nullptr);
        Directory = pattern;
        const std::string& base = Directory;
        Info = base + "/info.json";
        Image = base + "/image.bin";
        Hmi = base + "/hmi.bin";
        FILE* f = fopen(Image.c_str(), "w");
        Check(f != nullptr);
        fputs(kImage, f);
        fclose(f);
        f = fopen(Hmi.c_str(), "w");
        Check(f != nullptr);
        fputs(kImage, f);
        fclose(f);
    }
    ~Files() {
        for (const std::string* path : {&Info, &Image, &Hmi}) unlink(path->c_str());
        rmdir(Directory.c_str());
    }
};

void Write(const std::string& path, const void* data, size_t size) {
    FILE* f = fopen(path.c_str(), "w");
    Check(f != nullptr);
    if (size > 0) Check(fwrite(data, 1, size, f) == size);
    fclose(f);
}

void CheckOnce(VmUpdateContext* context, const Files& files) {
    VmUpdateCheckResult result{};
    VmError* error = Vm_Update_CheckFirmwareInfoAndImageFiles(context, files.Info.c_str(), files.Image.c_str(),
                                                              files.Hmi.c_str(), nullptr, &result);
    Vm_Error_FreeError(&error);
    json_object* doc = result.InfoJson;
    bool valid = json_object_get_type(json_object_object_get(doc, "version")) == json_type_string &&
                 json_object_get_type(json_object_object_get(doc, "build")) == json_type_string;
    Check(result.JsonIsValid == (doc != nullptr && valid));
    Check(result.JsonExists == (doc != nullptr));
    Check(!result.ImageIsValid || result.JsonExists);
    if (result.SdkZipFilename != nullptr) {
        std::string name(result.SdkZipFilename);
        std::string prefix = std::string(kSdkDirectory) + "/firmware-sdk-";
        // One file of the directory: no further slash (a name that begins
        // with the prefix is neither "." nor "..", and dots inside it, as
        // in "firmware-sdk-2025010..zip", name no other directory).
        Check(name.rfind(prefix, 0) == 0);
        Check(name.find('/', prefix.size()) == std::string::npos);
    }
    Vm_Update_FreeCheckResult(&result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Files files;
    VmUpdateContext context{};
    context.Component = VM_UPDATE_COMPONENT_FIRMWARE;
    context.ComponentName = "firmware";
    context.SignatureKey = sdsnew(kPublicKey);
    context.SdkZipDirectory = sdsnew(kSdkDirectory);
    context.SdkZipSupported = context.HmiBinSupported = context.AssetsSupported = true;
    // The first byte picks the installed release data; the rest is the answer.
    uint8_t pick = 0;
    if (size > 0) {
        pick = data[0];
        data++;
        size--;
    }
    if (pick & 1) context.InstalledDatecode = sdsnew("20240100");
    if (pick & 2) context.InstalledBuild = sdsnew(pick & 4 ? "9" : "1.10");

    Write(files.Info, data, size);
    CheckOnce(&context, files);

    json_object* doc = json_tokener_parse(std::string(reinterpret_cast<const char*>(data), size).c_str());
    if (json_object_is_type(doc, json_type_object)) {
        json_object_object_add(doc, "firmwareSignature", json_object_new_string(kImageSignature));
        const char* text = json_object_to_json_string(doc);
        Write(files.Info, text, strlen(text));
        CheckOnce(&context, files);
    }
    json_object_put(doc);
    Vm_Update_Finalize(&context);
    return 0;
}
