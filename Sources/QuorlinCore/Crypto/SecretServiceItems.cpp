#include "QuorlinCore/Crypto/SecretServiceItems.hpp"

#include "QuorlinCore/Crypto/SecretServiceLibrary.hpp"

#include <openssl/crypto.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorlin::secretService {
namespace {

// Every item carries this schema name, but items are matched by service and account alone, so an
// item written by another tool under the same two attributes is the same item.
const SecretSchema* schema() {
    static const SecretSchema value = [] {
        SecretSchema s{};
        s.name = "dev.quorlin.Keychain";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s; // the zeroed entry after the last attribute ends the list
    }();
    return &value;
}

constexpr const char* contentType = "application/octet-stream";

// The loaded library; only called once `connect` has found it loaded, which every call does first.
const Library& api() {
    return *library().library;
}

struct GObjectUnref {
    void operator()(gpointer object) const { api().g_object_unref(object); }
};
struct ErrorFree {
    void operator()(GError* error) const { api().g_error_free(error); }
};
struct HashTableUnref {
    void operator()(GHashTable* table) const { api().g_hash_table_unref(table); }
};
struct ValueUnref {
    void operator()(SecretValue* value) const { api().secret_value_unref(value); }
};
struct ItemListFree {
    void operator()(GList* list) const { api().g_list_free_full(list, api().g_object_unref); }
};

using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using ConnectionPtr = std::unique_ptr<GDBusConnection, GObjectUnref>;
using CancellablePtr = std::unique_ptr<GCancellable, GObjectUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

// Cancels a call that is still running when its limit passes. The libsecret calls honour the
// cancellable at every step, including a bus that accepts the connection but never answers.
class CancelAfter {
public:
    CancelAfter(GCancellable* cancellable, std::chrono::milliseconds limit)
        : thread_([this, cancellable, limit] {
              std::unique_lock lock(mutex_);
              if (!wake_.wait_for(lock, limit, [this] { return finished_; })) {
                  lock.unlock();
                  api().g_cancellable_cancel(cancellable);
              }
          }) {}

    CancelAfter(const CancelAfter&) = delete;
    CancelAfter& operator=(const CancelAfter&) = delete;

