// Name resolution for IMAP connections on two threads of their own ("vantrel-dns-0" and
// "vantrel-dns-1") with a queue of 16 waiting lookups: a system lookup cannot be interrupted,
// so a caller waits only until its deadline and a wedged lookup holds a worker, never a caller.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mail/imap_client/clock.hpp"
#include "net/socket.hpp"

namespace vantrel::imap_dns {

using Addresses = std::vector<net::SocketAddress>;
using Resolver = std::function<net::IoResult<Addresses>(const std::string& host, uint16_t port)>;

// A one-place reply channel; the requester waits on its descriptor.
class Reply {
public:
    Reply();
    ~Reply();
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    // Offers the answer without waiting (a second answer is dropped).
    void send(net::IoResult<Addresses> answer);
    // No answer will come.
    void close();
    int fd() const { return fd_; }
    // The answer, "closed" (nothing, closed true), or nothing yet (closed false).
    std::optional<net::IoResult<Addresses>> take(bool& closed);

private:
    void signal();
    std::mutex mutex_;
    std::optional<net::IoResult<Addresses>> answer_;
    bool closed_ = false;
    int fd_ = -1;
};

struct Job {
    std::shared_ptr<Reply> reply;
    std::string host;
    uint16_t port = 0;
    imap_pool::Instant deadline;
};

class ResolverPool {
public:
    enum class Offer { Queued, Full, Closed };

    // `workers` threads named "{name}-{n}" (n from 0) taking jobs from a queue of `capacity`.
    static Expected<std::unique_ptr<ResolverPool>, net::IoError> create(size_t workers, size_t capacity,
                                                                        Resolver resolver, const std::string& name);
    // Closes the queue and waits for the workers (their lookups must end).
    ~ResolverPool();

    Offer offer(Job job);
    void close();

private:
    ResolverPool(size_t capacity, Resolver resolver) : capacity_(capacity), resolver_(std::move(resolver)) {}
    void work();

    size_t capacity_;
    Resolver resolver_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> jobs_;
    bool closed_ = false;
    std::vector<std::thread> workers_;
};

// The address when `host` is an IPv4 or IPv6 literal; nothing for a name; the error
// "DNS resolution deadline exceeded" once the deadline has passed.
net::IoResult<std::optional<net::SocketAddress>> literal_address(const std::string& host, uint16_t port,
                                                                 imap_pool::Instant deadline);

// Every address of (host, port), waiting at most until `deadline`, on the process-wide pool.
net::IoResult<Addresses> resolve(const std::string& host, uint16_t port, imap_pool::Instant deadline);
// The same on a given pool (nullptr: the pool could not be created, `creation` tells why).
net::IoResult<Addresses> resolve_on(ResolverPool* pool, const net::IoError* creation, const std::string& host,
                                    uint16_t port, imap_pool::Instant deadline);

}  // namespace vantrel::imap_dns
