// Per-login pools of logged-in sessions: an interactive pool for the bodies a user waits for,
// a background pool for everything else. A slot holds at most one session and serves one thread
// at a time. A session is reused as it is within 60 seconds of its last work, after a NOOP
// within 300 seconds, and replaced after that, after a lost connection, or when the login's
// server changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap/client.hpp"
#include "mail/imap_client/clock.hpp"
#include "util/expected.hpp"
#include "util/result.hpp"

namespace vantrel::imap_pool {

struct PooledSession {
    imap::Session session;
    std::string login;                            // as given when the session was opened
    std::optional<std::string> selected_mailbox;  // exactly as given to SELECT
    std::optional<uint32_t> selected_uidvalidity;
    Instant last_used;
    std::string host;                             // the server the session is logged in to
    uint16_t port = 0;
};

class SlotGuard;

class Slot {
public:
    std::optional<PooledSession> content;

private:
    friend class SlotGuard;
    friend SlotGuard acquire_slot(std::vector<std::unique_ptr<Slot>>& slots);
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

// Exclusive use of a slot; leaving its scope through an exception poisons the slot.
class SlotGuard {
public:
    SlotGuard(Slot& slot, std::unique_lock<std::mutex> held);
    SlotGuard(SlotGuard&&) noexcept = default;
    ~SlotGuard();
    Slot& slot() { return *slot_; }
    std::optional<PooledSession>& content() { return slot_->content; }

private:
    Slot* slot_;
    std::unique_lock<std::mutex> held_;
    int exceptions_;
};

struct PoolPair {
    std::vector<std::unique_ptr<Slot>> interactive;
    std::vector<std::unique_ptr<Slot>> background;
};

// The login's pair, created on first use (sizes from VANTREL_IMAP_POOL_INTERACTIVE, default 3,
// and VANTREL_IMAP_POOL_BACKGROUND, default 2); it lives for the rest of the process.
PoolPair& pools_for(std::string_view login);
// The variable as "+"? digits, clamped to 1..10; the default when unset or of another form.
size_t read_env_pool_size(const char* name, size_t fallback);
// The first free slot that is not poisoned, else slot 0 once it frees (whatever its state).
SlotGuard acquire_slot(std::vector<std::unique_ptr<Slot>>& slots);
// Makes the slot hold a usable session of exactly that login; on failure it is left empty.
Result<Unit> ensure_session(SlotGuard& slot, std::string_view login, std::string_view password);
// Whether a failure text shows a lost or unusable connection.
bool is_connection_error(std::string_view text);

// A failure together with the kind of the SELECT error that caused it, when it was one.
struct DiagnosedFailure {
    std::string text;
    std::optional<std::string> kind;
};

// The work of a runner: answers a failure text or nothing; its value goes out by capture.
using Work = std::function<std::optional<std::string>(imap::Session&)>;

enum class PoolKind { Interactive, Background };

// The runners' common steps. `folder` absent: no SELECT (the selection is cleared instead).
Expected<Unit, DiagnosedFailure> run_pooled(PoolKind pool, std::string_view login, std::string_view password,
                                            std::optional<std::string_view> folder,
                                            std::optional<uint32_t> expected_uidvalidity, const Work& work);

namespace detail {
template <class T, class F>
Expected<T, DiagnosedFailure> run_typed(PoolKind pool, std::string_view login, std::string_view password,
                                        std::optional<std::string_view> folder, std::optional<uint32_t> expected,
                                        F&& work) {
    std::optional<T> value;
    auto outcome = run_pooled(pool, login, password, folder, expected, [&](imap::Session& s) -> std::optional<std::string> {
        Result<T> r = work(s);
        if (!r) return r.error();
        value.emplace(std::move(r).value());
        return std::nullopt;
    });
    if (!outcome) return fail(std::move(outcome).error());
    return std::move(*value);
}

template <class T>
Result<T> text_only(Expected<T, DiagnosedFailure> r) {
    if (!r) return Error{std::move(r).error().text};
    return std::move(r).value();
}
}  // namespace detail

// The work is a function of the session returning Result<T>.
template <class T, class F>
Result<T> with_session_background(std::string_view login, std::string_view password, F&& work) {
    return detail::text_only(detail::run_typed<T>(PoolKind::Background, login, password, std::nullopt, std::nullopt, work));
}

template <class T, class F>
Result<T> with_folder_session_background(std::string_view login, std::string_view password, std::string_view folder,
                                         F&& work) {
    return detail::text_only(detail::run_typed<T>(PoolKind::Background, login, password, folder, std::nullopt, work));
}

template <class T, class F>
Result<T> with_folder_session_background_expect(std::string_view login, std::string_view password,
                                                std::string_view folder, std::optional<uint32_t> expected, F&& work) {
    return detail::text_only(detail::run_typed<T>(PoolKind::Background, login, password, folder, expected, work));
}

template <class T, class F>
Result<T> with_folder_session_interactive_expect(std::string_view login, std::string_view password,
                                                 std::string_view folder, std::optional<uint32_t> expected, F&& work) {
    return detail::text_only(detail::run_typed<T>(PoolKind::Interactive, login, password, folder, expected, work));
}

template <class T, class F>
Expected<T, DiagnosedFailure> with_folder_session_background_expect_diagnosed(std::string_view login,
                                                                              std::string_view password,
                                                                              std::string_view folder,
                                                                              std::optional<uint32_t> expected,
                                                                              F&& work) {
    return detail::run_typed<T>(PoolKind::Background, login, password, folder, expected, work);
}

}  // namespace vantrel::imap_pool
