/*
 * Starts and stops IDLE watcher threads and offers them as the two async commands imap_idle_start
 * and imap_idle_stop. A start first stops and erases every watcher of the same normalised login.
 * Then, under the registry lock, it spawns one detached watcher_loop thread for each distinct
 * folder, keyed by (login, folder). A thread shares only its WatcherHandle::Shared with the
 * registry: the stop flag and a second handle on its socket. stop_one_watcher sets that flag and
 * shuts the socket down, so a blocked IDLE wait returns and the loop then sees the flag.
 */
#include "mail/imap_client/imap_idle.hpp"

#include <cstdio>
#include <set>
#include <thread>

#include "bridge/router.hpp"
#include "imap/extensions/idle.hpp"
#include "mail/imap_client/account_config.hpp"
#include "mail/imap_client/clock.hpp"
#include "mail/imap_client/connect.hpp"
#include "runtime/events.hpp"
#include "util/json_record.hpp"

namespace vantrel::imap_idle {

// Both command rows below name this one lock.
blocking::NamedLock COMMAND_LOCK("imap_idle::COMMAND_LOCK");

namespace {

using json_record::ShapeError;

// Back-off bounds in seconds: 5, 10, 20, 40, 80, 160, then min(320, 300) = 300 for every later
// wait.
constexpr int kFirstBackoff = 5;
constexpr int kLongestBackoff = 300;

// 240000 ms is 240 s. It is atomic so that set_idle_wait from another thread reaches a running
// watcher at its next IDLE.
std::atomic<int64_t> g_idle_wait_ms{240000};

void log_line(const std::string& line) {
    std::fprintf(stderr, "[imap_idle] %s\n", line.c_str());
    std::fflush(stderr);
}

void emit_kind(std::string_view email, std::string_view folder, const char* kind) {
    events::emit(kEvent, nlohmann::json{{"folder", folder}, {"email", email}, {"kind", kind}});
}

// The class of an IDLE failure, when it has one.
std::optional<std::string_view> idle_error_kind(const imap::error::Error& e) {
    using imap::error::Kind;
    // ConnectionLost and a few I/O kinds get a class; any other error gets nothing, and
    // emit_error_kind then leaves out "error_kind".
    if (e.kind == Kind::ConnectionLost) return "connection_lost";
    if (e.kind != Kind::Io) return std::nullopt;
    switch (e.io.kind) {
        case net::IoKind::ConnectionReset: return "connection_reset";
        case net::IoKind::ConnectionAborted: return "connection_aborted";
        case net::IoKind::BrokenPipe: return "broken_pipe";
        case net::IoKind::TimedOut: return "timed_out";
        case net::IoKind::UnexpectedEof: return "unexpected_eof";
        default: return std::nullopt;
    }
}

// Waits `backoff` seconds unless asked to stop; doubles it when the wait ran to its end.
void back_off(int& backoff, const WatcherHandle::Shared& shared) {
    log_line("backoff " + std::to_string(backoff) + "s avant reconnexion.");
    // Waits one second at a time so that a stop is noticed within about a second; a stopped wait
    // returns without doubling.
    for (int i = 0; i < backoff; ++i) {
        if (shared.stop.load()) return;
        imap_pool::clock().wait({}, std::chrono::seconds(1));
    }
    // Only a wait that ran to its end doubles the delay, capped at kLongestBackoff.
    backoff = std::min(backoff * 2, kLongestBackoff);
}

void put_stream(WatcherHandle::Shared& shared, net::Socket socket) {
    // The swap happens under stream_mutex so stop_one_watcher sees either the old socket or the
    // new one, never a half-replaced one.
    std::lock_guard guard(shared.stream_mutex);
    shared.stream = std::move(socket);  // the handle held before is closed
}

std::string text_of(const nlohmann::json& v) {
    if (!v.is_string()) throw ShapeError{json_record::invalid_type(v, "a string")};
    return v.get<std::string>();
}

std::vector<std::string> folders_of(const nlohmann::json& v) {
    if (!v.is_array()) throw ShapeError{json_record::invalid_type(v, "a sequence")};
    std::vector<std::string> out;
    // Each item must be a string. An empty array passes here and is refused later by
    // imap_idle_start_blocking.
    for (const auto& item : v) out.push_back(text_of(item));
    return out;
}

}  // namespace

void from_json(const nlohmann::json& j, IdleStartOptions& out) {
    // Array form: exactly three values in the order email, password, folders.
    if (j.is_array()) {
        if (j.size() != 3)
            throw ShapeError{"invalid length " + std::to_string(j.size()) +
                             ", expected struct IdleStartOptions with 3 elements"};
        out = IdleStartOptions{text_of(j[0]), text_of(j[1]), folders_of(j[2])};
        return;
    }
    if (!j.is_object()) throw ShapeError{json_record::invalid_type(j, "struct IdleStartOptions")};
    // Object form: all three keys are required; any other key is ignored.
    for (const char* key : {"email", "password", "folders"})
        if (!j.contains(key)) throw ShapeError{std::string("missing field `") + key + "`"};
    out = IdleStartOptions{text_of(j.at("email")), text_of(j.at("password")), folders_of(j.at("folders"))};
}

// Never destroyed: watcher threads may outlive the exit's destructors.
Registry& registry() {
    // Allocated and never deleted, so the registry outlives static destruction.
    static Registry& r = *new Registry;
    return r;
}

std::chrono::milliseconds idle_wait() { return std::chrono::milliseconds(g_idle_wait_ms.load()); }
void set_idle_wait(std::chrono::milliseconds wait) { g_idle_wait_ms.store(wait.count()); }

std::vector<Key> stop_watchers_for_login(const std::map<Key, WatcherHandle>& watchers, const std::string& login) {
    // Only collects the matching keys; the caller does the stopping and erasing.
    std::vector<Key> keys;
    for (const auto& [key, handle] : watchers)
        if (key.first == login) keys.push_back(key);
    return keys;
}

void stop_one_watcher(const WatcherHandle& handle) {
    // The flag is set before the socket is shut down, so a watcher woken by the shutdown finds it
    // set. A watcher interrupted inside IDLE still emits one "error" event before it leaves.
    handle.shared->stop.store(true);
    std::lock_guard guard(handle.shared->stream_mutex);
    if (handle.shared->stream) {
        handle.shared->stream->shutdown_both();
        handle.shared->stream.reset();
    }
}

void emit_error_kind(std::string_view email, std::string_view folder, std::string_view error,
                     std::optional<std::string_view> error_kind) {
    nlohmann::json payload{{"folder", folder}, {"email", email}, {"kind", "error"}, {"error", error}};
    // The key is added only when the error was classified.
    if (error_kind) payload["error_kind"] = *error_kind;
    events::emit(kEvent, payload);
}

void watcher_loop(std::string email, std::string password, std::string folder,
                  std::shared_ptr<WatcherHandle::Shared> shared) {
    int backoff = kFirstBackoff;
    bool reconnection = false;
    while (!shared->stop.load()) {
        // The config is read again on every pass, so a reconnect uses the server the account
        // registry gives at that moment.
        const auto config = account_config::for_login(email);
        auto connected = imap_pool::connect_session_with_stream(email, password, config.imap_host, config.imap_port);
        if (!connected) {
            const std::string& t = connected.error();
            // An error text starting with "AUTH_FAILED" ends the thread without back-off; its
            // registry entry is left in place.
            if (t.rfind("AUTH_FAILED", 0) == 0) {
                log_line(folder + " — auth refusée, arrêt du watcher : " + t);
                emit_error_kind(email, folder, t, std::nullopt);
                break;
            }
            log_line(folder + " — connexion échouée : " + t);
            emit_error_kind(email, folder, "connexion : " + t, std::nullopt);
            back_off(backoff, *shared);
            // Marks that the next successful EXAMINE must emit "reconnected".
            reconnection = true;
            continue;
        }
        imap::Session& session = connected.value().session;
        // The socket is shared before EXAMINE, so a stop during EXAMINE or IDLE can shut it down.
        put_stream(*shared, std::move(connected.value().second));
        // EXAMINE opens the folder read-only.
        if (auto examined = session.examine(folder); !examined) {
            const std::string x = examined.error().display();
            log_line(folder + " — EXAMINE échoué : " + x);
            (void)session.run_command_and_check_ok("LOGOUT");
            emit_error_kind(email, folder, "EXAMINE : " + x, std::nullopt);
            back_off(backoff, *shared);
            reconnection = true;
            continue;  // the session (and its connection) goes here
        }
        // "reconnected" is sent only after an earlier failure, never on the first connection; the
        // back-off resets only once EXAMINE has succeeded.
        if (reconnection) emit_kind(email, folder, "reconnected");
        backoff = kFirstBackoff;
        bool stopped = false;
        // Each pass is one IDLE of at most idle_wait(); both a change and a plain timeout lead to
        // a fresh IDLE.
        for (;;) {
            if (shared->stop.load()) {
                (void)session.run_command_and_check_ok("LOGOUT");
                stopped = true;
                break;
            }
            std::optional<imap::error::Error> failure;
            {
                // The IDLE handle is built on the session and ends with this block, before the
                // session sends LOGOUT below.
                imap::idle::Handle handle(session);
                if (auto started = handle.init(); !started) {
                    (void)handle.terminate();
                    failure = std::move(started).error();
                } else {
                    auto outcome = handle.timed_wait(idle_wait());
                    if (!outcome) failure = std::move(outcome).error();
                    else if (outcome.value() == imap::idle::WaitOutcome::MailboxChanged)
                        emit_kind(email, folder, "notify");
                }
            }
            // Any successful outcome, change or not, goes on to the next IDLE.
            if (!failure) continue;
            const std::string x = failure->display();
            log_line(folder + " — erreur IDLE : " + x);
            (void)session.run_command_and_check_ok("LOGOUT");
            // Only IDLE errors are classified; connection and EXAMINE errors go out without a
            // kind.
            emit_error_kind(email, folder, "IDLE : " + x, idle_error_kind(*failure));
            back_off(backoff, *shared);
            // Returns to the outer loop, which checks the stop flag before it reconnects.
            break;
        }
        if (stopped) break;
        reconnection = true;
    }
    log_line(folder + " — thread terminé.");
}

IdleStartResult imap_idle_start_blocking(const IdleStartOptions& options) {
    // An empty folder list is refused before the registry is touched.
    if (options.folders.empty()) return IdleStartResult{false, "Au moins un dossier requis"};
    // The key uses the normalised login, but each thread gets the email exactly as given.
    const std::string login = account_config::normalize_login(options.email);
    Registry& r = registry();
    // When the lock cannot be taken, this stop step is skipped; the second acquire below then
    // returns the error.
    if (auto held = r.lock.acquire()) {
        for (const auto& key : stop_watchers_for_login(r.watchers, login)) {
            auto it = r.watchers.find(key);
            if (it == r.watchers.end()) continue;
            log_line("Signal d'arrêt (" + options.email + ") → " + key.second);
            stop_one_watcher(it->second);
            r.watchers.erase(it);
        }
    }
    auto held = r.lock.acquire();
    if (!held) return IdleStartResult{false, "Registry lock: poisoned lock: another task failed inside"};
    std::set<std::string> started;
    for (const auto& folder : options.folders) {
        // A folder named twice gets only one watcher.
        if (!started.insert(folder).second) continue;  // a folder named twice is watched once
        WatcherHandle handle;
        // The thread keeps its own copy of the shared state, so that state outlives the erased
        // registry entry.
        std::thread(watcher_loop, options.email, options.password, folder, handle.shared).detach();
        r.watchers[Key{login, folder}] = std::move(handle);
    }
    return IdleStartResult{true, std::nullopt};
}

IdleStopResult imap_idle_stop_blocking() {
    Registry& r = registry();
    auto held = r.lock.acquire();
    // A lock that cannot be taken still answers ok, with nothing stopped.
    if (!held) return IdleStopResult{true};
    for (auto& [key, handle] : r.watchers) {
        log_line("Signal d'arrêt → " + key.second);
        // Signals only; it does not wait for the detached threads to end.
        stop_one_watcher(handle);
    }
    r.watchers.clear();
    return IdleStopResult{true};
}

std::vector<commands::Command> commands() {
    using commands::Command;
    using commands::CommandCall;
    using commands::Json;
    return {
        Command{"imap_idle_start", "imap_idle", commands::Mode::Async, &COMMAND_LOCK, {"opts"}, "IdleStartResult",
                [](CommandCall& call) -> Result<Json> {
                    // The options are read through from_json above before any work is queued.
                    auto options = call.arg<IdleStartOptions>("opts");
                    return call.work([&]() -> Json {
                        const IdleStartResult result = imap_idle_start_blocking(options);
                        // ordered_json keeps "ok" before "error"; "error" appears only when it was
                        // set.
                        nlohmann::ordered_json out{{"ok", result.ok}};
                        if (result.error) out["error"] = *result.error;
                        return bridge::json_text(out.dump());
                    });
                }},
        Command{"imap_idle_stop", "imap_idle", commands::Mode::Async, &COMMAND_LOCK, {}, "IdleStopResult",
                [](CommandCall& call) -> Result<Json> {
                    return call.work([]() -> Json { return Json{{"ok", imap_idle_stop_blocking().ok}}; });
                }},
    };
}

}  // namespace vantrel::imap_idle
