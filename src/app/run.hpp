#pragma once

namespace vantrel::app {

// Starts the application and runs it until the event loop ends; never returns.
[[noreturn]] void run(int argc, char** argv);

}  // namespace vantrel::app
