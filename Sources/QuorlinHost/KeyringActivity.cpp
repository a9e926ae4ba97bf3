#include "QuorlinHost/KeyringActivity.hpp"

namespace quorlin {
namespace {

class WatchedKeychain final : public KeychainBacking {
public:
    WatchedKeychain(std::shared_ptr<KeyringActivity> activity, std::shared_ptr<KeychainBacking> backing)
        : activity_(std::move(activity)), backing_(std::move(backing)) {}

    std::optional<Bytes> lookup(std::string_view service, std::string_view account) const override {
        return activity_->track([&] { return backing_->lookup(service, account); });
    }
    void write(ByteView bytes, std::string_view service, std::string_view account) override {
        activity_->track([&] { backing_->write(bytes, service, account); });
    }
    void remove(std::string_view service, std::string_view account) override {
        activity_->track([&] { backing_->remove(service, account); });
    }

private:
    const std::shared_ptr<KeyringActivity> activity_;
    const std::shared_ptr<KeychainBacking> backing_;
};

} // namespace

void KeyringActivity::setOnChange(std::function<void()> handler) {
    const std::lock_guard guard(handlerMutex_);
    onChange_ = std::move(handler);
}

std::shared_ptr<KeychainBacking> KeyringActivity::watching(std::shared_ptr<KeychainBacking> backing) {
    return std::make_shared<WatchedKeychain>(shared_from_this(), std::move(backing));
}

void KeyringActivity::began() {
    ++inFlight_;
    announce();
}

void KeyringActivity::ended() {
    --inFlight_;
    announce();
}

void KeyringActivity::announce() {
    const std::lock_guard guard(handlerMutex_);
    if (onChange_)
        onChange_();
}

} // namespace quorlin
