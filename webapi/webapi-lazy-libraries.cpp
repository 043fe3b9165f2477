// libmosquitto, OpenSSL's libcrypto, libcurl and libmodbus, each loaded on its first
// use. The web API runs once per request and most requests need none of
// them, yet loading them (OpenSSL above all, also through libmosquitto)
// costs more than the rest of a request. The program is linked with
// --wrap for every function named here (webapi/CMakeLists.txt), so its
// calls come to these __wrap_ definitions: the first opens the library (the
// system's search path only: the program runs set-user-id) and each goes on
// to the library's own function. A function of these libraries that is
// called but not wrapped links its library at start-up again, as before.
#include <curl/curl.h>
#include <dlfcn.h>
#include <errno.h>
#include <modbus.h>
#include <mosquitto.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdarg.h>

namespace {

// The static is set on the first call only, so a failed load is remembered too and not tried again
// in this process. RTLD_NOW resolves the library's symbols at once, turning a missing one into a
// failed load here rather than a crash at a later call; RTLD_LOCAL keeps its symbols out of other
// libraries' lookups. A name the library lacks gives nullptr, just as a missing library does.
void* Mosquitto(const char* name) {
    static void* library = dlopen("libmosquitto.so.1", RTLD_NOW | RTLD_LOCAL);
    return library != nullptr ? dlsym(library, name) : nullptr;
}

// Opened by its own name even if libmosquitto has already brought it in: dlopen then returns the
// loaded copy and counts one more use.
void* Crypto(const char* name) {
    static void* library = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    return library != nullptr ? dlsym(library, name) : nullptr;
}

// Serves the handwritten wrappers at the end, two of which take variable arguments that VM_LAZY
// cannot pass on.
void* Curl(const char* name) {
    static void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    return library != nullptr ? dlsym(library, name) : nullptr;
}

// The number in the library name stands for its binary interface, here as in the other loaders, so
// it must fit the headers that this program is compiled with.
void* Modbus(const char* name) {
    static void* library = dlopen("libmodbus.so.5", RTLD_NOW | RTLD_LOCAL);
    return library != nullptr ? dlsym(library, name) : nullptr;
}

}  // namespace

// Defines __wrap_NAME(PARAMS) calling the library's NAME(ARGS) (found by
// LOADER), or returning FAIL when the library cannot be loaded.
#define VM_LAZY(loader, result, name, params, args, fail)                \
    extern "C" result __wrap_##name params {                             \
        static auto* real = (decltype(&::name))loader(#name);            \
        return real != nullptr ? real args : fail;                       \
    }
// The form for functions without a result: if the library is missing, the call simply does
// nothing. That suits the free and destroy functions, because the matching constructors have then
// returned nullptr and there is no object to release. In both macros decltype only takes the type
// from the header and makes no reference to the symbol, so the wrapper itself does not link the
// library.
#define VM_LAZY_VOID(loader, name, params, args)                         \
    extern "C" void __wrap_##name params {                               \
        static auto* real = (decltype(&::name))loader(#name);            \
        if (real != nullptr) real args;                                  \
    }

// Becomes __wrap_mosquitto_lib_init(void), which looks up "mosquitto_lib_init" once and calls it.
// The last argument must be what callers already take as failure: an error code, nullptr, -1 for a
// socket, or 0 for the digest functions, where 1 is success. With 0 from EVP_DigestVerifyFinal, a
// missing library cannot pass for a valid signature. Forms such as (errno = ENOSYS, nullptr) also
// set errno or an output value first; their parentheses keep the comma from splitting the macro
// argument.
VM_LAZY(Mosquitto, int, mosquitto_lib_init, (void), (), MOSQ_ERR_NOT_SUPPORTED)
VM_LAZY(Mosquitto, int, mosquitto_lib_cleanup, (void), (), MOSQ_ERR_NOT_SUPPORTED)
VM_LAZY(Mosquitto, struct mosquitto*, mosquitto_new, (const char* id, bool clean_session, void* obj),
        (id, clean_session, obj), (errno = ENOSYS, nullptr))
