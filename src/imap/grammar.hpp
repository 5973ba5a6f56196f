// The IMAP response grammar (RFC 3501 with the CONDSTORE, QRESYNC, METADATA, ENABLE, ID, ACL,
// NAMESPACE and ESEARCH responses): parses one response from the start of some bytes, or tells
// that the bytes are incomplete (more are needed) or cannot be a response.
//
// Response codes: ALERT, BADCHARSET, CAPABILITY, HIGHESTMODSEQ, PARSE, PERMANENTFLAGS, READ-ONLY,
// READ-WRITE, TRYCREATE, UIDNEXT, UIDVALIDITY and UNSEEN are decoded; any other code
// ([UNAVAILABLE], [AUTHENTICATIONFAILED], [COPYUID …], [CLOSED], …) is left, brackets included,
// at the start of the response's text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "imap/response.hpp"

namespace vantrel::imap::grammar {

struct Outcome {
    enum class State { Complete, Incomplete, Invalid };
    State state = State::Invalid;
    Response response;    // when Complete
    size_t consumed = 0;  // bytes of the response, CR LF included, when Complete
};

// Parses one response from the start of `bytes`; quoted strings holding escapes are unescaped
// into `arena`.
Outcome parse_response(std::string_view bytes, Arena& arena);

// How many times parse_response ran on this thread (a measure for the response reader).
size_t runs_on_this_thread();

// A short rendering of a response for diagnosis: its kind and numbers, never message content.
std::string debug(const Response& response);

}  // namespace vantrel::imap::grammar
