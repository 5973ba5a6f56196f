// The reason phrases registered for HTTP status codes.
#pragma once

#include <cstdint>
#include <string_view>

namespace vantrel::http {

// "Not Found" for 404; the empty text for a code without a registered phrase (299, 418, …).
std::string_view reason_phrase(uint16_t status);

}  // namespace vantrel::http
