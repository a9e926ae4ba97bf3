#pragma once

#include <exception>

namespace quorlin {

// A service session was asked for without a remote host, or for a host that is not configured.
class ServiceSessionError : public std::exception {
public:
    enum class Case { hostNotFound };

    static ServiceSessionError hostNotFound() { return {}; }

    Case which() const { return Case::hostNotFound; }
    const char* what() const noexcept override { return "the remote host is not configured"; }
    bool operator==(const ServiceSessionError&) const { return true; } // one case, no data
};

} // namespace quorlin
