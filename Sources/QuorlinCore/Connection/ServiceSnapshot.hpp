#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace quorlin {

// Reduces the HTML of a service snapshot to one line of readable text: scripts, styles and
// embedded objects go with their content, every other tag becomes a space, six common character
// references are decoded and white space collapses. Pure; callable from any thread.
class ServiceSnapshot {
public:
    ServiceSnapshot() = delete;

    // Only this many user-perceived characters of a page are looked at, whatever its size.
    static constexpr std::size_t inputCap = 200'000;

    // Elements dropped with their content, in the order they are removed.
    static constexpr std::array<std::string_view, 6> droppedElements{"script", "style", "iframe",
                                                                     "object", "embed", "template"};

    // Decoded in this order, each over the whole text, so "&amp;" goes last.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> characterReferences{{
        {"&nbsp;", " "},
        {"&quot;", "\""},
        {"&#39;", "'"},
        {"&lt;", "<"},
        {"&gt;", ">"},
        {"&amp;", "&"},
    }};

    // The page's text (UTF-8; invalid bytes are read as U+FFFD). Never fails. Linear in the
    // size of the page's first `inputCap` characters.
    static std::string text(std::string_view html);
};

} // namespace quorlin
