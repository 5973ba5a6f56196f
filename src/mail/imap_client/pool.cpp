/*
 * Keeps per-login pools of reusable IMAP sessions, one interactive and one background set of
 * slots, and runs work on a session from one of them. run_pooled takes a slot and makes
 * ensure_session reuse or reconnect its session. It selects the folder only when needed, checks
 * the expected UIDVALIDITY, and lets the work's error text decide whether the session is dropped.
 * Each slot's mutex is held through a SlotGuard for the whole call. A guard destroyed during
 * exception unwinding poisons its slot, and acquire_slot passes over poisoned slots while any
 * other slot is free.
 */
#include "mail/imap_client/pool.hpp"

#include <cstdlib>
#include <unordered_map>

#include "mail/imap_client/account_config.hpp"
#include "mail/imap_client/connect.hpp"
#include "mail/imap_client/diagnostics.hpp"
#include "util/text.hpp"

namespace vantrel::imap_pool {

namespace {

// Sessions idle up to 60 s are reused without a check; up to 300 s they are checked with NOOP;
// older ones are replaced.
constexpr Millis kFresh{60000};
constexpr Millis kIdle{300000};

std::vector<std::unique_ptr<Slot>> make_slots(size_t n) {
    std::vector<std::unique_ptr<Slot>> slots;
    for (size_t i = 0; i < n; ++i) slots.push_back(std::make_unique<Slot>());
    return slots;
}

void logout_quietly(PooledSession& pooled) { (void)pooled.session.run_command_and_check_ok("LOGOUT"); }

// Connects the login to the server the registry gives it now, into the empty slot.
Result<Unit> connect_into(SlotGuard& slot, std::string_view login, std::string_view password) {
    const auto config = account_config::for_login(login);
    auto connected = connect_session_with_stream(login, password, config.imap_host, config.imap_port);
    if (!connected) return Error{connected.error()};
    // A new session has no selected mailbox and is stamped now. Host and port are recorded so that
    // a later change of server forces a reconnect.
    slot.content().emplace(PooledSession{std::move(connected.value().session), std::string(login), std::nullopt,
                                         std::nullopt, clock().now(), config.imap_host, config.imap_port});
    return Unit{};
}

}  // namespace

SlotGuard::SlotGuard(Slot& slot, std::unique_lock<std::mutex> held)
    : slot_(&slot), held_(std::move(held)), exceptions_(std::uncaught_exceptions()) {}

SlotGuard::~SlotGuard() {
    // Poisons only when the lock is still held and a new exception is unwinding; nothing here
    // clears the flag.
    if (held_.owns_lock() && std::uncaught_exceptions() > exceptions_) slot_->poisoned_.store(true);
}

// Examples: unset, invalid or non-decimal gives the fallback; "0" gives 1; "4" gives 4; "25" gives
// 10.
size_t read_env_pool_size(const char* name, size_t fallback) {
    const char* raw = std::getenv(name);
    if (!raw) return fallback;
    const std::string_view written(raw);
    if (!text::valid_utf8(written)) return fallback;
    const auto parsed = text::parse_decimal(written, UINT64_MAX);
    if (!parsed) return fallback;
    const uint64_t value = *parsed;
    if (value == 0) return 1;
    return value > 10 ? 10 : static_cast<size_t>(value);
}

PoolPair& pools_for(std::string_view login) {
    // Pairs live for the rest of the process, which never destroys them (a runner may still hold a
    // slot while it exits).
    static auto& mutex = *new std::mutex;
    static auto& pairs = *new std::unordered_map<std::string, std::unique_ptr<PoolPair>>;
    // One pair per normalised login, created on first use; both sizes are read from the
    // environment once, at creation.
    const std::string key = account_config::normalize_login(login);
    std::lock_guard guard(mutex);
    auto& pair = pairs[key];
    if (!pair) {
        pair = std::make_unique<PoolPair>();
        pair->interactive = make_slots(read_env_pool_size("VANTREL_IMAP_POOL_INTERACTIVE", 3));
        pair->background = make_slots(read_env_pool_size("VANTREL_IMAP_POOL_BACKGROUND", 2));
    }
    return *pair;
}

SlotGuard acquire_slot(std::vector<std::unique_ptr<Slot>>& slots) {
    for (auto& slot : slots) {
        // try_to_lock skips busy slots; a poisoned slot's lock is dropped as soon as the loop
        // continues.
        std::unique_lock<std::mutex> held(slot->mutex_, std::try_to_lock);
        if (!held.owns_lock()) continue;
        if (slot->poisoned_.load()) continue;  // released at once
        return SlotGuard(*slot, std::move(held));
    }
    // With no free slot, the call blocks on the first slot (the list has at least one, since sizes
    // are at least 1).
    Slot& first = *slots.front();
    return SlotGuard(first, std::unique_lock<std::mutex>(first.mutex_));
}

Result<Unit> ensure_session(SlotGuard& slot, std::string_view login, std::string_view password) {
    auto& content = slot.content();
    if (content && content->login == login) {
        const auto config = account_config::for_login(login);
        const bool same_server = content->host == config.imap_host && content->port == config.imap_port;
        const auto age = clock().now() - content->last_used;
        // Same login and same server, and used within 60 s: kept as it is.
        if (same_server && age <= kFresh) return Unit{};
        if (same_server && age <= kIdle) {
            if (content->session.noop()) return Unit{};
            // A failed NOOP drops the session without LOGOUT.
            content.reset();  // discarded without LOGOUT
            return connect_into(slot, login, password);
        }
    }
    if (content) {
        // A different login, a changed server, or more than 300 s idle gets a LOGOUT whose result
        // is ignored, then a fresh connection.
        logout_quietly(*content);
        content.reset();
    }
    return connect_into(slot, login, password);
}

bool is_connection_error(std::string_view text) {
    const std::string lower = text::to_lower_ascii(text);
    // Server replies such as "NO response: connection limit" are not connection errors, even
    // though they contain a sign.
    if (lower.find("no response:") != std::string::npos || lower.find("bad response:") != std::string::npos)
        return false;
    static constexpr std::string_view kSigns[] = {
        "no response",
        "broken pipe",
        "connection",
        "timed out",
        "timedout",
        "eof",
        "tls",
        "io error",
        "la connexion s'est interrompue",
        "la connexion s\u2019est interrompue",
        "une connexion existante a dû être fermée par l'hôte distant",
        "une connexion existante a dû être fermée par l\u2019hôte distant",
        "resource temporarily unavailable",
        "address not available",
        "can't assign requested address",
        "cannot assign requested address",
        "unable to parse status response",
    };
    // Any sign found as a substring counts, so "SELECT INBOX: Broken pipe" is true.
    for (auto sign : kSigns)
        if (lower.find(sign) != std::string::npos) return true;
    return false;
}

Expected<Unit, DiagnosedFailure> run_pooled(PoolKind pool, std::string_view login, std::string_view password,
                                            std::optional<std::string_view> folder,
                                            std::optional<uint32_t> expected, const Work& work) {
    PoolPair& pair = pools_for(login);
    SlotGuard slot = acquire_slot(pool == PoolKind::Interactive ? pair.interactive : pair.background);
    if (auto ready = ensure_session(slot, login, password); !ready) return fail(DiagnosedFailure{ready.error(), {}});
    auto& content = slot.content();
    if (!folder) {
        // Without a folder, the selection record is cleared, since the work may select a mailbox
        // itself.
        content->selected_mailbox.reset();
        content->selected_uidvalidity.reset();
    } else {
        const bool on_folder = content->selected_mailbox && *content->selected_mailbox == *folder;
        // With an expected UIDVALIDITY, a folder already selected but without a known UIDVALIDITY
        // is selected again.
        const bool skip = expected ? on_folder && content->selected_uidvalidity.has_value() : on_folder;
        if (!skip) {
            auto selected = content->session.select(*folder);
            if (!selected) {
                content->selected_mailbox.reset();
                content->selected_uidvalidity.reset();
                std::string text = "SELECT " + std::string(*folder) + ": " + selected.error().display();
                // A connection error drops the session so the next call reconnects; other SELECT
                // errors keep it.
                if (is_connection_error(text)) content.reset();
                return fail(DiagnosedFailure{std::move(text),
                                             std::string(imap_client::diagnostics::failure_kind(selected.error()))});
            }
            content->selected_mailbox = std::string(*folder);
            content->selected_uidvalidity = selected.value().uid_validity;
        }
        if (expected) {
            // Example: expected 7, server 9 on INBOX gives "STALE_UIDVALIDITY: attendu 7, serveur
            // 9 sur INBOX".
            if (!content->selected_uidvalidity)
                return fail(DiagnosedFailure{text::fill("STALE_UIDVALIDITY: attendu {}, serveur inconnu sur {}",
                                                        {std::to_string(*expected), *folder}),
                                             {}});
            if (*content->selected_uidvalidity != *expected)
                return fail(DiagnosedFailure{
                    text::fill("STALE_UIDVALIDITY: attendu {}, serveur {} sur {}",
                               {std::to_string(*expected), std::to_string(*content->selected_uidvalidity), *folder}),
                    {}});
        }
    }
    auto failed = work(content->session);
    // The stamp is updated even when the work failed.
    content->last_used = clock().now();
    if (failed) {
        // Only a connection error drops the session; other work errors leave it for reuse.
        if (is_connection_error(*failed)) content.reset();
        return fail(DiagnosedFailure{std::move(*failed), {}});
    }
    return Unit{};
}

}  // namespace vantrel::imap_pool
