/*
 * Keeps one pairing payload as a keychain item under the given service and a fixed account,
 * encoding it on save and decoding it on load, where a missing item or undecodable bytes give an
 * empty result.
 */
#include "QuorlinCore/Crypto/PairingPayloadStore.hpp"

#include <exception>

namespace quorlin {

PairingPayloadStore::PairingPayloadStore(std::shared_ptr<KeychainBacking> backing, std::string service)
    : backing_(std::move(backing)), service_(std::move(service)) {}

void PairingPayloadStore::save(const PairingPayload& payload) const {
    backing_->write(payload.encoded(), service_, account);
}

std::optional<PairingPayload> PairingPayloadStore::load() const {
    const auto stored = backing_->read(service_, account);
    if (!stored) {
        return std::nullopt;
    }
    // Only exceptions derived from std::exception are caught here, and these count as no payload,
    // so corrupt bytes look the same to callers as an absent item.
    try {
        return PairingPayload::decode(*stored);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void PairingPayloadStore::clear() const {
    backing_->remove(service_, account);
}

} // namespace quorlin
