// The decoders of a command's response bytes (untagged lines only, as the session collected
// them). Each walks the responses from the start; bytes that are not a whole response fail with
// Parse/Invalid holding what was not yet decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "imap/error.hpp"
#include "imap/types.hpp"

namespace vantrel::imap::parse {

// SELECT, EXAMINE.
ImapResult<Mailbox> parse_mailbox(std::string_view bytes);
// LIST.
ImapResult<ZeroCopy<std::vector<Name>>> parse_names(std::string bytes);
// UID FETCH, UID STORE.
ImapResult<ZeroCopy<std::vector<Fetch>>> parse_fetches(std::string bytes);
// The same decoder for one response, for a reader that parses the responses as they arrive: a
// FETCH response becomes a record of `out`; the answer to any other is the one parse_fetches
// gives. The record keeps views into the response's bytes.
std::optional<error::Error> collect_fetch(Response& response, std::vector<Fetch>& out);
// UID EXPUNGE: the expunged sequence numbers in arrival order.
ImapResult<std::vector<uint32_t>> parse_expunge(std::string bytes);
// UID SEARCH.
ImapResult<std::set<uint32_t>> parse_ids(std::string_view bytes);
// CAPABILITY.
ImapResult<ZeroCopy<Capabilities>> parse_capabilities(std::string bytes);
// NOOP: only unilateral data may come.
ImapResult<Unit> parse_noop(std::string bytes);

// Unilateral data (EXPUNGE, EXISTS, RECENT, FLAGS, STATUS) is skipped: nullptr. Any other
// response is handed back.
const Response* handle_unilateral(const Response& response);

}  // namespace vantrel::imap::parse
