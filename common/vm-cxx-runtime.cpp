// What the shared common library sets of the C++ run-time where it carries
// the run-time for its programs (the device's layout, common/CMakeLists.txt).
#ifdef VM_COMMON_CXX_RUNTIME
#include <cstdlib>
#include <exception>

namespace __cxxabiv1 {
// An exception that nothing catches ends the process at once, as the
// default does, but without the default's message that names the
// exception's type: its demangler would be a fifth of the run-time's size.
std::terminate_handler __terminate_handler = std::abort;
}  // namespace __cxxabiv1
#endif