VM_LAZY_VOID(Mosquitto, mosquitto_destroy, (struct mosquitto * mosq), (mosq))
VM_LAZY(Mosquitto, int, mosquitto_int_option, (struct mosquitto * mosq, enum mosq_opt_t option, int value),
        (mosq, option, value), MOSQ_ERR_NOT_SUPPORTED)
VM_LAZY(Mosquitto, int, mosquitto_connect, (struct mosquitto * mosq, const char* host, int port, int keepalive),
        (mosq, host, port, keepalive), MOSQ_ERR_NOT_SUPPORTED)
VM_LAZY(Mosquitto, int, mosquitto_reconnect, (struct mosquitto * mosq), (mosq), MOSQ_ERR_NOT_SUPPORTED)
VM_LAZY(Mosquitto, int, mosquitto_disconnect, (struct mosquitto * mosq), (mosq), MOSQ_ERR_NOT_SUPPORTED)
VM_LAZY(Mosquitto, int, mosquitto_publish,
        (struct mosquitto * mosq, int* mid, const char* topic, int payloadlen, const void* payload, int qos,
         bool retain),
        (mosq, mid, topic, payloadlen, payload, qos, retain), MOSQ_ERR_NOT_SUPPORTED)
VM_LAZY(Mosquitto, int, mosquitto_subscribe, (struct mosquitto * mosq, int* mid, const char* sub, int qos),
        (mosq, mid, sub, qos), MOSQ_ERR_NOT_SUPPORTED)
VM_LAZY(Mosquitto, int, mosquitto_loop_read, (struct mosquitto * mosq, int max_packets), (mosq, max_packets),
        MOSQ_ERR_NOT_SUPPORTED)
VM_LAZY(Mosquitto, int, mosquitto_loop_write, (struct mosquitto * mosq, int max_packets), (mosq, max_packets),
        MOSQ_ERR_NOT_SUPPORTED)
VM_LAZY(Mosquitto, int, mosquitto_loop_misc, (struct mosquitto * mosq), (mosq), MOSQ_ERR_NOT_SUPPORTED)
VM_LAZY(Mosquitto, int, mosquitto_socket, (struct mosquitto * mosq), (mosq), -1)
VM_LAZY(Mosquitto, bool, mosquitto_want_write, (struct mosquitto * mosq), (mosq), false)
VM_LAZY(Mosquitto, int, mosquitto_topic_matches_sub, (const char* sub, const char* topic, bool* result),
        (sub, topic, result), (*result = false, MOSQ_ERR_NOT_SUPPORTED))
VM_LAZY(Mosquitto, int, mosquitto_will_set,
        (struct mosquitto * mosq, const char* topic, int payloadlen, const void* payload, int qos, bool retain),
        (mosq, topic, payloadlen, payload, qos, retain), MOSQ_ERR_NOT_SUPPORTED)
VM_LAZY_VOID(Mosquitto, mosquitto_message_callback_set,
             (struct mosquitto * mosq,
              void (*on_message)(struct mosquitto*, void*, const struct mosquitto_message*)),
             (mosq, on_message))

VM_LAZY(Crypto, EVP_MD_CTX*, EVP_MD_CTX_new, (void), (), nullptr)
VM_LAZY_VOID(Crypto, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
VM_LAZY(Crypto, const EVP_MD*, EVP_sha256, (void), (), nullptr)
VM_LAZY(Crypto, int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl), (ctx, type, impl), 0)
VM_LAZY(Crypto, int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t cnt), (ctx, d, cnt), 0)
VM_LAZY(Crypto, int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s), (ctx, md, s), 0)

VM_LAZY(Modbus, modbus_mapping_t*, modbus_mapping_new,
        (int nb_bits, int nb_input_bits, int nb_registers, int nb_input_registers),
        (nb_bits, nb_input_bits, nb_registers, nb_input_registers), (errno = ENOSYS, nullptr))
VM_LAZY_VOID(Modbus, modbus_mapping_free, (modbus_mapping_t * mb_mapping), (mb_mapping))

VM_LAZY(Crypto, const EVP_MD*, EVP_sha1, (void), (), nullptr)
VM_LAZY(Crypto, int, EVP_DigestVerifyInit,
        (EVP_MD_CTX * ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e, EVP_PKEY* pkey),
        (ctx, pctx, type, e, pkey), 0)
