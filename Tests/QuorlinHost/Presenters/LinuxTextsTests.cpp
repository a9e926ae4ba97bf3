// The host runs on Linux: no text a person sees may speak of a Mac, macOS or its applications,
// nor promise the maker's public relays, which this host does not use. Every quoted text in the
// sources that hold user-facing texts (the tray application and its views, the design system,
// the client controller and its demo, agents, the transport's diagnostics, the keychain, the
// engine's failure texts) is read and checked, so a text added later is covered too.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path sources = QUORLIN_SOURCE_DIR "/Sources";

std::vector<fs::path> textSources() {
    std::vector<fs::path> files;
    for (const char* folder :
         {"QuorlinHost", "VeskDesign", "QuorlinCore/Client", "QuorlinCore/Agent", "QuorlinCore/Transport",
          "QuorlinCore/Crypto", "QuorlinCore/Host", "QuorlinCore/PTY"}) {
        for (const auto& entry : fs::recursive_directory_iterator(sources / folder)) {
            const auto extension = entry.path().extension();
            if (entry.is_regular_file() &&
                (extension == ".hpp" || extension == ".cpp" || extension == ".qml"))
                files.push_back(entry.path());
        }
    }
    return files;
}

// The quoted texts of a C++ or QML source; character literals are dropped first so that a quote
// character does not open a text.
std::vector<std::string> quotedTexts(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string withoutCharacters =
        std::regex_replace(buffer.str(), std::regex(R"('(?:[^'\\\n]|\\.)')"), "''");
    std::vector<std::string> texts;
    const std::regex quoted(R"("(?:[^"\\\n]|\\.)*")");
    for (std::sregex_iterator it(withoutCharacters.begin(), withoutCharacters.end(), quoted), end; it != end;
         ++it)
        texts.push_back(it->str());
    return texts;
}

TEST(LinuxTexts, NoTextSpeaksOfAMacOrPromisesAPublicRelay) {
    const std::regex forbidden(
        R"(\bMac\b|macOS|Keychain Access|[Hh]omebrew/|/opt/homebrew|n0's public relays|n0 relays)");
    const auto files = textSources();
    ASSERT_GT(files.size(), 50u) << "the source folders were not found under " << sources;
    std::size_t texts = 0;
    for (const auto& file : files) {
        for (const auto& text : quotedTexts(file)) {
            ++texts;
            EXPECT_FALSE(std::regex_search(text, forbidden))
                << file.lexically_relative(sources) << ": " << text;
        }
    }
    EXPECT_GT(texts, 500u);
}

// The scanner itself: a text is found between quotes, escaped quotes included, and a quote
// character is no text.
TEST(LinuxTexts, TheScannerFindsQuotedTextsOnly) {
    const auto file = fs::temp_directory_path() / "linux-texts-scanner.qml";
    std::ofstream(file) << "Text { text: qsTr(\"on this Mac\") } // \n"
                           "auto q = '\"'; auto s = \"say \\\"Mac\\\"\";\n";
    const auto texts = quotedTexts(file);
    fs::remove(file);
    EXPECT_EQ(texts, (std::vector<std::string>{"\"on this Mac\"", "\"say \\\"Mac\\\"\""}));
}

} // namespace
