/*
 * Gives a test a private D-Bus session bus and, optionally, a gnome-keyring-daemon on it whose
 * default collection is unlocked, all inside one temporary folder. The constructor starts the bus,
 * reads its address from a pipe, starts the keyring with a password on its input and polls until
 * the collection is unlocked; only then does it point DBUS_SESSION_BUS_ADDRESS at the bus. Tests
 * may later lock, unlock, kill or restart the keyring, or hold its prompts. stop ends both daemons
 * and deletes the folder.
 */
#include "Support/KeyringSession.hpp"

#include <gio/gio.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Used when a Spawn gives no environment of its own, so the child inherits this process's
// variables.
extern char** environ;

namespace quorlin::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A cold CI machine starts either daemon well within this.
constexpr auto startLimit = 20s;
// How long terminate waits after SIGTERM before sending SIGKILL.
constexpr auto stopLimit = 5s;
// Given to the daemon on its input and again to UnlockWithMasterPassword, so both use the same
// password.
constexpr std::string_view keyringPassword = "quorlin-test-keyring";

// Deleters so GLib objects, errors and variants are released by unique_ptr on every path, throws
// included.
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, GObjectUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Owns one file descriptor, -1 meaning none; it cannot be copied, so each descriptor is closed
// once, and reset closes the old one before taking the new.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

struct Pipe {
    Pipe() {
        int fds[2];
        // O_CLOEXEC keeps both ends out of children except where spawn dups one onto 0 or 3, since
        // dup2 clears the flag on the copy.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
        }
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
    Fd read;
    Fd write;
};

// Gives an empty string when the file cannot be read, so error messages can still be built.
std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Describes one child process for spawn.
struct Spawn {
    std::vector<std::string> argv;
    std::vector<std::string> environment; // empty: inherit ours
    int input = -1;                       // becomes fd 0 (else /dev/null)
    int extra = -1;                       // becomes fd 3
    fs::path log;                         // fds 1 and 2
};

// Starts the child with posix_spawnp, searching PATH for argv[0], and returns its pid without
// waiting; throws when it cannot start. Output is appended to log, standard error is duplicated
// from it, and descriptors above the ones passed on are closed in the child.
pid_t spawn(const Spawn& what) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (what.input >= 0) {
        posix_spawn_file_actions_adddup2(&actions, what.input, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, what.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (what.extra >= 0) {
        posix_spawn_file_actions_adddup2(&actions, what.extra, 3);
    }
    // Closes everything from 3, or from 4 when fd 3 is passed on, so a child never holds another
    // pipe end open; addclosefrom_np is a glibc extension.
    posix_spawn_file_actions_addclosefrom_np(&actions, what.extra >= 0 ? 4 : 3);

    // posix_spawnp takes char* arrays; the strings are not written to, and they outlive the call
    // because what is borrowed throughout.
    std::vector<char*> argv;
    for (const auto& arg : what.argv) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& entry : what.environment) {
        env.push_back(const_cast<char*>(entry.c_str()));
    }
    env.push_back(nullptr);

    pid_t pid = -1;
    const int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(),
                                      what.environment.empty() ? environ : env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        throw std::runtime_error("cannot start " + what.argv[0] + ": " + std::strerror(failed));
    }
    return pid;
}

// Reaps pid if it has ended and is true only then; a reaped pid must not be waited for again, so
// callers clear their pid afterwards.
bool exited(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

// SIGTERM first, polling every 10 ms for up to stopLimit, then SIGKILL and a blocking wait, so the
// child is reaped either way; a pid of 0 or less means nothing runs.
void terminate(pid_t pid) {
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + stopLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (exited(pid)) {
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// Reads one line from `fd` within `limit`.
std::string readLine(int fd, std::chrono::milliseconds limit) {
    // One byte per read, so nothing past the newline is consumed; timeout, end of input and read
    // errors all give an empty string, which callers treat as failure.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            return {};
        }
        pollfd ready{fd, POLLIN, 0};
        const int n = ::poll(&ready, 1, static_cast<int>(left.count()));
        // A signal interrupting poll restarts the wait with the time left.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return {};
        }
        char c = 0;
        const ssize_t got = ::read(fd, &c, 1);
        if (got <= 0) {
            return {};
        }
        if (c == '\n') {
            return line;
        }
        line.push_back(c);
    }
}

