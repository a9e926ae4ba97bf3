#pragma once

#include <optional>
#include <string>
#include <string_view>

// Decides whether a chunk of terminal output ends with a program waiting for the user: a yes/no
// question, a password or passphrase prompt, a request to press Enter, a question whether to
// continue, and the like. It looks only at the chunk's unfinished last line and keeps no state.
namespace quorlin::OutputMatcher {

// The prompt line (the last line of `text`, without escape sequences and surrounding spaces) when
// it asks the user for something; none when `text` ends with a line break or nothing matches.
// `text` is UTF-8; characters are user-perceived characters (grapheme clusters).
// ASCII text takes a shorter path that gives the same answer without ICU's tables.
std::optional<std::string> pendingPrompt(std::string_view text);

// The same decision by the Unicode rules for every text (the path non-ASCII text takes).
std::optional<std::string> pendingPromptByUnicodeRules(std::string_view text);

} // namespace quorlin::OutputMatcher
