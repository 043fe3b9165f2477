// Update image stream, signature check and installing: not built yet. These
// stand-ins refuse every stream and every installation, so that nothing
// unchecked is ever taken.
#include "vm-update.h"

#define VM_UPDATE_NOT_AVAILABLE() VM_ERROR_APP("Update streams are not available")

VmError* Vm_Update_ProcessStream(VmUpdateContext*, int, const char*, const char*, const char*, const char*) {
    return VM_UPDATE_NOT_AVAILABLE();
}
VmError* Vm_Update_ProcessDownloadStream(VmUpdateContext*, int) { return VM_UPDATE_NOT_AVAILABLE(); }
VmError* Vm_Update_ProcessUploadStream(VmUpdateContext*, int) { return VM_UPDATE_NOT_AVAILABLE(); }
VmError* Vm_Update_DiscardUploadedImage(VmUpdateContext*) { return VM_UPDATE_NOT_AVAILABLE(); }
VmError* Vm_Update_CanApplyImage(VmUpdateContext*, const VmUpdateCheckResult*, bool, bool, bool* canApply) {
    if (canApply != nullptr) *canApply = false;
    return VM_UPDATE_NOT_AVAILABLE();
}
VmError* Vm_Update_ApplyImage(VmUpdateContext*, const char*, const char*, const char*, const char*, bool, bool,
                              bool, bool* canApply) {
    if (canApply != nullptr) *canApply = false;
    return VM_UPDATE_NOT_AVAILABLE();
}
