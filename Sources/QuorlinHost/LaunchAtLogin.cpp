/*
 * Manages an XDG autostart entry. defaultEntryPath picks where the entry lives, and entryText
 * builds its content around an escaped Exec value. setEnabled writes the entry through QSaveFile,
 * which replaces it only on commit, and answers by whether an entry exists afterwards.
 */
#include "QuorlinHost/LaunchAtLogin.hpp"

#include <QByteArray>
#include <QSaveFile>
#include <QString>

#include <cstdlib>
#include <system_error>

namespace quorlin {

LaunchAtLogin::LaunchAtLogin(std::filesystem::path entry, std::filesystem::path executable)
    : entry_(std::move(entry)), executable_(std::move(executable)) {}

std::filesystem::path LaunchAtLogin::defaultEntryPath() {
    std::filesystem::path config;
    // A relative XDG_CONFIG_HOME is ignored. With neither variable usable, the path is .config
    // relative to the working directory.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        config = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        config = std::filesystem::path(home) / ".config";
    else
        config = ".config";
    return config / "autostart" / std::string(entryFileName);
}

bool LaunchAtLogin::isEnabled() const {
    std::error_code error;
    // symlink_status counts a dangling link as an entry. On an error the status is not an existing
    // file, so the answer is false.
    return std::filesystem::exists(std::filesystem::symlink_status(entry_, error));
}

bool LaunchAtLogin::setEnabled(bool enabled) const {
    std::error_code error;
    if (!enabled) {
        std::filesystem::remove(entry_, error);
        // A failed remove is not reported here; the re-check answers true while the file remains.
        return isEnabled();
    }
    std::filesystem::create_directories(entry_.parent_path(), error);
    // create_directories reports an already existing folder as success, so only a real failure
    // returns here.
    if (error)
        return false;
    QSaveFile file(QString::fromStdString(entry_.string()));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const std::string text = entryText(executable_);
    if (file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()))
        return false;
    // Until commit, any earlier entry stays as it was; an early return leaves it untouched.
    return file.commit();
}

std::string LaunchAtLogin::execValue(const std::filesystem::path& executable) {
    // First the quoting rule of the Exec key: inside double quotes, `"`, `` ` ``, `$` and `\`
    // take a backslash. `%` would start a field code and is doubled. Then the escapes of every
    // string value: a backslash is written twice, control characters as \n, \t, \r.
    std::string quoted = "\"";
    for (const char c : executable.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';

    // For example, /x$y becomes "/x\$y" after quoting, and "/x\\$y" in the file, because the
    // inserted backslash is itself escaped.
    std::string value;
    for (const char c : quoted) {
        switch (c) {
        case '\\': value += "\\\\"; break;
        case '\n': value += "\\n"; break;
        case '\t': value += "\\t"; break;
        case '\r': value += "\\r"; break;
        default: value += c;
        }
    }
    return value;
}

std::string LaunchAtLogin::entryText(const std::filesystem::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quorlane Host\n"
           "Exec=" +
           execValue(executable) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

} // namespace quorlin