VM_LAZY(Crypto, int, EVP_DigestVerifyUpdate, (EVP_MD_CTX * ctx, const void* data, size_t dsize),
        (ctx, data, dsize), 0)
VM_LAZY(Crypto, int, EVP_DigestVerifyFinal, (EVP_MD_CTX * ctx, const unsigned char* sig, size_t siglen),
        (ctx, sig, siglen), 0)
VM_LAZY_VOID(Crypto, EVP_PKEY_free, (EVP_PKEY * pkey), (pkey))
VM_LAZY(Crypto, BIO*, BIO_new_mem_buf, (const void* buf, int len), (buf, len), nullptr)
VM_LAZY(Crypto, int, BIO_free, (BIO * a), (a), 0)
VM_LAZY(Crypto, EVP_PKEY*, PEM_read_bio_PUBKEY, (BIO * bp, EVP_PKEY** x, pem_password_cb* cb, void* u),
        (bp, x, cb, u), nullptr)

extern "C" CURL* __wrap_curl_easy_init(void) {
    // Here the type and the name are written by hand. A misspelt name would still compile, but the
    // lookup would give nullptr and the wrapper would behave as if the library were missing.
    static auto* real = (CURL * (*)(void)) Curl("curl_easy_init");
    return real != nullptr ? real() : nullptr;
}

extern "C" void __wrap_curl_easy_cleanup(CURL* curl) {
    static auto* real = (void (*)(CURL*))Curl("curl_easy_cleanup");
    // Without the library curl_easy_init has returned nullptr, so there is no handle to clean up.
    if (real != nullptr) real(curl);
}

extern "C" CURLcode __wrap_curl_easy_perform(CURL* curl) {
    static auto* real = (CURLcode(*)(CURL*))Curl("curl_easy_perform");
    // Any code other than CURLE_OK tells the caller that no transfer took place.
    return real != nullptr ? real(curl) : CURLE_FAILED_INIT;
}

// The option's number tells the type of its one argument.
extern "C" CURLcode __wrap_curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    // The cast keeps the "..." because a variadic function must be called through a variadic type;
    // a fixed argument list would be undefined behaviour.
    static auto* real = (CURLcode(*)(CURL*, CURLoption, ...))Curl("curl_easy_setopt");
    // Returns before va_start, so this path owes no va_end.
    if (real == nullptr) return CURLE_FAILED_INIT;
    va_list arguments;
    va_start(arguments, option);
    CURLcode result;
    // A variadic argument cannot be handed on unread; it has to be fetched with its exact type.
    // libcurl numbers its options in blocks of 10000 per type, and the tests go upwards, each
    // relying on the ones before. CURLOPT_TIMEOUT (13) is read as long, CURLOPT_URL (10002) as a
    // pointer, CURLOPT_WRITEFUNCTION (20011) as a function pointer. Callers must therefore pass
    // 1L, not 1, for a long option.
    if (option < CURLOPTTYPE_OBJECTPOINT)
        result = real(curl, option, va_arg(arguments, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        result = real(curl, option, va_arg(arguments, void*));
    else if (option < CURLOPTTYPE_OFF_T)
        result = real(curl, option, va_arg(arguments, void (*)(void)));
    else if (option < CURLOPTTYPE_BLOB)
        result = real(curl, option, va_arg(arguments, curl_off_t));
    else
        result = real(curl, option, va_arg(arguments, void*));
    // Each branch only stores its result, so that all of them come through here before returning.
    va_end(arguments);
    return result;
}

// Every kind of information is written through one pointer.
extern "C" CURLcode __wrap_curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    static auto* real = (CURLcode(*)(CURL*, CURLINFO, ...))Curl("curl_easy_getinfo");
    // The caller's output variable is not written in this case, so the code must be checked before
    // the value is used.
    if (real == nullptr) return CURLE_FAILED_INIT;
    va_list arguments;
    va_start(arguments, info);
    // One read is enough for long*, char** or double*, since libcurl picks the real type from
    // `info`; no split by number as in curl_easy_setopt is needed.
    CURLcode result = real(curl, info, va_arg(arguments, void*));
    va_end(arguments);
    return result;
}
