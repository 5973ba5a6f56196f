// The path plug-in: the application's base directories and lexical path helpers.
#pragma once

namespace vantrel::plugins {

void register_path_plugin();

}  // namespace vantrel::plugins