    ~CancelAfter() {
        {
            const std::lock_guard guard(mutex_);
            finished_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool finished_ = false;
    std::thread thread_;
};

// Runs `call(cancellable)` and cancels it when it takes longer than `limit`.
template <class Call> auto bounded(std::chrono::milliseconds limit, Call&& call) {
    const CancellablePtr cancellable(api().g_cancellable_new());
    const CancelAfter guard(cancellable.get(), limit);
    return call(cancellable.get());
}

// A copy of secret bytes for an operation's own thread, wiped when that thread is done with it.
struct SecretCopy {
    Bytes bytes;
    explicit SecretCopy(ByteView view) : bytes(view.begin(), view.end()) {}
    SecretCopy(SecretCopy&&) noexcept = default;
    SecretCopy(const SecretCopy&) = delete;
    SecretCopy& operator=(const SecretCopy&) = delete;
    ~SecretCopy() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

constexpr const char* secretServiceName = "org.freedesktop.secrets";
constexpr const char* busName = "org.freedesktop.DBus";
// Only the bus sends this signal; the rule names the keyring's service, so nothing else is routed
// to this process for it.
constexpr const char* ownerChangedRule = "type='signal',sender='org.freedesktop.DBus',"
                                         "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                                         "path='/org/freedesktop/DBus',arg0='org.freedesktop.secrets'";
// How often a running operation checks that the bus still answers; changes of the service's owner
// are not sampled but come as the bus's signals.
constexpr std::chrono::milliseconds presenceInterval{500};

std::string seconds(std::chrono::milliseconds limit);

// One call of the bus's own interface with a single string argument; null when it failed, and then
// `error` says why.
GVariant* callBus(GDBusConnection* connection, const char* method, const char* argument,
                  std::chrono::milliseconds limit, ErrorPtr& error) {
    GVariant* value = api().g_variant_new_string(argument);
    GError* raw = nullptr;
    GVariant* reply = api().g_dbus_connection_call_sync(
        connection, busName, "/org/freedesktop/DBus", busName, method, api().g_variant_new_tuple(&value, 1),
        nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(limit.count()), nullptr, &raw);
    error.reset(raw);
    return reply;
}

// The unique name that owns the keyring's service name now, empty when none does, or absent when
// the bus did not answer within `limit` (or closed).
std::optional<std::string> serviceOwner(GDBusConnection* connection, std::chrono::milliseconds limit) {
    ErrorPtr error;
    GVariant* reply = callBus(connection, "GetNameOwner", secretServiceName, limit, error);
    if (reply == nullptr) {
        if (error && error->domain == api().g_dbus_error_quark() &&
            error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER)
            return std::string();
        return std::nullopt;
    }
    GVariant* child = api().g_variant_get_child_value(reply, 0);
    std::string owner = api().g_variant_get_string(child, nullptr);
    api().g_variant_unref(child);
    api().g_variant_unref(reply);
    return owner;
}

// A connection of the watch's own to the session bus (GLib's shared one can stay closed after
// its bus went away, and this one takes only its own signals); none when it cannot be had within
// `limit`, and then `why` says so.
ConnectionPtr sessionBus(std::chrono::milliseconds limit, std::string& why) {
    GError* raw = nullptr;
    ConnectionPtr bus(bounded(limit, [&](GCancellable* cancellable) -> GDBusConnection* {
        gchar* address = api().g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, &raw);
        if (address == nullptr)
            return nullptr;
        const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        GDBusConnection* connection =
            api().g_dbus_connection_new_for_address_sync(address, flags, nullptr, cancellable, &raw);
        api().g_free(address);
        return connection;
    }));
    const ErrorPtr error(raw);
    if (!bus) {
        // Only the time limit cancels the call: a bus that accepts the connection and stays silent.
        const bool silent =
            error && error->domain == api().g_io_error_quark() && error->code == G_IO_ERROR_CANCELLED;
        why = silent ? "the session bus did not answer within " + seconds(limit)
                     : "the session bus cannot be reached";
    }
    return bus;
}

// Whether the keyring's service is still the one an operation started with. Unique names are never
// given twice on a bus, so a change away from the noted owner is seen whenever its signal is
// handled, and the signals handled before the owner was noted can be sorted out afterwards.
class Presence {
public:
    // The owner when the call started (empty: none yet, a service the bus starts on demand).
    void note(const std::string& owner) {
        {
            const std::lock_guard guard(mutex);
            noted_ = true;
            watched_ = owner;
            for (const auto& [before, after] : early_)
                apply(before, after);
            early_.clear();
        }
        wake.notify_all();
    }

    // Called for every NameOwnerChanged of the service's name, on GDBus's own thread.
    void ownerChanged(std::string before, std::string after) {
        {
            const std::lock_guard guard(mutex);
            if (noted_)
                apply(before, after);
            else
                early_.emplace_back(std::move(before), std::move(after));
        }
        wake.notify_all();
    }

    // Under `mutex`.
    bool gone() const { return gone_; }

    std::mutex mutex;
    std::condition_variable wake;

private:
    // Any change from the owner the call started with ends it; a name that had none may take its
    // first. A change that ends at the noted owner happened before the call started.
    void apply(const std::string& before, const std::string& after) {
        if (!watched_.empty()) {
            if (before == watched_)
                gone_ = true;
        } else if (before.empty()) {
            watched_ = after;
        }
    }

    bool noted_ = false;
    std::string watched_;
    bool gone_ = false;
    std::vector<std::pair<std::string, std::string>> early_;
};

// Runs on GDBus's worker thread for every message of the connection, so it must neither block nor
// throw; the message passes on untouched.
GDBusMessage* ownerChangedFilter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (!incoming || api().g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL)
        return message;
    const auto same = [](const char* a, const char* b) { return a != nullptr && std::strcmp(a, b) == 0; };
    if (!same(api().g_dbus_message_get_sender(message), busName) ||
        !same(api().g_dbus_message_get_interface(message), busName) ||
        !same(api().g_dbus_message_get_member(message), "NameOwnerChanged") ||
        !same(api().g_dbus_message_get_signature(message), "sss"))
        return message;
    GVariant* body = api().g_dbus_message_get_body(message);
    std::string values[3];
    for (gsize i = 0; i < 3; ++i) {
        GVariant* child = api().g_variant_get_child_value(body, i);
        values[i] = api().g_variant_get_string(child, nullptr);
        api().g_variant_unref(child);
    }
    if (values[0] == secretServiceName) {
        try {
            (*static_cast<std::shared_ptr<Presence>*>(data))->ownerChanged(values[1], values[2]);
        } catch (...) {
            // Out of memory: the liveness check still ends the call if the bus goes.
        }
    }
    return message;
}

// Watches the keyring service's owner for as long as it lives: the bus's signals go to `presence`
// from before its owner is asked for, so no change after that answer is missed. When the watch
// cannot be set up, `why` says so.
class OwnerWatch {
public:
    OwnerWatch(GDBusConnection* bus, std::shared_ptr<Presence> presence, std::chrono::milliseconds answer,
               std::string& why)
        : bus_(bus) {
        // The filter's share of `presence` goes when GDBus is done with the filter, which may be
        // after its removal.
        filter_ = api().g_dbus_connection_add_filter(
            bus, &ownerChangedFilter, new std::shared_ptr<Presence>(presence),
            [](gpointer data) { delete static_cast<std::shared_ptr<Presence>*>(data); });
        ErrorPtr error;
        GVariant* added = callBus(bus, "AddMatch", ownerChangedRule, answer, error);
        if (added == nullptr) {
            why = api().g_dbus_connection_is_closed(bus)
                      ? "the session bus cannot be reached"
                      : "the session bus did not answer within " + seconds(answer);
            return;
        }
        api().g_variant_unref(added);
        // The bus handles one connection's messages in order, so the rule is in force before the
        // owner is read, and every change after that reading is signalled.
        const auto owner = serviceOwner(bus, answer);
        if (!owner) {
            why = "the session bus did not answer within " + seconds(answer);
            return;
        }
        presence->note(*owner);
    }

