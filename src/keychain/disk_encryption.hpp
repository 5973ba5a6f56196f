// Whether the computer's disks are encrypted, from the operating system's block-device list.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/commands.hpp"

namespace vantrel::disk_encryption {

// How long the block-device lister may take before the answer is "unknown".
inline constexpr std::chrono::milliseconds kProbeTimeout{5000};

// "on" when a word of the listing (device type, file-system type) is "crypt" or "crypto_luks"
// (any case), "off" otherwise, "unknown" for a blank listing.
std::string status_of_listing(std::string_view listing);

// Runs "lsblk -o TYPE,FSTYPE -n -l" from the search path and answers "on", "off" or
// "unknown" (tool missing, failed, silent, or slower than `timeout`). Never fails.
std::string probe(std::chrono::milliseconds timeout);

// The command's blocking work: probe with kProbeTimeout.
std::string cmd_disk_encryption_status_blocking();

std::vector<commands::Command> commands();

}  // namespace vantrel::disk_encryption
