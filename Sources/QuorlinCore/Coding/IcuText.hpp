#pragma once

#include <unicode/utext.h>

#include <memory>

namespace quorlin {

// Closes an ICU text handle.
struct UTextCloser {
    void operator()(UText* text) const { utext_close(text); }
};

} // namespace quorlin