// Opens a new connection to address, authenticating and registering as on a message bus, rather
// than GLib's shared session connection; throws with GLib's message when it fails.
ConnectionPtr connectTo(const std::string& address) {
    GError* raw = nullptr;
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    ConnectionPtr connection(
        g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &raw));
    const ErrorPtr error(raw);
    if (!connection) {
        throw std::runtime_error("cannot connect to the test bus: " +
                                 std::string(error ? error->message : ""));
    }
    return connection;
}

// One call to the secret service without starting anything; absent on any error.
VariantPtr call(GDBusConnection* connection, const char* path, const char* interface, const char* method,
                GVariant* parameters, const char* destination = "org.freedesktop.secrets") {
    // NO_AUTO_START with a 2000 ms timeout, so nothing is launched to answer; the error is freed
    // at once and only a present reply signals success. The floating parameters are consumed by
    // the call.
    GError* raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(connection, destination, path, interface, method, parameters,
                                                 nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr,
                                                 &raw));
    const ErrorPtr error(raw);
    return reply;
}

// ReadAlias gives "/" when no collection has the alias; that and a failed call both give an empty
// string, which callers read as not ready or missing.
std::string defaultCollectionPath(GDBusConnection* connection) {
    const auto reply = call(connection, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                            "ReadAlias", g_variant_new("(s)", "default"));
    if (!reply) {
        return {};
    }
    const char* path = nullptr;
    g_variant_get(reply.get(), "(&o)", &path);
    return path == nullptr || std::string_view(path) == "/" ? std::string() : std::string(path);
}

// Reads the collection's Locked property; absent when the call fails, which is why callers compare
// with == false or != true so a failure counts as the unwanted state.
std::optional<bool> collectionLocked(GDBusConnection* connection, const std::string& path) {
    const auto reply = call(connection, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"));
    if (!reply) {
        return std::nullopt;
    }
    GVariant* boxed = nullptr;
    // "(v)" hands out a new reference to the boxed value, released by value.
    g_variant_get(reply.get(), "(v)", &boxed);
    const VariantPtr value(boxed);
    return g_variant_get_boolean(value.get()) != 0;
}

} // namespace

// The bus always starts; the keyring only for Keyring::unlocked, and then the constructor returns
// only once its collection reads as unlocked. Any failure stops what started and removes the
// folder before rethrowing, and because the environment is changed last, a failed constructor
// leaves it untouched.
KeyringSession::KeyringSession(Keyring keyring) {
    char pattern[] = "/tmp/quorlin-keyring-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    folder_ = pattern;
    try {
        startBus();
        if (keyring == Keyring::unlocked) {
            startKeyring();
            waitForUnlockedDefaultCollection();
        }
    } catch (...) {
        stop();
        throw;
    }
    // Kept so restoreEnvironment can put the old value back, or unset the variable when there was
    // none.
    const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    hadAddress_ = previous != nullptr;
    previousAddress_ = previous != nullptr ? previous : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), 1);
}

KeyringSession::~KeyringSession() {
    // GLib's shared session connection ends the process when its bus goes away; let it close
    // quietly instead, since the bus is about to stop on purpose.
    if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_set_exit_on_close(shared, FALSE);
        g_object_unref(shared);
    }
    // Restored before the bus stops, so nothing later in the process finds the address of a bus
    // that is gone.
    restoreEnvironment();
    stop();
}

void KeyringSession::restoreEnvironment() {
    if (hadAddress_) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", previousAddress_.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
}

// The bus listens on a socket inside the temporary folder and prints its address on fd 3, the
// write end of a pipe whose read end stays here.
void KeyringSession::startBus() {
    const fs::path folder(folder_);
    const fs::path config = folder / "bus.conf";
    {
        std::ofstream out(config);
        // No <servicedir>: the bus starts nothing on demand, so only the daemons started here exist.
        out << "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:path="
            << (folder / "bus").string()
            << "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";
    }
    Pipe address;
    Spawn bus;
    bus.argv = {"dbus-daemon", "--config-file=" + config.string(),
                "--nofork",    "--nopidfile",
                "--nosyslog",  "--print-address=3"};
    bus.extra = address.write.get();
    bus.log = folder / "dbus.log";
    busPid_ = spawn(bus);
    // Closing this process's write end leaves only the daemon's copy, so readLine sees end of
    // input at once if the daemon dies without printing.
    address.write.reset();
    // An empty line within startLimit means the bus did not start, and its log goes into the
    // error.
    busAddress_ = readLine(address.read.get(), startLimit);
    if (busAddress_.empty()) {
        throw std::runtime_error("the test bus did not start: " + readFile(bus.log));
    }
}

