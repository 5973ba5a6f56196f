// Hands a function to the GTK event-loop thread.
#pragma once

#include <functional>

namespace vantrel::shell {

// Runs `fn` on the event-loop thread (soon, never inside this call when called from it).
void post_to_main(std::function<void()> fn);

}  // namespace vantrel::shell
