// IMAP errors as text for results and logs, never carrying message content: a short stable
// kind, and the text of a failed UID SEARCH with the shape (never the bytes) of what came.
#pragma once

#include <string>
#include <string_view>

#include "imap/error.hpp"

namespace vantrel::imap_client::diagnostics {

// "connection_refused", "connection_reset", "connection_aborted", "address_unavailable",
// "would_block", "timeout", "eof", "io", "bad", "no", "connection_lost", "parse", "input", "other".
std::string_view failure_kind(const imap::error::Error& error);

// The display text; for an unreadable or unexpected response, followed by
// " [imap-parse command=uid-search kind={} frame={} decode={}]".
std::string format_imap_error(const imap::error::Error& error);

}  // namespace vantrel::imap_client::diagnostics
