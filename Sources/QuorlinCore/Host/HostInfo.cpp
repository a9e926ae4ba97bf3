#include "QuorlinCore/Host/HostInfo.hpp"

#include "QuorlinCore/Coding/Utf8.hpp"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

namespace quorlin::HostInfo {
namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// Characters a backslash escapes inside double quotes; before any other it stays itself.
bool isQuotedEscape(char c) {
    return c == '"' || c == '\\' || c == '`' || c == '$';
}

std::string networkHostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

} // namespace

std::optional<std::string> prettyHostname(std::string_view machineInfo) {
    // The file is a list of KEY=VALUE lines read the way systemd reads environment files: a
    // value may be bare (backslash escapes the next character, trailing blanks dropped), in
    // single quotes (literal) or in double quotes, and these may follow one another.
    enum class State { preKey, key, preValue, value, valueEscape, single, dbl, dblEscape, comment };
    State state = State::preKey;
    std::string key;
    std::string value;
    std::size_t valueEnd = 0; // length of the value without the blanks that trail a bare part
    std::optional<std::string> found;
    auto finish = [&] {
        value.resize(valueEnd);
        if (key == "PRETTY_HOSTNAME")
            found = value;
        key.clear();
        value.clear();
        valueEnd = 0;
        state = State::preKey;
    };
    auto append = [&](char c) {
        value += c;
        valueEnd = value.size();
    };
    for (const char c : machineInfo) {
        const bool newline = c == '\n';
        switch (state) {
        case State::preKey:
            if (c == '#' || c == ';')
                state = State::comment;
            else if (!newline && !isBlank(c)) {
                key = c;
                state = State::key;
            }
            break;
        case State::key:
            if (newline) {
                key.clear();
                state = State::preKey;
            } else if (c == '=') {
                while (!key.empty() && isBlank(key.back()))
                    key.pop_back();
                state = State::preValue;
            } else {
                key += c;
            }
            break;
        case State::preValue:
            if (newline)
                finish();
            else if (c == '\'')
                state = State::single;
            else if (c == '"')
                state = State::dbl;
            else if (c == '\\')
                state = State::valueEscape;
            else if (!isBlank(c)) {
                append(c);
                state = State::value;
            }
            break;
        case State::value:
            if (newline)
                finish();
            else if (c == '\\')
                state = State::valueEscape;
            else if (isBlank(c))
                value += c;
            else
                append(c);
            break;
        case State::valueEscape:
            state = State::value;
            if (!newline)
                append(c);
            break;
        case State::single:
            if (c == '\'')
                state = State::preValue;
            else
                append(c);
            break;
        case State::dbl:
            if (c == '"')
                state = State::preValue;
            else if (c == '\\')
                state = State::dblEscape;
            else
                append(c);
            break;
        case State::dblEscape:
            state = State::dbl;
            if (isQuotedEscape(c)) {
                append(c);
            } else if (!newline) {
                append('\\');
                append(c);
            }
            break;
        case State::comment:
            if (newline)
                state = State::preKey;
            break;
        }
    }
    if (state != State::preKey && state != State::key && state != State::comment)
        finish();
    if (found && found->empty())
        return std::nullopt;
    return found;
}

std::string machineName(const std::filesystem::path& machineInfoFile) {
    std::ifstream file(machineInfoFile, std::ios::binary);
    if (file) {
        std::ostringstream text;
        text << file.rdbuf();
        if (auto pretty = prettyHostname(text.str()))
            // The name travels as JSON text, which has no room for stray bytes.
            return utf8::repaired(*pretty);
    }
    return utf8::repaired(networkHostName());
}

std::string machineName() {
    return machineName(std::filesystem::path(machineInfoPath));
}

} // namespace quorlin::HostInfo
