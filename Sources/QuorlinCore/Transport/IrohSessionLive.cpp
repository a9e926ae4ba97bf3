#include "QuorlinCore/Transport/IrohSession.hpp"

#include "QuorlinCore/Async/PendingCompletion.hpp"
#include "QuorlinCore/Crypto/FirstLoadedSecretKey.hpp"
#include "QuorlinCore/Transport/LiveIrohEndpoint.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/crypto.h>

#include <exception>
#include <mutex>
#include <tuple>
#include <utility>

namespace quorlin {
namespace {

// Loading the endpoint key may block for long (a keyring over D-Bus, an unlock prompt), so it
// runs here rather than on the threads that carry the sessions' tasks. Two threads: one stuck
// load must not hold up the binder of the other role.
asio::thread_pool& keyLoadingPool() {
    static asio::thread_pool pool(2);
    return pool;
}

using KeySignature = void(boost::system::error_code, std::exception_ptr, Bytes);

// One load handed to the pool: whichever comes first, its outcome or the waiter's
// cancellation, completes the waiter.
struct KeyLoad {
    std::mutex mutex;
    PendingCompletion<std::exception_ptr, Bytes> waiter;

    PendingCompletion<std::exception_ptr, Bytes> take() {
        std::lock_guard guard(mutex);
        return std::move(waiter);
    }
};

// The key from `key`, loaded on the pool. A cancelled wait ends at once with operation_aborted;
// the load itself runs to its end, and a key it loads is kept for the next binding.
asio::awaitable<Bytes> loadKey(std::shared_ptr<FirstLoadedSecretKey> key) {
    // Named, not written inside the co_await: g++ 12 destroys a closure temporary of a co_await
    // expression twice.
    auto initiation = [key](auto handler) {
        auto load = std::make_shared<KeyLoad>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        load->waiter = PendingCompletion<std::exception_ptr, Bytes>(std::move(handler));
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr(load)](asio::cancellation_type) {
                if (auto owner = weak.lock())
                    owner->take().complete(asio::error::operation_aborted, nullptr, Bytes());
            });
        }
        asio::post(keyLoadingPool(), [load, key] {
            Bytes bytes;
            std::exception_ptr failure;
            try {
                bytes = key->value();
            } catch (...) {
                failure = std::current_exception();
            }
            auto waiter = load->take();
            if (waiter) {
                waiter.complete({}, failure, std::move(bytes));
            } else {
                OPENSSL_cleanse(bytes.data(), bytes.size()); // nobody waits for this copy
            }
        });
    };
    auto outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>&, KeySignature>(
        std::move(initiation), asio::use_awaitable);
    if (std::get<0>(outcome))
        std::rethrow_exception(std::get<0>(outcome));
    co_return std::move(std::get<1>(outcome));
}

asio::awaitable<std::shared_ptr<IrohEndpointing>>
bindLive(std::shared_ptr<FirstLoadedSecretKey> key, LiveEndpointOptions options, RelayConfiguration relay) {
    auto secretKey = co_await loadKey(std::move(key));
    auto alpn = Bytes(IrohSession::quorlinALPN.begin(), IrohSession::quorlinALPN.end());
    auto endpoint = co_await LiveIrohEndpoint::bind(std::move(secretKey), std::move(alpn), std::move(relay),
                                                    std::move(options));
    co_return endpoint;
}

} // namespace

IrohSession::EndpointBinder IrohSession::liveBinder(SecretKeySource secretKey) {
    return liveBinder(std::move(secretKey), LiveEndpointOptions());
}

IrohSession::EndpointBinder IrohSession::liveBinder(SecretKeySource secretKey,
                                                    const LiveEndpointOptions& options) {
    // One loader per binder, shared by all its bindings: the key is read once per process.
    return liveBinder(std::make_shared<FirstLoadedSecretKey>(std::move(secretKey)), options);
}

IrohSession::EndpointBinder IrohSession::liveBinder(std::shared_ptr<FirstLoadedSecretKey> key,
                                                    const LiveEndpointOptions& options) {
    // Not a coroutine itself: each binding's frame holds copies, never this closure.
    return [key, options](RelayConfiguration relay) { return bindLive(key, options, std::move(relay)); };
}

} // namespace quorlin
