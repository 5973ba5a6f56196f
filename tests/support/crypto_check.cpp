/*
 * Runs the Python checker that sits beside this source file with the given arguments. It answers
 * the script's standard output with the trailing line ends removed. A failed run marks the current
 * test failed but still returns whatever output there was.
 */
#include "support/crypto_check.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "util/subprocess.hpp"

namespace vantrel::test_support {

std::string crypto_check(const std::vector<std::string>& args) {
    const auto script = std::filesystem::path(__FILE__).parent_path() / "crypto_check.py";
    std::vector<std::string> argv{script.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The script is found through __FILE__, so in the source tree as compiled. The run is allowed
    // up to 120 seconds.
    auto outcome = subprocess::run("/usr/bin/python3", argv, std::chrono::seconds(120));
    EXPECT_TRUE(outcome.succeeded()) << "crypto_check " << args.front() << ": " << outcome.err;
    std::string line = outcome.out;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

}  // namespace vantrel::test_support
