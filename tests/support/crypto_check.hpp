// Runs tests/support/crypto_check.py (Debian's python3 with its cryptography and argon2
// modules) and answers its one output line; a failure of the script fails the test.
#pragma once

#include <string>
#include <vector>

namespace vantrel::test_support {

std::string crypto_check(const std::vector<std::string>& args);

}  // namespace vantrel::test_support
