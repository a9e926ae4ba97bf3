#include "QuorlinCore/Crypto/PairingIdentityStore.hpp"

#include "QuorlinCore/Coding/Json.hpp"

#include <openssl/crypto.h>

#include <exception>

namespace quorlin {
namespace {

// Wipes key material out of a buffer before it is freed.
struct Wiped {
    Bytes bytes;
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    explicit Wiped(Bytes value) : bytes(std::move(value)) {}
    ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::optional<PairingIdentityStore::Loaded> readPersisted(ByteView stored, const std::string& name) {
    try {
        const Json document = json::parse(asText(stored));
        const json::ObjectReader reader(document);
        const auto id = reader.required<Uuid>("id");
        const Wiped key(reader.required<Bytes>("privateKey"));
        auto token = reader.required<std::string>("sessionToken");
        return PairingIdentityStore::Loaded{PairingIdentity(id, name, X25519PrivateKey::fromRaw(key.bytes)),
                                            std::move(token)};
    } catch (const std::exception&) {
        // Not JSON, a member missing or of the wrong kind, or no valid 32-byte key.
        return std::nullopt;
    }
}

} // namespace

PairingIdentityStore::PairingIdentityStore(std::shared_ptr<KeychainBacking> backing, std::string service)
    : backing_(std::move(backing)), service_(std::move(service)) {}

PairingIdentityStore::Loaded PairingIdentityStore::loadOrCreate(const std::string& name) const {
    // A failed lookup throws past the mint: an item that could not be read may hold the identity
    // every paired device knows, and a new one written over it would lose them all.
    if (auto stored = backing_->lookup(service_, account)) {
        const Wiped item(std::move(*stored));
        if (auto loaded = readPersisted(item.bytes, name)) {
            return std::move(*loaded);
        }
    }
    return mintAndStore(name);
}

PairingIdentityStore::Loaded PairingIdentityStore::reset(const std::string& name) const {
    try {
        backing_->remove(service_, account);
    } catch (const std::exception&) {
        // The write of the new identity replaces the item anyway.
    }
    return mintAndStore(name);
}

PairingIdentityStore::Loaded PairingIdentityStore::mintAndStore(const std::string& name) const {
    Loaded minted{PairingIdentity(Uuid::random(), name), Uuid::random().string()};
    const Wiped key(minted.identity.privateKey().rawRepresentation());
    const Json document = json::ObjectWriter()
                              .set("id", minted.identity.id())
                              .set("privateKey", key.bytes)
                              .set("sessionToken", minted.sessionToken)
                              .take();
    const Wiped item(toBytes(json::dump(document)));
    // An identity the keychain refused is not handed out: a device paired with it would be
    // forgotten at the next start, which would make another.
    backing_->write(item.bytes, service_, account);
    return minted;
}

} // namespace quorlin
