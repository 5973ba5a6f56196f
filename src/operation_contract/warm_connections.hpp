// The writers' connections kept open between requests, so that a request does not parse the
// school's whole schema again (several milliseconds for every new connection to a school
// database), each with its prepared statements. A connection serves one request at a time and
// is taken back only outside any transaction. It is reused only while SQLite finds its file
// unmoved at the path it was opened by and the log and its index are still the files it left:
// a database renamed, replaced or deleted since, or whose log was removed, is never written
// through an old connection; that connection is closed, and SQLite then neither checkpoints
// into nor removes the log of what is now another file.
//
// Code that overwrites a school database file in place (rather than renaming a new one over
// it) must close the kept connections first (close_all), as it must close the SQL channel's.
#pragma once

#include <filesystem>
#include <string_view>

#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace vantrel::operation_contract::warm_connections {

// A kept connection to `path`, or a new one (sync_bulk::open_existing_conn: "database_missing"
// when the file cannot be opened).
Result<db::Connection> take(const std::filesystem::path& path);

// Keeps the connection for the next request on `path` (a few per path, for a few paths).
void give_back(const std::filesystem::path& path, db::Connection connection);

// Closes every kept connection.
void close_all();

// A statement ready to bind and step. On a kept connection it is the connection's own copy,
// prepared once and reset (bindings cleared) when this handle goes; on any other connection,
// or while the kept copy is already in use, it is prepared for this use only.
struct KeptStatement {
    db::Statement statement;
    bool in_use = false;
};

class Prepared {
public:
    explicit Prepared(KeptStatement* kept) : kept_(kept) { kept_->in_use = true; }
    explicit Prepared(db::Statement owned) : owned_(std::move(owned)) {}
    Prepared(Prepared&& other) noexcept : kept_(other.kept_), owned_(std::move(other.owned_)) { other.kept_ = nullptr; }
    Prepared& operator=(Prepared&&) = delete;
    ~Prepared() {
        if (!kept_) return;
        kept_->statement.reset();
        kept_->in_use = false;
    }
    db::Statement& operator*() { return kept_ ? kept_->statement : owned_; }
    db::Statement* operator->() { return &**this; }

private:
    KeptStatement* kept_ = nullptr;
    db::Statement owned_;
};

Result<Prepared> prepare(db::Connection& connection, std::string_view sql);

}  // namespace vantrel::operation_contract::warm_connections