// Points HOME and the XDG folders at fresh folders under the temporary folder and starts the
// daemon on the test bus, with its input fed from a pipe.
void KeyringSession::startKeyring() {
    const fs::path folder(folder_);
    const fs::path home = folder / "home";
    for (const auto& sub : {home, home / "data", home / "config", home / "cache", folder / "runtime"}) {
        // chmod after creation sets 0700 whatever the umask gave.
        fs::create_directories(sub);
        ::chmod(sub.c_str(), 0700);
    }
    Pipe input;
    Spawn keyring;
    keyring.argv = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"};
    const char* path = std::getenv("PATH");
    // The environment replaces ours entirely; only PATH is carried over, with a default when
    // unset.
    keyring.environment = {
        "PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin"),
        "HOME=" + home.string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_CACHE_HOME=" + (home / "cache").string(),
        "XDG_RUNTIME_DIR=" + (folder / "runtime").string(),
        "DBUS_SESSION_BUS_ADDRESS=" + busAddress_,
        "GSETTINGS_BACKEND=memory",
        "NO_AT_BRIDGE=1",
        "LANG=C",
    };
    keyring.input = input.read.get();
    keyring.log = folder / "keyring.log";
    keyringPid_ = spawn(keyring);
    // The child holds its copy on fd 0; ours is closed so the write end below is the pipe's only
    // other end.
    input.read.reset();
    // The daemon reads the login password from its input up to the end; with no login keyring yet
    // it creates one, unlocked, and makes it the default collection.
    const ssize_t written = ::write(input.write.get(), keyringPassword.data(), keyringPassword.size());
    // Closed even when the write fell short, so the daemon is never left waiting for more input.
    input.write.reset();
    if (written != static_cast<ssize_t>(keyringPassword.size())) {
        throw std::runtime_error("cannot hand the keyring its password");
    }
}

