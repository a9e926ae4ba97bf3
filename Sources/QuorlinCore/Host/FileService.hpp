#pragma once

#include "QuorlinCore/Messages/FileFrame.hpp"
#include "QuorlinCore/Messages/FileList.hpp"
#include "QuorlinCore/PTY/UniqueFd.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Lets the paired device browse the user's home folder and read the start of files in it, and
// nothing outside it. Keeps no state: the home folder is read afresh for every call. The
// blocking calls belong on background work, never on the main executor.
namespace quorlin::FileService {

// The most visible entries one listing carries; names beginning with "." do not count.
inline constexpr std::size_t maxListedEntries = 500;
// The most bytes of a file one read hands back (256 KiB).
inline constexpr std::size_t maxReadBytes = 256 * 1024;

// The current user's home folder: $HOME when it is an absolute path, else the password
// database's entry for the user; empty when neither gives one.
std::filesystem::path currentHome();

// Where `path` leads, with symbolic links resolved and "." and ".." removed, or none when that
// lies outside `home` (itself resolved the same way). Empty and "~" name the home folder, a path
// beginning with "/" is absolute, anything else is relative to the home folder ("~/x" names a
// folder "~" inside it). Parts that do not exist are kept as written.
std::optional<std::filesystem::path> homeScopedURL(std::string_view path, const std::filesystem::path& home);

// The folder's visible entries, at most maxListedEntries, sorted by code point after
// canonical composition; none when the path leads outside the home folder or the folder cannot
// be read. A missing path, or one that names a file, lists as empty. Names that are not valid
// UTF-8 are left out. Blocks.
std::optional<FileList> list(std::string_view path);

// The first maxReadBytes bytes of a regular file, marked truncated when it holds more; none when
// the path leads outside the home folder, is not a regular file, cannot be read or the file is
// empty. Blocks only as long as the file system takes for one bounded read.
std::optional<FileFrame> read(std::string_view path);

// Opens `relative` below the folder `root` with `flags`, never leaving it. Symbolic links are
// followed: a relative one by the kernel's own resolution beneath `root`; an absolute one whose
// target lies in `root` (under one of `rootNames`, the paths `root` goes by) is rewritten relative
// to `root` and the path resolved again beneath it, at most as often as the kernel follows links
// in one walk (then ELOOP). Every step is opened beneath `root`, so a link swapped in meanwhile
// cannot lead elsewhere: a step out of `root`, or an absolute link out of it, fails with EXDEV.
// Uses openat2's kernel resolution, or, when `kernelResolution` is false or the kernel lacks
// openat2, a walk one component at a time that does the same. Sets errno on failure.
UniqueFd openBeneath(int root, const std::vector<std::string>& rootNames, const std::string& relative,
                     int flags, bool kernelResolution = true);

} // namespace quorlin::FileService
