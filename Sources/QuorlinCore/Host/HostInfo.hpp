#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// What the host tells devices about the machine it runs on.
namespace quorlin::HostInfo {

// The file where the desktop keeps the name the user gave the machine.
inline constexpr std::string_view machineInfoPath = "/etc/machine-info";

// The machine's name as devices see it: PRETTY_HOSTNAME from the machine-info file when it is
// set and not empty, else the network host name.
std::string machineName();
std::string machineName(const std::filesystem::path& machineInfoFile);

// The value of PRETTY_HOSTNAME in the text of a machine-info file, with its shell-style quoting
// and escapes undone (the last assignment wins); none when it is absent or empty.
std::optional<std::string> prettyHostname(std::string_view machineInfo);

} // namespace quorlin::HostInfo
