#pragma once

// libsecret, loaded on the first keyring call instead of at start-up. The library brings GLib,
// GObject, GIO and their own dependencies with it (about 2 MiB of mapped pages), which a host
// whose keys are already in memory would otherwise carry for its whole life. Once loaded it stays
// loaded: GLib cannot be unloaded.

#include <libsecret/secret.h>

#include <string>

namespace quorlin::secretService {

// The entry points the Secret Service items use, by the names of the C functions they hold.
struct Library {
    decltype(&::secret_service_get_type) secret_service_get_type;
    decltype(&::secret_service_open_sync) secret_service_open_sync;
    decltype(&::secret_service_search_sync) secret_service_search_sync;
    decltype(&::secret_service_store_sync) secret_service_store_sync;
    decltype(&::secret_item_get_locked) secret_item_get_locked;
    decltype(&::secret_item_get_secret) secret_item_get_secret;
    decltype(&::secret_item_set_secret_sync) secret_item_set_secret_sync;
    decltype(&::secret_item_delete_sync) secret_item_delete_sync;
    decltype(&::secret_attributes_build) secret_attributes_build;
    decltype(&::secret_value_new) secret_value_new;
    decltype(&::secret_value_get) secret_value_get;
    decltype(&::secret_value_unref) secret_value_unref;
    decltype(&::secret_error_get_quark) secret_error_get_quark;
    decltype(&::g_object_unref) g_object_unref;
    decltype(&::g_error_free) g_error_free;
    decltype(&::g_hash_table_unref) g_hash_table_unref;
    decltype(&::g_list_free_full) g_list_free_full;
    decltype(&::g_cancellable_new) g_cancellable_new;
    decltype(&::g_cancellable_cancel) g_cancellable_cancel;
    decltype(&::g_dbus_error_strip_remote_error) g_dbus_error_strip_remote_error;
    decltype(&::g_io_error_quark) g_io_error_quark;
    decltype(&::g_dbus_error_quark) g_dbus_error_quark;
    decltype(&::g_dbus_connection_is_closed) g_dbus_connection_is_closed;
    decltype(&::g_dbus_connection_call_sync) g_dbus_connection_call_sync;
    decltype(&::g_dbus_address_get_for_bus_sync) g_dbus_address_get_for_bus_sync;
    decltype(&::g_dbus_connection_new_for_address_sync) g_dbus_connection_new_for_address_sync;
    decltype(&::g_free) g_free;
    decltype(&::g_dbus_connection_add_filter) g_dbus_connection_add_filter;
    decltype(&::g_dbus_connection_remove_filter) g_dbus_connection_remove_filter;
    decltype(&::g_dbus_message_get_message_type) g_dbus_message_get_message_type;
    decltype(&::g_dbus_message_get_sender) g_dbus_message_get_sender;
    decltype(&::g_dbus_message_get_interface) g_dbus_message_get_interface;
    decltype(&::g_dbus_message_get_member) g_dbus_message_get_member;
    decltype(&::g_dbus_message_get_signature) g_dbus_message_get_signature;
    decltype(&::g_dbus_message_get_body) g_dbus_message_get_body;
    decltype(&::g_variant_new_string) g_variant_new_string;
    decltype(&::g_variant_new_tuple) g_variant_new_tuple;
    decltype(&::g_variant_get_child_value) g_variant_get_child_value;
    decltype(&::g_variant_get_string) g_variant_get_string;
    decltype(&::g_variant_unref) g_variant_unref;
};

struct LoadedLibrary {
    // Null when the library could not be loaded; then `failure` says why, in words.
    const Library* library = nullptr;
    std::string failure;
};

// The shared object the keyring calls load.
inline constexpr const char* kLibraryFile = "libsecret-1.so.0";

// Loads `file` and every entry point; the result lives for the rest of the process.
LoadedLibrary loadLibrary(const char* file);

// `loadLibrary(kLibraryFile)`, done once by the first caller; any thread may call.
const LoadedLibrary& library();

} // namespace quorlin::secretService
