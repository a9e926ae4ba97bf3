/*
 * Checks how HostInfo finds this machine's display name. prettyHostname takes the text of a
 * key=value file and returns the unquoted PRETTY_HOSTNAME value, or nullopt when there is none.
 * machineName reads such a file and falls back to the network host name when the key is absent,
 * empty or the file is missing. The second test writes its files into a temporary folder and
 * removes it at the end.
 */
#include "QuorlinCore/Host/HostInfo.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quorlin {
namespace {

namespace fs = std::filesystem;

TEST(HostInfo, ReadsThePrettyHostnameWithItsQuoting) {
    struct Case {
        const char* name;
        std::string text;
        // nullopt means no pretty name: an empty value, a commented-out line, a longer or shorter
        // key, or no equals sign.
        std::optional<std::string> pretty;
    };
    const Case cases[] = {
        {"double quotes keep an apostrophe", "PRETTY_HOSTNAME=\"Ann's laptop\"\n", "Ann's laptop"},
        {"single quotes are literal", "PRETTY_HOSTNAME='Ann \"A\" \\$laptop'\n", "Ann \"A\" \\$laptop"},
        {"bare value", "PRETTY_HOSTNAME=Workstation\n", "Workstation"},
        {"bare escapes, trailing blanks dropped", "PRETTY_HOSTNAME=Ann\\'s\\ laptop   \n", "Ann's laptop"},
        {"escapes inside double quotes", "PRETTY_HOSTNAME=\"say \\\"hi\\\" \\\\ \\$HOME \\n\"",
         "say \"hi\" \\ $HOME \\n"},
        {"quoted parts run together", "PRETTY_HOSTNAME=\"Ann's\"' laptop'\n", "Ann's laptop"},
        {"blanks around the key and the equals sign", "  PRETTY_HOSTNAME =  \"Spaced\"  \n", "Spaced"},
        {"among other keys, without a last newline",
         "# written by hostnamectl\nCHASSIS=laptop\nPRETTY_HOSTNAME=\"B\xC3\xBCro\"\nICON_NAME=computer",
         "B\xC3\xBCro"},
        {"the last assignment wins", "PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second\n", "second"},
        {"commented out", "# PRETTY_HOSTNAME=\"old\"\n;PRETTY_HOSTNAME=older\n", std::nullopt},
        {"empty value", "PRETTY_HOSTNAME=\"\"\n", std::nullopt},
        {"another key with the same start", "PRETTY_HOSTNAME_X=no\nXPRETTY_HOSTNAME=no\n", std::nullopt},
        {"a line without equals sign", "PRETTY_HOSTNAME\n", std::nullopt},
        {"empty file", "", std::nullopt},
    };
    for (const auto& c : cases) {
        // All cases share one assertion, so the trace labels a failure with the name of the case.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HostInfo::prettyHostname(c.text), c.pretty);
    }
}

TEST(HostInfo, MachineNameFallsBackToTheNetworkHostName) {
    char buffer[HOST_NAME_MAX + 1] = {};
    // The spare byte, left zero and outside the size passed, ends the string even if a truncated
    // name is not terminated.
    ASSERT_EQ(::gethostname(buffer, sizeof buffer - 1), 0);
    const std::string hostName = buffer;

    char pattern[] = "/tmp/quorlin-hostinfo-XXXXXX";
    // mkdtemp creates the folder and overwrites the XXXXXX in place, so pattern then holds the
    // folder's path.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    const auto writeInfo = [&](const std::string& name, const std::string& text) {
        // The temporary stream flushes and closes at the end of this statement, before machineName
        // opens the file.
        std::ofstream(folder / name, std::ios::binary) << text;
        return folder / name;
    };

    EXPECT_EQ(HostInfo::machineName(writeInfo("set", "PRETTY_HOSTNAME=\"Ann's laptop\"\n")), "Ann's laptop");
    EXPECT_EQ(HostInfo::machineName(writeInfo("unset", "CHASSIS=desktop\n")), hostName);
    EXPECT_EQ(HostInfo::machineName(writeInfo("empty", "PRETTY_HOSTNAME=\n")), hostName);
    EXPECT_EQ(HostInfo::machineName(folder / "missing"), hostName);
    // Stray bytes cannot travel as text; they are replaced rather than sent.
    EXPECT_EQ(HostInfo::machineName(writeInfo("bytes", "PRETTY_HOSTNAME=Ann\xFF\n")), "Ann\xEF\xBF\xBD");
    // The result without an argument depends on the machine running the test, so only its
    // non-emptiness is checked.
    EXPECT_FALSE(HostInfo::machineName().empty());

    fs::remove_all(folder);
}

} // namespace
} // namespace quorlin