    OwnerWatch(const OwnerWatch&) = delete;
    OwnerWatch& operator=(const OwnerWatch&) = delete;

    // The bus drops the rule with the connection.
    ~OwnerWatch() { api().g_dbus_connection_remove_filter(bus_, filter_); }

private:
    GDBusConnection* bus_;
    guint filter_ = 0;
};

// The operations' threads that are still running; see operationsInFlight().
std::atomic<int> operationThreads{0};

// One count of operationThreads for as long as any copy of it lives (the thread's function holds
// it, so it ends when the thread does).
class OperationCount {
public:
    OperationCount() : share_(&operationThreads, [](std::atomic<int>* count) { --*count; }) {
        ++operationThreads;
    }

private:
    std::shared_ptr<std::atomic<int>> share_;
};

bool sessionBusConfigured();

template <class Result> Result unavailableBecause(std::string why) {
    Result gone;
    gone.status = keychainStatus::unavailable;
    gone.detail = std::move(why);
    return gone;
}

// Runs `operation` (which gives an Outcome, or a type derived from it) on a thread of its own and
// returns its outcome, or `unavailable` once the keyring's service has left the bus (its name lost
// the owner it had when the call started, or passed to another process, which knows nothing of the
// call) or the bus stops answering. Nothing else ends the wait: an operation may wait on a prompt
// that the user answers whenever they come back, and cancelling an open prompt has made
// gnome-keyring abort. A prompt's answer comes as a signal that a vanished keyring never sends, and
// libsecret's own cancel of such a prompt never returns, so the operation's thread is left behind
// in that case, holding only its own copies; it ends if the answer ever comes.
template <class Result, class Operation> Result untilServiceGoes(const Limits& limits, Operation operation) {
    // Without the library or a bus the operation answers at once, with the reason.
    if (library().library == nullptr || !sessionBusConfigured())
        return operation();
    std::string why;
    const ConnectionPtr bus = sessionBus(limits.connect, why);
    if (!bus)
        return unavailableBecause<Result>(std::move(why));

    struct Shared : Presence {
        std::optional<Result> result;
    };
    auto shared = std::make_shared<Shared>();
    const OwnerWatch watch(bus.get(), shared, limits.answer, why);
    if (!why.empty())
        return unavailableBecause<Result>(std::move(why));

    std::thread([shared, counted = OperationCount(), operation = std::move(operation)]() mutable {
        Result result = operation();
        {
            const std::lock_guard guard(shared->mutex);
            shared->result = std::move(result);
        }
        shared->wake.notify_all();
    }).detach();

    std::unique_lock lock(shared->mutex);
    while (true) {
        shared->wake.wait_for(lock, presenceInterval, [&] { return shared->result || shared->gone(); });
        if (shared->result)
            return std::move(*shared->result);
        if (shared->gone())
            return unavailableBecause<Result>("the secret service left the session bus");
        lock.unlock();
        if (api().g_dbus_connection_is_closed(bus.get()))
            why = "the session bus cannot be reached";
        else if (!serviceOwner(bus.get(), limits.answer))
            why = "the session bus did not answer within " + seconds(limits.answer);
        lock.lock();
        if (!why.empty() && !shared->result)
            return unavailableBecause<Result>(std::move(why));
    }
}

// Without this check GLib would try to start a bus through X11 autolaunch, which can spawn
// a stray bus daemon or wait; a process without a session bus has no keyring to reach.
bool sessionBusConfigured() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') {
        return true;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') {
        return false;
    }
    std::error_code ignored;
    return std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ignored);
}

