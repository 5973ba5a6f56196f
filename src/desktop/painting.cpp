/*
 * Sets the CPU painting variable, never overwriting an existing value, when the DRM folder shows
 * no render node.
 */
#include "desktop/painting.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

namespace vantrel::painting {

bool has_gpu_render_node(const std::filesystem::path& dri) {
    std::error_code ec;
    // A missing or unreadable folder sets ec and ends the loop, so it counts as no render node.
    for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with("renderD")) return true;
    }
    return false;
}

bool prefer_cpu_painting_without_gpu(const std::filesystem::path& dri) {
    if (std::getenv(kCpuPaintingVariable) != nullptr || has_gpu_render_node(dri)) return false;
    return ::setenv(kCpuPaintingVariable, "1", 0) == 0;
}

}  // namespace vantrel::painting
