// Small helpers for handling secrets: the operating system's random source and wiping.
#pragma once

#include <cstddef>
#include <string>

#include "util/result.hpp"

namespace vantrel::secure {

// `n` bytes from the operating system's random source (getrandom). Error: the system's text.
Result<std::string> random_bytes(size_t n);

// Overwrites the bytes of `secret` with zeros (not optimised away) and empties it.
void wipe(std::string& secret);

// Wipes `secret` when the scope ends.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& secret) : secret_(secret) {}
    ~WipeOnExit() { wipe(secret_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::string& secret_;
};

}  // namespace vantrel::secure