// Polls every 20 ms for up to startLimit until the default alias names a collection whose Locked
// reads false. A daemon that exits meanwhile has been reaped by exited, so its pid is cleared
// before throwing and stop will not signal it; both failures include the daemon's log.
void KeyringSession::waitForUnlockedDefaultCollection() {
    const auto connection = connectTo(busAddress_);
    const auto deadline = std::chrono::steady_clock::now() + startLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (exited(keyringPid_)) {
            keyringPid_ = -1;
            throw std::runtime_error("gnome-keyring-daemon ended: " +
                                     readFile(fs::path(folder_) / "keyring.log"));
        }
        const std::string collection = defaultCollectionPath(connection.get());
        if (!collection.empty() && collectionLocked(connection.get(), collection) == false) {
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("the keyring's default collection was not unlocked in time: " +
                             readFile(fs::path(folder_) / "keyring.log"));
}

// Asks the service to lock the default collection, then reads Locked itself and throws unless it
// is now true.
void KeyringSession::lockDefaultCollection() {
    const auto connection = connectTo(busAddress_);
    const std::string collection = defaultCollectionPath(connection.get());
    if (collection.empty()) {
        throw std::runtime_error("the keyring has no default collection");
    }
    const char* paths[] = {collection.c_str()};
    // "(@ao)" takes an already built array of object paths, made here from the single path.
    const auto reply = call(connection.get(), "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                            "Lock", g_variant_new("(@ao)", g_variant_new_objv(paths, 1)));
    if (!reply || collectionLocked(connection.get(), collection) != true) {
        throw std::runtime_error("the keyring did not lock its default collection");
    }
}

// Opens a plain secret session and unlocks the collection through gnome-keyring's internal
// interface with the password the daemon started with, so no prompt is involved; succeeds only if
// Locked then reads false.
void KeyringSession::unlockDefaultCollection() {
    const auto connection = connectTo(busAddress_);
    const std::string collection = defaultCollectionPath(connection.get());
    if (collection.empty()) {
        throw std::runtime_error("the keyring has no default collection");
    }
    // A "plain" session carries the password as it is; fine on a private test bus.
    const auto opened = call(connection.get(), "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                             "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")));
    if (!opened) {
        throw std::runtime_error("the keyring opened no session");
    }
    GVariant* output = nullptr;
    const char* session = nullptr;
    // "&o" borrows the session path from opened, which stays alive until the unlock call below;
    // output is released by outputOwner.
    g_variant_get(opened.get(), "(v&o)", &output, &session);
    const VariantPtr outputOwner(output);
    const auto* byteType = reinterpret_cast<const GVariantType*>("y");
    const char none = 0;
    // The secret is (session, parameters, value, content type): parameters an empty byte array,
    // the password its bytes without a trailing zero.
    GVariant* parameters = g_variant_new_fixed_array(byteType, &none, 0, 1);
    GVariant* password =
        g_variant_new_fixed_array(byteType, keyringPassword.data(), keyringPassword.size(), 1);
    const auto reply =
        call(connection.get(), "/org/freedesktop/secrets",
             "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
             g_variant_new("(o(o@ay@ays))", collection.c_str(), session, parameters, password, "text/plain"));
    if (!reply || collectionLocked(connection.get(), collection) != false) {
        throw std::runtime_error("the keyring did not unlock its default collection");
    }
}

// Shared by holdPrompts, awaitHeldPrompt and the GDBus filter; requests counts method calls
// arriving on this connection and is guarded by mutex.
struct KeyringSession::HeldPrompts {
    ConnectionPtr connection;
    std::mutex mutex;
    std::condition_variable asked;
    int requests = 0;

    // Runs on GDBus's own thread for every message; the prompter's calls are taken out of the
    // stream, so they are never answered (not even with an error).
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
        // Replies and signals pass through untouched; only incoming method calls are counted and
        // dropped. Returning nullptr after releasing the message is how a GDBus filter removes it.
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
            return message;
        auto* self = static_cast<HeldPrompts*>(data);
        {
            const std::lock_guard guard(self->mutex);
            ++self->requests;
        }
        self->asked.notify_all();
        g_object_unref(message);
        return nullptr;
    }
};

void KeyringSession::holdPrompts() {
    // A later call keeps the existing connection and name and only clears the count, so
    // awaitHeldPrompt waits for a new request.
    if (heldPrompts_) {
        const std::lock_guard guard(heldPrompts_->mutex);
        heldPrompts_->requests = 0;
        return;
    }
    auto held = std::make_shared<HeldPrompts>();
    held->connection = connectTo(busAddress_);
    // held.get() is passed as the filter's data; stop closes this connection before the object is
    // released.
    g_dbus_connection_add_filter(held->connection.get(), &HeldPrompts::filter, held.get(), nullptr);
    // Taking org.gnome.keyring.SystemPrompter on this connection routes the prompter's calls here,
    // where the filter drops them.
    const auto reply =
        call(held->connection.get(), "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
             g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", 0u), "org.freedesktop.DBus");
    if (!reply) {
        throw std::runtime_error("the stand-in prompter could not take its name");
    }
    heldPrompts_ = std::move(held);
}

// Needs holdPrompts first; true once a call has arrived, false after startLimit. The predicate
// also catches a call that arrived before the wait began.
bool KeyringSession::awaitHeldPrompt() {
    std::unique_lock lock(heldPrompts_->mutex);
    return heldPrompts_->asked.wait_for(lock, startLimit, [this] { return heldPrompts_->requests > 0; });
}

// SIGKILL leaves the daemon no time to run its shutdown; it is reaped at once so restartKeyring
// can check keyringPid_.
void KeyringSession::killKeyring() {
    if (keyringPid_ <= 0) {
        return;
    }
    ::kill(keyringPid_, SIGKILL);
    int status = 0;
    ::waitpid(keyringPid_, &status, 0);
    keyringPid_ = -1;
}

// Starts a new daemon with the same folders as before; it does not wait for the collection to
// unlock.
void KeyringSession::restartKeyring() {
    if (keyringPid_ > 0)
        throw std::logic_error("a keyring daemon still runs");
    startKeyring();
}

// Each step tolerates what never started: terminate skips a pid of -1 and remove_all's error is
// ignored, so a partly built session is torn down too. The prompt connection goes first, then the
// keyring, then the bus it is connected to.
void KeyringSession::stop() {
    if (heldPrompts_) {
        g_dbus_connection_close_sync(heldPrompts_->connection.get(), nullptr, nullptr);
        heldPrompts_.reset();
    }
    terminate(keyringPid_);
    keyringPid_ = -1;
    terminate(busPid_);
    busPid_ = -1;
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

} // namespace quorlin::testing
