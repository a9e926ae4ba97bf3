/*
 * Tests the two keychain-backed pairing stores: PairingIdentityStore, which keeps the host's
 * identity and session token, and PairingPayloadStore, which keeps a client's paired-host payload.
 * CountingKeychain wraps an InMemoryKeychain, counts writes and throws KeychainBackingError on
 * request, so tests can check when the identity store writes and how it acts on a failing
 * keychain. Identity tests look at and plant the raw item under the account
 * "host-pairing-identity" through the inner keychain, which leaves the write count alone. Payload
 * tests check save, load and clear round trips under "client-paired-host", damaged bytes loading
 * as absent, and keychain errors reaching the caller.
 */
#include "QuorlinCore/Coding/Base64.hpp"
#include "QuorlinCore/Coding/Json.hpp"
#include "QuorlinCore/Crypto/InMemoryKeychain.hpp"
#include "QuorlinCore/Crypto/KeychainBackingError.hpp"
#include "QuorlinCore/Crypto/KeychainStatus.hpp"
#include "QuorlinCore/Crypto/PairingIdentityStore.hpp"
#include "QuorlinCore/Crypto/PairingPayloadStore.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace quorlin {
namespace {

constexpr std::string_view service = "com.ruvo.quorlin.pairing";

// An in-memory keychain that counts writes and can be told to refuse lookups (with a status),
// writes or deletes.
class CountingKeychain final : public KeychainBacking {
public:
    // A refused lookup throws with the chosen status before the inner keychain is touched, so it
    // neither reads nor changes the item.
    std::optional<Bytes> lookup(std::string_view s, std::string_view a) const override {
        if (refuseLookups) {
            throw KeychainBackingError(*refuseLookups);
        }
        return items.lookup(s, a);
    }
    void write(ByteView bytes, std::string_view s, std::string_view a) override {
        // The count rises before the refusal check, so a refused write still counts as one
        // attempt.
        ++writes;
        if (refuseWrites) {
            throw KeychainBackingError(keychainStatus::locked);
        }
        items.write(bytes, s, a);
    }
    void remove(std::string_view s, std::string_view a) override {
        if (refuseDeletes) {
            throw KeychainBackingError(keychainStatus::unavailable);
        }
        items.remove(s, a);
    }

    // Tests reach this directly to read or plant an item without raising the write count.
    InMemoryKeychain items;
    int writes = 0;
    // While set, every lookup throws with this status; reset it to let lookups through again.
    std::optional<std::int32_t> refuseLookups;
    bool refuseWrites = false;
    bool refuseDeletes = false;
};

struct IdentityStoreTest : ::testing::Test {
    std::shared_ptr<CountingKeychain> keychain = std::make_shared<CountingKeychain>();
    // The store shares the counting keychain, so each write it makes shows in writes.
    PairingIdentityStore store{keychain, std::string(service)};

