// The file-system plug-in: the read, write, exists, stat, mkdir and directory-reading commands
// that the interface's permissions allow. Every path must be absolute and lie inside the
// plug-in's scope ("$HOME/**" and the others; "$HOME/.ssh/**" and the other deny entries
// always win), judged on its canonical form so that links cannot lead outside.
#pragma once

namespace vantrel::plugins {

void register_fs_plugin();

}  // namespace vantrel::plugins
