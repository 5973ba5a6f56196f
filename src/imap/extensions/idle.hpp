// IDLE (RFC 2177) on a session: start it, wait for the server to say something (its keep-alive
// "* OK Still here" aside) or for a time-out, and end it with DONE. While a handle lives, its
// session serves no other command.
#pragma once

#include <chrono>

#include "imap/client.hpp"

namespace vantrel::imap::idle {

enum class WaitOutcome { TimedOut, MailboxChanged };

class Handle {
public:
    explicit Handle(Session& session) : session_(&session) {}
    // Ends the IDLE if it still runs, ignoring the result.
    ~Handle();
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    // Sends IDLE and waits for the continuation request.
    ImapResult<Unit> init();
    // Waits at most `timeout` for a line from the server, then ends the IDLE (DONE and its
    // completion) before returning.
    ImapResult<WaitOutcome> timed_wait(std::chrono::milliseconds timeout);
    // Sends DONE and reads the IDLE's completion, unless that was done already.
    ImapResult<Unit> terminate();

private:
    Session* session_;
    bool done_ = false;
};

}  // namespace vantrel::imap::idle