std::string seconds(std::chrono::milliseconds limit) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
}

std::int32_t statusOf(const GError& error) {
    if (error.domain == api().secret_error_get_quark()) {
        switch (error.code) {
        case SECRET_ERROR_IS_LOCKED:
            return keychainStatus::locked;
        case SECRET_ERROR_NO_SUCH_OBJECT:
            return keychainStatus::unavailable;
        default:
            return keychainStatus::failed;
        }
    }
    if (error.domain == api().g_io_error_quark()) {
        // Connection failures come as I/O errors; a remote error that GLib could not map is the
        // service's own refusal.
        return error.code == G_IO_ERROR_DBUS_ERROR ? keychainStatus::failed : keychainStatus::unavailable;
    }
    if (error.domain == api().g_dbus_error_quark()) {
        switch (error.code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_IO_ERROR:
        case G_DBUS_ERROR_BAD_ADDRESS:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
        case G_DBUS_ERROR_NO_NETWORK:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_AUTH_FAILED:
        case G_DBUS_ERROR_UNKNOWN_METHOD: // gnome-keyring's answer for a missing default collection
        case G_DBUS_ERROR_UNKNOWN_OBJECT:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_NO_MEMORY:
            return keychainStatus::unavailable;
        default:
            return keychainStatus::failed;
        }
    }
    return keychainStatus::failed;
}

// `cancelledBecause` says why our own cancellable ended the call, the only thing that cancels one.
Outcome failure(GError* error, const std::string& cancelledBecause) {
    if (error == nullptr) {
        return {keychainStatus::failed, "the secret service gave no answer"};
    }
    if (error->domain == api().g_io_error_quark() && error->code == G_IO_ERROR_CANCELLED) {
        return {keychainStatus::unavailable, cancelledBecause};
    }
    api().g_dbus_error_strip_remote_error(error);
    return {statusOf(*error), error->message != nullptr ? error->message : ""};
}

struct Connection {
    ServicePtr service;
    Outcome failed;
};

// A fresh service object per call: nothing outlives the call, so a keyring that restarts, or a
// bus that goes away, is met anew at the next call.
Connection connect(const Limits& limits) {
    if (library().library == nullptr) {
        return {nullptr, {keychainStatus::unavailable, library().failure}};
    }
    if (!sessionBusConfigured()) {
        return {nullptr,
                {keychainStatus::unavailable, "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)"}};
    }
    GError* raw = nullptr;
    ServicePtr service(bounded(limits.connect, [&](GCancellable* cancellable) {
        return api().secret_service_open_sync(api().secret_service_get_type(), nullptr, SECRET_SERVICE_NONE,
                                              cancellable, &raw);
    }));
    const ErrorPtr error(raw);
    if (!service) {
        return {nullptr,
                failure(error.get(), "the secret service did not answer within " + seconds(limits.connect))};
    }
    return {std::move(service), {}};
}

AttributesPtr attributesOf(const ItemName& name) {
    return AttributesPtr(api().secret_attributes_build(schema(), "service", name.service.c_str(), "account",
                                                       name.account.c_str(), nullptr));
}

ValuePtr valueOf(ByteView bytes) {
    const char* data = bytes.empty() ? "" : reinterpret_cast<const char*>(bytes.data());
    return ValuePtr(api().secret_value_new(data, static_cast<gssize>(bytes.size()), contentType));
}

struct Search {
    ItemListPtr items;
    std::optional<Outcome> failed;
};

// Every item with this name, in locked and unlocked collections alike; locked ones are unlocked
// first, which may show the keyring's prompt.
Search search(SecretService* service, const ItemName& name, bool loadSecrets) {
    const auto attributes = attributesOf(name);
    auto flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;
    if (loadSecrets) {
        flags |= SECRET_SEARCH_LOAD_SECRETS;
    }
    GError* raw = nullptr;
    ItemListPtr items(api().secret_service_search_sync(service, schema(), attributes.get(),
                                                       static_cast<SecretSearchFlags>(flags), nullptr, &raw));
    const ErrorPtr error(raw);
    if (error) {
        return {nullptr, failure(error.get(), {})};
    }
    return {std::move(items), std::nullopt};
}

bool anyLocked(GList* items) {
    for (GList* node = items; node != nullptr; node = node->next) {
        if (api().secret_item_get_locked(static_cast<SecretItem*>(node->data))) {
            return true;
        }
    }
    return false;
}

Outcome stillLocked() {
    return {keychainStatus::locked, "the collection holding the item stayed locked"};
}

