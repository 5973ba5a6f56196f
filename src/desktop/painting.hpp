// How the web view paints. Without a GPU render node the only OpenGL is Mesa's software
// rasteriser: painting through it compiles its shaders on the page's own thread at the first
// paint and is slower than painting with the CPU, so the web view is told to paint with the
// CPU. A machine with a GPU keeps the web view's default, and so does a user who chose.
#pragma once

#include <filesystem>

namespace vantrel::painting {

// The web view's switch for painting with the CPU.
inline constexpr const char* kCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// True when `dri` (the DRM device folder) holds a render node ("renderD128"…).
bool has_gpu_render_node(const std::filesystem::path& dri = "/dev/dri");

// Sets the switch in the process environment, inherited by the web view's processes, when no
// render node is there and the variable is not set already. Call before the web context exists.
// Answers whether it set it.
bool prefer_cpu_painting_without_gpu(const std::filesystem::path& dri = "/dev/dri");

}  // namespace vantrel::painting
