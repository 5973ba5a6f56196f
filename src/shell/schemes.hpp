// The two URI schemes of the web view: the interface ("vantrel") and local files ("asset").
#pragma once

#include <webkit2/webkit2.h>

namespace vantrel::shell {

// Registers both schemes on the context and declares them secure and CORS-enabled.
void register_schemes(WebKitWebContext* context);

}  // namespace vantrel::shell
