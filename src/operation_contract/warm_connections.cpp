#include "operation_contract/warm_connections.hpp"

#include <sys/stat.h>

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "db/conn.hpp"

namespace vantrel::operation_contract::warm_connections {

namespace {

constexpr size_t kPerPath = 4;
constexpr size_t kPaths = 4;

using Statements = std::map<std::string, KeptStatement, std::less<>>;

// The database file and its two companions as they stood when a connection was kept. While
// one connection holds the database open no other connection removes or recreates the log or
// its index, so any change means the files were replaced from outside.
struct FileIds {
    std::array<std::pair<dev_t, ino_t>, 3> ids{};
    bool operator==(const FileIds&) const = default;
};

FileIds file_ids(const std::filesystem::path& path) {
    FileIds f;
    const std::string base = path.string();
    const std::array<std::string, 3> names = {base, base + "-wal", base + "-shm"};
    for (size_t i = 0; i < names.size(); ++i) {
        struct stat st{};
        if (::stat(names[i].c_str(), &st) == 0) f.ids[i] = {st.st_dev, st.st_ino};
    }
    return f;
}

struct Idle {
    db::Connection connection;
    FileIds files;
};

struct Kept {
    std::filesystem::path path;
    std::vector<Idle> idle;
};

struct Pool {
    std::mutex mutex;
    std::deque<Kept> paths;  // most recently given back last
    // The prepared statements of every connection this pool opened, by handle.
    std::map<sqlite3*, std::unique_ptr<Statements>> statements;
};

Pool& pool() {
    static Pool p;
    return p;
}

// Still the file it was opened on, and outside any transaction.
bool reusable(const db::Connection& connection) {
    int moved = 1;
    if (sqlite3_file_control(connection.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
    return moved == 0 && connection.autocommit();
}

// Connections that leave the pool: their statements are finalised first, then they close
// (outside the pool's lock).
class Closing {
public:
    explicit Closing(Pool& p) : pool_(p) {}
    void add(db::Connection connection) {
        auto it = pool_.statements.find(connection.get());
        if (it != pool_.statements.end()) {
            statements_.push_back(std::move(it->second));
            pool_.statements.erase(it);
        }
        connections_.push_back(std::move(connection));
    }
    ~Closing() {
        statements_.clear();
        connections_.clear();
    }

private:
    Pool& pool_;
    std::vector<std::unique_ptr<Statements>> statements_;
    std::vector<db::Connection> connections_;
};

}  // namespace

Result<db::Connection> take(const std::filesystem::path& path) {
    Pool& p = pool();
    {
        Closing stale(p);  // declared before the lock: closes once the lock is released
        std::unique_lock guard(p.mutex);
        for (auto& kept : p.paths) {
            if (kept.path != path) continue;
            const FileIds now = file_ids(path);
            while (!kept.idle.empty()) {
                Idle idle = std::move(kept.idle.back());
                kept.idle.pop_back();
                if (idle.files == now && reusable(idle.connection)) return std::move(idle.connection);
                stale.add(std::move(idle.connection));
            }
        }
    }
    auto opened = sync_bulk::open_existing_conn(path);
    if (!opened) return opened;
    std::lock_guard guard(p.mutex);
    p.statements.emplace(opened.value().get(), std::make_unique<Statements>());
    return opened;
}

void give_back(const std::filesystem::path& path, db::Connection connection) {
    Pool& p = pool();
    Closing dropped(p);  // declared before the lock: closes once the lock is released
    std::lock_guard guard(p.mutex);
    if (!reusable(connection)) {
        dropped.add(std::move(connection));
        return;
    }
    auto it = p.paths.begin();
    while (it != p.paths.end() && it->path != path) ++it;
    Kept kept = it == p.paths.end() ? Kept{path, {}} : std::move(*it);
    if (it != p.paths.end()) p.paths.erase(it);
    if (kept.idle.size() < kPerPath) kept.idle.push_back(Idle{std::move(connection), file_ids(path)});
    else dropped.add(std::move(connection));
    p.paths.push_back(std::move(kept));
    while (p.paths.size() > kPaths) {
        for (auto& idle : p.paths.front().idle) dropped.add(std::move(idle.connection));
        p.paths.pop_front();
    }
}

void close_all() {
    Pool& p = pool();
    Closing all(p);
    std::lock_guard guard(p.mutex);
    for (auto& kept : p.paths)
        for (auto& idle : kept.idle) all.add(std::move(idle.connection));
    p.paths.clear();
}

Result<Prepared> prepare(db::Connection& connection, std::string_view sql) {
    Statements* kept = nullptr;
    {
        Pool& p = pool();
        std::lock_guard guard(p.mutex);
        auto it = p.statements.find(connection.get());
        if (it != p.statements.end()) kept = it->second.get();
    }
    auto found = kept ? kept->find(sql) : Statements::iterator{};
    if (!kept || (found != kept->end() && found->second.in_use)) {
        auto once = connection.prepare(sql);
        if (!once) return Error{once.error()};
        return Prepared(std::move(once).value());
    }
    // Only the request that holds the connection uses its statements.
    if (found == kept->end()) {
        auto made = connection.prepare(sql, nullptr, true);
        if (!made) return Error{made.error()};
        found = kept->emplace(std::string(sql), KeptStatement{std::move(made).value()}).first;
    }
    return Prepared(&found->second);
}

}  // namespace vantrel::operation_contract::warm_connections