Outcome notFound() {
    return {keychainStatus::itemNotFound, "no such item"};
}

LookupOutcome lookupNow(const ItemName& name, const Limits& limits) {
    LookupOutcome out;
    const auto connection = connect(limits);
    if (!connection.service) {
        static_cast<Outcome&>(out) = connection.failed;
        return out;
    }
    const auto found = search(connection.service.get(), name, true);
    if (found.failed) {
        static_cast<Outcome&>(out) = *found.failed;
        return out;
    }
    if (!found.items) {
        static_cast<Outcome&>(out) = notFound();
        return out;
    }
    for (GList* node = found.items.get(); node != nullptr; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        if (api().secret_item_get_locked(item)) {
            continue;
        }
        const ValuePtr value(api().secret_item_get_secret(item));
        if (!value) {
            continue;
        }
        gsize length = 0;
        const auto* data =
            reinterpret_cast<const std::uint8_t*>(api().secret_value_get(value.get(), &length));
        out.bytes = Bytes(data, data + length);
        return out;
    }
    static_cast<Outcome&>(out) =
        anyLocked(found.items.get())
            ? stillLocked()
            : Outcome{keychainStatus::failed, "the item's secret could not be loaded"};
    return out;
}

Outcome updateNow(ByteView bytes, const ItemName& name, const Limits& limits) {
    const auto connection = connect(limits);
    if (!connection.service) {
        return connection.failed;
    }
    const auto found = search(connection.service.get(), name, false);
    if (found.failed) {
        return *found.failed;
    }
    if (!found.items) {
        return notFound();
    }
    if (anyLocked(found.items.get())) {
        return stillLocked();
    }
    const auto value = valueOf(bytes);
    for (GList* node = found.items.get(); node != nullptr; node = node->next) {
        GError* raw = nullptr;
        const bool done = api().secret_item_set_secret_sync(static_cast<SecretItem*>(node->data), value.get(),
                                                            nullptr, &raw);
        const ErrorPtr error(raw);
        if (!done) {
            return failure(error.get(), {});
        }
    }
    return {};
}

Outcome addNow(ByteView bytes, const ItemName& name, const Limits& limits) {
    const auto connection = connect(limits);
    if (!connection.service) {
        return connection.failed;
    }
    const auto attributes = attributesOf(name);
    const auto value = valueOf(bytes);
    // The label is what keyring managers show; it names the item the same way as its attributes.
    const std::string label = name.service + "/" + name.account;
    GError* raw = nullptr;
    const bool done =
        api().secret_service_store_sync(connection.service.get(), schema(), attributes.get(),
                                        SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &raw);
    const ErrorPtr error(raw);
    if (!done) {
        return failure(error.get(), {});
    }
    return {};
}

// Searches first rather than asking the service to clear by attributes: a clear passes over items
// in a locked collection without a word, which would report a delete that did not happen.
Outcome removeNow(const ItemName& name, const Limits& limits) {
    const auto connection = connect(limits);
    if (!connection.service) {
        return connection.failed;
    }
    const auto found = search(connection.service.get(), name, false);
    if (found.failed) {
        return *found.failed;
    }
    if (!found.items) {
        return notFound();
    }
    if (anyLocked(found.items.get())) {
        return stillLocked();
    }
    for (GList* node = found.items.get(); node != nullptr; node = node->next) {
        GError* raw = nullptr;
        const bool done = api().secret_item_delete_sync(static_cast<SecretItem*>(node->data), nullptr, &raw);
        const ErrorPtr error(raw);
        if (!done) {
            return failure(error.get(), {});
        }
    }
    return {};
}

} // namespace

LookupOutcome lookup(const ItemName& name, const Limits& limits) {
    return untilServiceGoes<LookupOutcome>(limits, [name, limits] { return lookupNow(name, limits); });
}

Outcome update(ByteView bytes, const ItemName& name, const Limits& limits) {
    return untilServiceGoes<Outcome>(
        limits, [copy = SecretCopy(bytes), name, limits] { return updateNow(copy.bytes, name, limits); });
}

Outcome add(ByteView bytes, const ItemName& name, const Limits& limits) {
    return untilServiceGoes<Outcome>(
        limits, [copy = SecretCopy(bytes), name, limits] { return addNow(copy.bytes, name, limits); });
}

Outcome remove(const ItemName& name, const Limits& limits) {
    return untilServiceGoes<Outcome>(limits, [name, limits] { return removeNow(name, limits); });
}

bool operationsInFlight() {
    return operationThreads.load() > 0;
}

} // namespace quorlin::secretService
