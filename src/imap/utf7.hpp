// Modified UTF-7 (RFC 3501 section 5.1.3), the wire form of mailbox names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::imap_utf7 {

// Printable ASCII stays ("&" becomes "&-"); every run of other characters becomes one
// "&…-" shift sequence of big-endian UTF-16 in modified base64.
std::string encode_imap_utf7(std::string_view text);
// The decoded text; a shift sequence that is not valid is copied unchanged.
std::string decode_imap_utf7(std::string_view text);
// Writes the pending UTF-16 run as one shift sequence and empties it (nothing when empty).
void flush_shift(std::string& out, std::vector<uint16_t>& pending);

}  // namespace vantrel::imap_utf7
