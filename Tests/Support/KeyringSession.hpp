#pragma once

#include <memory>
#include <string>
#include <sys/types.h>

namespace quorlin::testing {

// A private D-Bus session bus in a temporary folder and, unless asked for none, a gnome-keyring
// daemon on it whose login collection (the default one) is created and unlocked with a test
// password. Nothing of the user's desktop is touched: the daemons get their own HOME and XDG
// folders, and the bus starts no service on demand, so a missing secret service stays missing.
//
// While it lives, DBUS_SESSION_BUS_ADDRESS of this process names the private bus; the destructor
// restores it, stops both daemons and removes the folder. Make one at a time per process.
// Construction throws std::runtime_error (with the daemons' output) when a daemon does not come up.
class KeyringSession {
public:
    enum class Keyring { unlocked, none };

    explicit KeyringSession(Keyring keyring = Keyring::unlocked);
    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;
    ~KeyringSession();

    const std::string& busAddress() const { return busAddress_; }
    const std::string& folder() const { return folder_; }

    // Locks the default collection. No prompter can run on this bus, so it stays locked: every
    // unlock the keyring attempts is dismissed at once.
    void lockDefaultCollection();
    // Unlocks it again with the test password, without a prompt (gnome-keyring's own interface).
    void unlockDefaultCollection();

    // From now on the keyring's prompts stay open: a stand-in for the prompter window takes the
    // keyring's requests and never answers them, as a user who walked away. Called again, it
    // forgets the requests held so far.
    void holdPrompts();
    // Whether the keyring asked for a prompt since holdPrompts, waiting up to 20 s for it.
    bool awaitHeldPrompt();
    // Kills the keyring daemon at once, as a crash would; its name leaves the bus.
    void killKeyring();
    // Starts another keyring daemon on the same bus and folders after killKeyring(), as a desktop
    // that restarts a crashed keyring: it takes the name and unlocks the same login collection.
    // Returns without waiting for it; waitForKeyring() does.
    void restartKeyring();
    // Waits until a keyring daemon owns the name with its default collection unlocked.
    void waitForKeyring() { waitForUnlockedDefaultCollection(); }

private:
    void startBus();
    void startKeyring();
    void waitForUnlockedDefaultCollection();
    void stop();
    void restoreEnvironment();

    std::string folder_;
    std::string busAddress_;
    pid_t busPid_ = -1;
    pid_t keyringPid_ = -1;
    struct HeldPrompts;
    std::shared_ptr<HeldPrompts> heldPrompts_;
    bool hadAddress_ = false;
    std::string previousAddress_;
};

} // namespace quorlin::testing
