/*
 * Tests how painting chooses CPU painting. has_gpu_render_node looks for a render node entry such
 * as renderD128 in a DRM folder. card entries and by-path do not count.
 * prefer_cpu_painting_without_gpu sets the variable to "1" when there is no render node or no
 * folder, but keeps a value already set. The fixture saves and restores the variable around each
 * test.
 */
#include "desktop/painting.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace vantrel;

namespace {

// A DRM device folder holding the given entries (plain files stand for the device nodes).
fs::path dri_folder(const std::string& name, std::initializer_list<const char*> entries) {
    // The pid in the name keeps parallel runs apart, and remove_all clears leftovers from an
    // earlier run.
    fs::path dir = fs::temp_directory_path() / ("vantrel-dri-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const char* entry : entries) std::ofstream(dir / entry).put('\n');
    return dir;
}

// Restores the painting variable as it was before the test.
class PaintingChoice : public ::testing::Test {
protected:
    void SetUp() override {
        // before stays empty when the variable was unset, so TearDown unsets it again.
        if (const char* v = std::getenv(painting::kCpuPaintingVariable)) before = v;
        ::unsetenv(painting::kCpuPaintingVariable);
    }
    void TearDown() override {
        if (before) ::setenv(painting::kCpuPaintingVariable, before->c_str(), 1);
        else ::unsetenv(painting::kCpuPaintingVariable);
    }
    std::optional<std::string> before;
};

}  // namespace

TEST_F(PaintingChoice, CpuPaintingOnlyWithoutARenderNode) {
    struct Case {
        const char* name;
        std::initializer_list<const char*> entries;
        bool cpu;
    };
    const Case cases[] = {
        {"empty", {}, true},
        {"card-only", {"card0", "by-path"}, true},
        {"render-node", {"card0", "renderD128"}, false},
        {"second-gpu", {"card1", "renderD129"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unsetenv(painting::kCpuPaintingVariable);
        fs::path dir = dri_folder(c.name, c.entries);
        EXPECT_EQ(painting::has_gpu_render_node(dir), !c.cpu);
        EXPECT_EQ(painting::prefer_cpu_painting_without_gpu(dir), c.cpu);
        const char* set = std::getenv(painting::kCpuPaintingVariable);
        EXPECT_EQ(set != nullptr && std::string(set) == "1", c.cpu);
        fs::remove_all(dir);
    }
    // No device folder at all: a machine without DRM, as under a virtual display.
    ::unsetenv(painting::kCpuPaintingVariable);
    EXPECT_TRUE(painting::prefer_cpu_painting_without_gpu("/nonexistent/vantrel-dri"));
}

TEST_F(PaintingChoice, AUsersOwnChoiceIsKept) {
    ::setenv(painting::kCpuPaintingVariable, "0", 1);
    fs::path dir = dri_folder("chosen", {});
    // The user's "0" wins: the result is false and the value is untouched, even with no render
    // node.
    EXPECT_FALSE(painting::prefer_cpu_painting_without_gpu(dir));
    EXPECT_STREQ(std::getenv(painting::kCpuPaintingVariable), "0");
    fs::remove_all(dir);
}
