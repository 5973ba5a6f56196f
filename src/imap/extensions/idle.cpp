/*
 * Runs one IDLE on a session's connection. init needs the server's continuation request,
 * timed_wait reads lines under a temporary read time-out, and terminate sends DONE and reads the
 * completion. The done_ flag makes DONE go out at most once across terminate, timed_wait and the
 * destructor.
 */
#include "imap/extensions/idle.hpp"

#include "util/text.hpp"

namespace vantrel::imap::idle {

using error::Error;

// The result is discarded because a destructor has no way to report it.
Handle::~Handle() { (void)terminate(); }

ImapResult<Unit> Handle::init() {
    Connection& conn = session_->conn;
    if (auto w = conn.run_command("IDLE"); !w) return w;
    std::string buffer;
    if (auto r = conn.readline(buffer); !r) return failure(std::move(r).error());
    // Only a continuation request means the server is now idling.
    if (!buffer.empty() && buffer[0] == '+') {
        done_ = false;
        return Unit{};
    }
    // The line already in the buffer is examined first, then the rest of the response is read up
    // to its tagged completion.
    if (auto r = conn.read_response_onto_mode(buffer, false, false); !r) return r;
    // Completed with OK without ever waiting: there is no IDLE to end.
    done_ = true;
    Response done;
    done.kind = Response::Kind::Done;
    return failure(Error::unexpected(done));
}

ImapResult<WaitOutcome> Handle::timed_wait(std::chrono::milliseconds timeout) {
    net::Stream& stream = session_->conn.stream();
    auto before = stream.read_timeout();
    std::optional<ImapResult<WaitOutcome>> outcome;
    if (auto set = stream.set_read_timeout(timeout); !set) outcome.emplace(failure(Error::from_io(set.error())));
    std::string line;
    while (!outcome) {
        line.clear();
        auto r = session_->conn.readline(line);
        if (r) {
            // The keep-alive is compared lower-cased and with its CR LF. Any other line counts as
            // a change.
            if (text::to_lower_ascii(line) == "* ok still here\r\n") continue;
            outcome.emplace(WaitOutcome::MailboxChanged);
        } else if (r.error().kind == error::Kind::Io &&
                   (r.error().io.kind == net::IoKind::WouldBlock || r.error().io.kind == net::IoKind::TimedOut)) {
            // Both I/O kinds are taken to mean the wait ran out.
            outcome.emplace(WaitOutcome::TimedOut);
        } else {
            outcome.emplace(failure(std::move(r).error()));
        }
    }
    // The earlier time-out is restored before DONE, so the completion is not read under the wait's
    // time-out. If the earlier value could not be read, the time-out stays changed.
    if (before) (void)stream.set_read_timeout(before.value());
    (void)terminate();
    return std::move(*outcome);
}

ImapResult<Unit> Handle::terminate() {
    if (done_) return Unit{};
    // Set before writing, so a failed DONE is not sent again by a later call or by the destructor.
    done_ = true;
    Connection& conn = session_->conn;
    if (auto w = conn.write_line("DONE"); !w) return w;
    auto r = conn.read_response();
    if (!r) return failure(std::move(r).error());
    return Unit{};
}

}  // namespace vantrel::imap::idle
