/*
 * Opens the keyring shared object at run time and fills a Library of function pointers by looking
 * up each entry point by name. loadLibrary returns either a complete table or a null one with a
 * reason in words. library() runs it once and keeps that outcome for every later caller.
 */
#include "QuorlinCore/Crypto/SecretServiceLibrary.hpp"

#include <dlfcn.h>

namespace quorlin::secretService {
namespace {

// Function is deduced from the field being filled, so the cast gives that field's declared
// signature. When the symbol is missing, only `failure` is written.
template <class Function> bool resolve(void* handle, const char* name, Function& into, std::string& failure) {
    void* address = ::dlsym(handle, name);
    if (address == nullptr) {
        failure = std::string("the keyring library has no ") + name;
        return false;
    }
    into = reinterpret_cast<Function>(address);
    return true;
}

} // namespace

LoadedLibrary loadLibrary(const char* file) {
    // RTLD_NOW binds every reference at load time, so a missing dependency fails here rather than
    // inside a later call. With RTLD_LOCAL the library's symbols are reachable only through this
    // handle.
    void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror may return null; the file name stands in for the reason then.
        const char* why = ::dlerror();
        return {nullptr, std::string("the keyring library could not be loaded (") +
                             (why != nullptr ? why : file) + ")"};
    }
    // Symbols of GLib, GObject and GIO are found through libsecret's own dependencies.
    auto* library = new Library{};
    std::string failure;
// The first missing name frees the half-filled table and returns its message, so no caller ever
// sees a partial Library.
#define QUORLIN_RESOLVE(name)                                                                                \
    if (!resolve(handle, #name, library->name, failure)) {                                                   \
        delete library;                                                                                      \
        return {nullptr, failure};                                                                           \
    }
    QUORLIN_RESOLVE(secret_service_get_type)
    QUORLIN_RESOLVE(secret_service_open_sync)
    QUORLIN_RESOLVE(secret_service_search_sync)
    QUORLIN_RESOLVE(secret_service_store_sync)
    QUORLIN_RESOLVE(secret_item_get_locked)
    QUORLIN_RESOLVE(secret_item_get_secret)
    QUORLIN_RESOLVE(secret_item_set_secret_sync)
    QUORLIN_RESOLVE(secret_item_delete_sync)
    QUORLIN_RESOLVE(secret_attributes_build)
    QUORLIN_RESOLVE(secret_value_new)
    QUORLIN_RESOLVE(secret_value_get)
    QUORLIN_RESOLVE(secret_value_unref)
    QUORLIN_RESOLVE(secret_error_get_quark)
    QUORLIN_RESOLVE(g_object_unref)
    QUORLIN_RESOLVE(g_error_free)
    QUORLIN_RESOLVE(g_hash_table_unref)
    QUORLIN_RESOLVE(g_list_free_full)
    QUORLIN_RESOLVE(g_cancellable_new)
    QUORLIN_RESOLVE(g_cancellable_cancel)
    QUORLIN_RESOLVE(g_dbus_error_strip_remote_error)
    QUORLIN_RESOLVE(g_io_error_quark)
    QUORLIN_RESOLVE(g_dbus_error_quark)
    QUORLIN_RESOLVE(g_dbus_connection_is_closed)
    QUORLIN_RESOLVE(g_dbus_connection_call_sync)
    QUORLIN_RESOLVE(g_dbus_address_get_for_bus_sync)
    QUORLIN_RESOLVE(g_dbus_connection_new_for_address_sync)
    QUORLIN_RESOLVE(g_free)
    QUORLIN_RESOLVE(g_dbus_connection_add_filter)
    QUORLIN_RESOLVE(g_dbus_connection_remove_filter)
    QUORLIN_RESOLVE(g_dbus_message_get_message_type)
    QUORLIN_RESOLVE(g_dbus_message_get_sender)
    QUORLIN_RESOLVE(g_dbus_message_get_interface)
    QUORLIN_RESOLVE(g_dbus_message_get_member)
    QUORLIN_RESOLVE(g_dbus_message_get_signature)
    QUORLIN_RESOLVE(g_dbus_message_get_body)
    QUORLIN_RESOLVE(g_variant_new_string)
    QUORLIN_RESOLVE(g_variant_new_tuple)
    QUORLIN_RESOLVE(g_variant_get_child_value)
    QUORLIN_RESOLVE(g_variant_get_string)
    QUORLIN_RESOLVE(g_variant_unref)
#undef QUORLIN_RESOLVE
    return {library, {}};
}

const LoadedLibrary& library() {
    // A function-local static is initialised once, even when first calls race. A failed load is
    // kept too, so later calls report it without trying again.
    static const LoadedLibrary loaded = loadLibrary(kLibraryFile);
    return loaded;
}

} // namespace quorlin::secretService
