// Feeds arbitrary terminal output to the client's text operations: the transcript must be valid
// UTF-8 without carriage returns, a search in it must stay within its limit, and a clipboard
// payload made of the same bytes must keep its promises (bounded, valid, printable, one-line
// preview).

#include "QuorlinCore/Client/RemoteClipboardPayload.hpp"
#include "QuorlinCore/Client/TerminalText.hpp"
#include "QuorlinCore/Coding/Utf8.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace quorlin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView output(data, size);

    const std::string transcript = TerminalText::transcript(output);
    if (!utf8::isValid(transcript) || transcript.find('\r') != std::string::npos)
        std::abort();
    // Every ill-formed byte becomes at most one three-byte replacement.
    if (transcript.size() > 3 * size)
        std::abort();

    // The first bytes of the output as the query, so that matches happen.
    const std::string_view query = asText(output).substr(0, size < 3 ? size : 3);
    const std::int64_t limit = size % 7;
    const auto summary = TerminalText::matchSummary(transcript, query, limit);
    if (summary.count < 0 || summary.count > (limit > 0 ? limit : 0) ||
        (summary.isTruncated && summary.count != limit))
        std::abort();

    const std::int64_t byteLimit = 1 + static_cast<std::int64_t>(size % 5'000);
    if (const auto payload = RemoteClipboardPayload::make(output, byteLimit)) {
        const std::string& text = payload->text();
        if (text.empty() || !utf8::isValid(text) || static_cast<std::int64_t>(text.size()) > byteLimit ||
            payload->wasTruncated() != (text.size() < size))
            std::abort();
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 32 && byte != '\t' && byte != '\n' && byte != '\r')
                std::abort();
        }
        const std::string preview = payload->preview();
        if (!utf8::isValid(preview) || preview.find_first_of("\t\n\r") != std::string::npos)
            std::abort();
    }
    return 0;
}
