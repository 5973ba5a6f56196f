// The unit-test program's entry. GoogleTest answers a failed suite set-up (a test peer that
// does not start, say) by marking every case of the suite "[  SKIPPED ]", and CTest takes that
// mark for a skip, which passes the run. Nothing in these suites is skipped on purpose, so the
// first case of a suite whose set-up failed ends the program as a failure instead, after the
// set-up's own error has been printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

class FailedSuiteSetUpIsAFailure : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& info) override {
        const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
        if (suite == nullptr || !suite->ad_hoc_test_result().Failed()) return;
        std::fprintf(stdout, "[  FAILED  ] %s.%s: the set-up of its suite failed (see above)\n", info.test_suite_name(),
                     info.name());
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(1);
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Ahead of the default printer, so that no skip mark is printed for the case.
    auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
    auto* printer = listeners.Release(listeners.default_result_printer());
    listeners.Append(new FailedSuiteSetUpIsAFailure);
    if (printer != nullptr) listeners.Append(printer);
    return RUN_ALL_TESTS();
}
