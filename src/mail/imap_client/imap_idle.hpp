// The IDLE watchers: one thread and one dedicated connection per watched folder, opened with
// EXAMINE and waiting in IDLE (renewed every 240 seconds). A line from the server becomes the
// event "mail:idle-notify" with kind "notify"; failures are reported with kind "error" and
// retried after a back-off of 5, 10, 20 … 300 seconds; a return after a failure is reported
// with kind "reconnected"; a refused login ends the watcher.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/commands.hpp"
#include "net/socket.hpp"
#include "runtime/blocking.hpp"
#include "runtime/poisonable_lock.hpp"

namespace vantrel::imap_idle {

inline constexpr const char* kEvent = "mail:idle-notify";

struct IdleStartOptions {
    std::string email;
    std::string password;
    std::vector<std::string> folders;
};
// Throws json_record::ShapeError; an object of the three keys or an array of the three values.
void from_json(const nlohmann::json& j, IdleStartOptions& out);

struct IdleStartResult {
    bool ok = false;
    std::optional<std::string> error;
};

struct IdleStopResult {
    bool ok = true;
};

// What a watcher thread shares with the registry.
struct WatcherHandle {
    struct Shared {
        std::atomic<bool> stop{false};
        std::mutex stream_mutex;
        std::optional<net::Socket> stream;  // a second handle on the current connection's socket
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

using Key = std::pair<std::string, std::string>;  // (normalised login, folder)

struct Registry {
    runtime::PoisonableLock lock;
    std::map<Key, WatcherHandle> watchers;
};

Registry& registry();
extern blocking::NamedLock COMMAND_LOCK;

IdleStartResult imap_idle_start_blocking(const IdleStartOptions& options);
IdleStopResult imap_idle_stop_blocking();

// The keys of `watchers` whose login is `login`.
std::vector<Key> stop_watchers_for_login(const std::map<Key, WatcherHandle>& watchers, const std::string& login);
void stop_one_watcher(const WatcherHandle& handle);
void watcher_loop(std::string email, std::string password, std::string folder,
                  std::shared_ptr<WatcherHandle::Shared> shared);
void emit_error_kind(std::string_view email, std::string_view folder, std::string_view error,
                     std::optional<std::string_view> error_kind);

// How long one IDLE waits for the server before it is renewed (240 seconds; tests shorten it).
std::chrono::milliseconds idle_wait();
void set_idle_wait(std::chrono::milliseconds wait);

// The commands imap_idle_start and imap_idle_stop.
std::vector<commands::Command> commands();

}  // namespace vantrel::imap_idle
