// The process-wide state of the managed send: the attempts being executed (IN_FLIGHT, held by
// an InFlight guard) and the closing receipts of accepted sends that could not be written
// (LEDGER). Neither mutex is held across network work.
//
// A held attempt also keeps an exclusive flock on a file named after its token in the folder
// "<database path>.smtp-inflight/", so that `in_flight` answers true while any live process
// sends it: a reconciliation run by a second process never closes a row still being sent. The
// kernel drops the lock with a dead process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "mail/smtp_client/managed/receipt.hpp"

namespace vantrel::smtp_client::managed {

class InFlight {
public:
    // The guard of (path, token), or nothing when that attempt is already held, in this
    // process or in another live one.
    static std::optional<InFlight> hold(const std::filesystem::path& path, std::string_view token);
    ~InFlight();
    InFlight(InFlight&& other) noexcept;
    InFlight& operator=(InFlight&&) = delete;
    InFlight(const InFlight&) = delete;

private:
    InFlight(std::string key, std::filesystem::path lock_file, int fd)
        : key_(std::move(key)), lock_file_(std::move(lock_file)), fd_(fd) {}
    std::string key_;
    std::filesystem::path lock_file_;
    int fd_ = -1;
};

// Whether (path, token) is being executed by this process or held by another live one.
bool in_flight(const std::filesystem::path& path, std::string_view token);

// The lock file of an attempt: "<path>.smtp-inflight/<token>".
std::filesystem::path in_flight_file(const std::filesystem::path& path, std::string_view token);

// An accepted verdict whose closing receipt could not be written.
struct Unrecorded {
    std::filesystem::path path;
    Receipt previous;
    Receipt next;
};

void ledger_append(Unrecorded entry);
// The next version of the first entry of (path, token), or nothing.
std::optional<Receipt> ledger_entry(const std::filesystem::path& path, std::string_view token);
// Writes the entries of `path` (of `token` only, when given); the receipts written, in order.
std::vector<Receipt> flush_ledger(db::Connection& conn, const std::filesystem::path& path,
                                  const std::optional<std::string>& token);

}  // namespace vantrel::smtp_client::managed
