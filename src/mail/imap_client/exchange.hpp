// One command line holding a mailbox name or another text argument, sent through the layer's
// quoting (a quoted string, or a literal for 8-bit bytes; CR, LF and NUL refused before
// anything is written), and the untagged lines of its answer as raw bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "imap/client.hpp"

namespace vantrel::imap_client::exchange {

// "{head}{argument}{tail}"; the tagged completion must be OK and is not kept.
imap::ImapResult<std::string> run_with_argument(imap::Session& session, std::string_view head,
                                                std::string_view argument, std::string_view tail = {});

// The lines of raw answer bytes: split at each LF, a CR just before it dropped; text after the
// last LF is a last line.
std::vector<std::string_view> lines(std::string_view answer);

}  // namespace vantrel::imap_client::exchange