    std::optional<Bytes> item() const { return keychain->items.read(service, "host-pairing-identity"); }
    void storeItem(std::string_view text) {
        keychain->items.write(asBytes(text), service, "host-pairing-identity");
    }
};

// The name is left out because loadOrCreate takes it from the caller, not from the item.
void expectSame(const PairingIdentityStore::Loaded& a, const PairingIdentityStore::Loaded& b) {
    EXPECT_EQ(a.identity.id(), b.identity.id());
    EXPECT_EQ(a.identity.privateKey(), b.identity.privateKey());
    EXPECT_EQ(a.identity.publicKey(), b.identity.publicKey());
    EXPECT_EQ(a.sessionToken, b.sessionToken);
}

void expectDifferent(const PairingIdentityStore::Loaded& a, const PairingIdentityStore::Loaded& b) {
    EXPECT_NE(a.identity.id(), b.identity.id());
    EXPECT_FALSE(a.identity.privateKey() == b.identity.privateKey());
    EXPECT_NE(a.sessionToken, b.sessionToken);
}

TEST_F(IdentityStoreTest, TheIdentityIsCreatedOnceAndReloadedWithoutWriting) {
    const auto first = store.loadOrCreate("Studio");
    // The first load found no item, so it minted an identity and stored it with exactly one write.
    EXPECT_EQ(keychain->writes, 1);
    ASSERT_TRUE(item());

    const auto second = store.loadOrCreate("Studio");
    expectSame(first, second);
    EXPECT_EQ(keychain->writes, 1);

    // A store made later on the same keychain (the next start) finds the same identity.
    const PairingIdentityStore restarted(keychain, std::string(service));
    // loadOrCreate is called on a const store here, so it is a const member.
    expectSame(restarted.loadOrCreate("Studio"), first);
}

TEST_F(IdentityStoreTest, TheNameComesFromTheCallerNotTheItem) {
    const auto first = store.loadOrCreate("Studio");
    const auto renamed = store.loadOrCreate("Office");
    expectSame(first, renamed);
    EXPECT_EQ(renamed.identity.name(), "Office");
    EXPECT_EQ(keychain->writes, 1);
}

TEST_F(IdentityStoreTest, TheStoredItemIsTheDocumentedJson) {
    const auto loaded = store.loadOrCreate("Studio");
    const Json document = json::parse(asText(*item()));
    ASSERT_TRUE(document.is_object());
    // Exactly three members: id, key and token, with no name stored.
    EXPECT_EQ(document.size(), 3u);
    EXPECT_EQ(document.at("id"), loaded.identity.id().string());
    EXPECT_EQ(document.at("privateKey"), base64::encode(loaded.identity.privateKey().rawRepresentation()));
    EXPECT_EQ(document.at("sessionToken"), loaded.sessionToken);
}

TEST_F(IdentityStoreTest, AnUnreadableItemIsReplacedByANewIdentity) {
    // Fragments that each damaged text below combines so that one member at a time is broken or
    // missing.
    const std::string goodId = "\"id\":\"6F2C4F0E-8E1B-4C57-9D0A-1B2C3D4E5F60\"";
    const std::string key32 = "\"privateKey\":\"" + base64::encode(Bytes(32, 0x41)) + "\"";
    const std::string key31 = "\"privateKey\":\"" + base64::encode(Bytes(31, 0x41)) + "\"";
    const std::string token = "\"sessionToken\":\"TOKEN\"";
    const std::vector<std::string> damaged = {
        "not json",
        "",
        "[]",
        "{" + goodId + "," + key32 + "}",                        // no token
        "{" + goodId + "," + key31 + "," + token + "}",          // 31-byte key
        "{\"id\":\"not-a-uuid\"," + key32 + "," + token + "}",   // bad id
        "{" + goodId + ",\"privateKey\":\"%%%\"," + token + "}", // not Base64
        "{" + goodId + "," + key32 + ",\"sessionToken\":null}",  // null token
    };
    for (const auto& text : damaged) {
        SCOPED_TRACE(text);
        storeItem(text);
        const int writesBefore = keychain->writes;
        const auto loaded = store.loadOrCreate("Studio");
        // Each damaged item is replaced by a new identity with exactly one write.
        EXPECT_EQ(keychain->writes, writesBefore + 1);
        EXPECT_NE(item(), toBytes(text));
        // The replacement is stable: a second load reads it back without minting again.
        expectSame(store.loadOrCreate("Studio"), loaded);
    }

    // The control: the same shape with every member valid is read as it is.
    storeItem("{" + goodId + "," + key32 + "," + token + ",\"extra\":1}");
    const auto kept = store.loadOrCreate("Studio");
    EXPECT_EQ(kept.identity.id().string(), "6F2C4F0E-8E1B-4C57-9D0A-1B2C3D4E5F60");
    EXPECT_EQ(kept.sessionToken, "TOKEN");
}

// A keyring that could not be read may hold the identity every paired device knows: it is left
// alone, with nothing written, and the next read that succeeds gives it back.
TEST_F(IdentityStoreTest, AFailedLookupWritesNothingAndTheNextReadGivesTheStoredIdentity) {
    const auto original = store.loadOrCreate("Studio");
    const auto itemBefore = item();
    // Each failing status must come back unchanged in the thrown error.
    for (const auto status : {keychainStatus::locked, keychainStatus::unavailable, keychainStatus::failed}) {
        SCOPED_TRACE(status);
        keychain->refuseLookups = status;
        const int writesBefore = keychain->writes;
        try {
            store.loadOrCreate("Studio");
            ADD_FAILURE() << "a failed lookup gave an identity";
        } catch (const KeychainBackingError& error) {
            EXPECT_EQ(error.status(), status);
        }
        // The store neither writes nor replaces the item when it cannot read it.
        EXPECT_EQ(keychain->writes, writesBefore);
        EXPECT_EQ(item(), itemBefore);
    }
    keychain->refuseLookups.reset();
    expectSame(store.loadOrCreate("Studio"), original);
}

// An identity the keychain did not store is not handed out, for a load that finds no item and for
// a reset alike: a code made from it would be forgotten at the next start.
TEST_F(IdentityStoreTest, AnIdentityTheKeychainRefusesToStoreIsNotHandedOut) {
    keychain->refuseWrites = true;
    // Both a first load and a reset throw rather than hand out an identity that was never stored.
    EXPECT_THROW(store.loadOrCreate("Studio"), KeychainBackingError);
    EXPECT_THROW(store.reset("Studio"), KeychainBackingError);
    EXPECT_EQ(item(), std::nullopt);

    keychain->refuseWrites = false;
    const auto stored = store.loadOrCreate("Studio");
    expectSame(store.loadOrCreate("Studio"), stored);
}

TEST_F(IdentityStoreTest, ResetMakesANewIdentityEvenWhenTheDeleteFails) {
    const auto original = store.loadOrCreate("Studio");
    keychain->refuseDeletes = true;
    // The delete throws, yet reset still returns a new identity that a later load reads back, so
    // it reached the keychain.
    const auto reset = store.reset("Studio");
    expectDifferent(original, reset);
    expectSame(store.loadOrCreate("Studio"), reset);
}

TEST_F(IdentityStoreTest, MintedTokensAreUpperCaseUuidText) {
    // Thirty-six characters: five groups of upper-case hex digits joined by hyphens.
    const std::regex shape("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
    for (int i = 0; i < 8; ++i) {
        const auto loaded = store.reset("Studio");
        EXPECT_EQ(loaded.sessionToken.size(), 36u);
        EXPECT_TRUE(std::regex_match(loaded.sessionToken, shape)) << loaded.sessionToken;
        // The token is minted apart from the identity's id, not copied from it.
        EXPECT_NE(loaded.sessionToken, loaded.identity.id().string());
    }
}

// Built from fixed values, so two calls give equal payloads for the load comparison.
PairingPayload samplePayload() {
    return PairingPayload::make(*Uuid::parse("0C6D9F5A-2B1E-4F3A-8C7D-6E5F4A3B2C1D"), "Studio",
                                Bytes(32, 0x07), IrohNodeAddress{}, std::string("relay-token"), std::nullopt,
                                "SESSION");
}

TEST(PairingPayloadStore, SavedPayloadLoadsEqualAndClearsToAbsent) {
    auto keychain = std::make_shared<InMemoryKeychain>();
    const PairingPayloadStore store(keychain, "dev.quorlin.client");
    EXPECT_EQ(store.load(), std::nullopt);

    store.save(samplePayload());
    EXPECT_EQ(store.load(), samplePayload());
    // The payload lands under the account "client-paired-host" of the given service.
    EXPECT_TRUE(keychain->read("dev.quorlin.client", "client-paired-host"));

    store.clear();
    EXPECT_EQ(store.load(), std::nullopt);
    // Clearing when nothing is stored does not throw.
    EXPECT_NO_THROW(store.clear());
}

TEST(PairingPayloadStore, DamagedBytesLoadAsAbsent) {
    auto keychain = std::make_shared<InMemoryKeychain>();
    const PairingPayloadStore store(keychain, "dev.quorlin.client");
    // Empty text, an empty object, non-JSON and a member of the wrong type all load as absent
    // rather than throwing.
    for (const std::string_view text : {"", "{}", "not json", "{\"hostID\":1}"}) {
        keychain->write(asBytes(text), "dev.quorlin.client", "client-paired-host");
        EXPECT_EQ(store.load(), std::nullopt) << text;
    }
}

TEST(PairingPayloadStore, KeychainErrorsReachTheCaller) {
    auto keychain = std::make_shared<CountingKeychain>();
    const PairingPayloadStore store(keychain, "dev.quorlin.client");
    keychain->refuseWrites = true;
    EXPECT_THROW(store.save(samplePayload()), KeychainBackingError);
    // Writes are still refused here, and clear throws from the refused delete.
    keychain->refuseDeletes = true;
    EXPECT_THROW(store.clear(), KeychainBackingError);
}

} // namespace
} // namespace quorlin
