/*
 * Resolves host names within a deadline, using a fixed set of worker threads fed from a bounded
 * queue. resolve_on accepts IP literals directly, and otherwise queues a Job that holds a Reply
 * shared with the caller. A worker runs the resolver and posts the answer into that Reply, or
 * closes it once the deadline has passed. The caller polls the Reply's eventfd in slices of at
 * most one second until an answer, a close or the deadline. The Reply's mutex guards its answer
 * and its closed mark, the two pieces of state caller and worker share.
 */
#include "mail/imap_client/imap_dns.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace vantrel::imap_dns {

namespace {

using imap_pool::clock;

net::IoError deadline_exceeded() {
    return net::IoError::custom(net::IoKind::TimedOut, "DNS resolution deadline exceeded");
}

}  // namespace

// A failed eventfd leaves fd_ negative; signal() then does nothing, and poll ignores a negative
// descriptor, so the caller falls back on its timeout slices.
Reply::Reply() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Reply::~Reply() {
    if (fd_ >= 0) ::close(fd_);
}

void Reply::signal() {
    if (fd_ < 0) return;
    const uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
}

void Reply::send(net::IoResult<Addresses> answer) {
    {
        std::lock_guard guard(mutex_);
        // Only the first answer is kept and none after a close, so a late worker cannot overwrite
        // a finished Reply.
        if (answer_ || closed_) return;
        answer_.emplace(std::move(answer));
    }
    signal();
}

void Reply::close() {
    {
        std::lock_guard guard(mutex_);
        closed_ = true;
    }
    signal();
}

std::optional<net::IoResult<Addresses>> Reply::take(bool& closed) {
    std::lock_guard guard(mutex_);
    // closed reports a close with no pending answer; taking an answer also marks the Reply closed,
    // so later sends are dropped.
    closed = closed_ && !answer_;
    if (!answer_) return std::nullopt;
    auto out = std::move(answer_);
    answer_.reset();
    closed_ = true;
    return out;
}

Expected<std::unique_ptr<ResolverPool>, net::IoError> ResolverPool::create(size_t workers, size_t capacity,
                                                                           Resolver resolver, const std::string& name) {
    std::unique_ptr<ResolverPool> pool(new ResolverPool(capacity, std::move(resolver)));
    for (size_t i = 0; i < workers; ++i) {
        try {
            // If a thread fails to start, the failure is returned, and the unique_ptr's destructor
            // then closes the pool and joins the threads already started.
            pool->workers_.emplace_back([p = pool.get()] { p->work(); });
        } catch (const std::system_error& e) {
            return fail(net::IoError::from_errno(e.code().value()));
        }
        const std::string thread_name = name + "-" + std::to_string(i);
        // Names are cut to 15 characters, the Linux limit for thread names.
        pthread_setname_np(pool->workers_.back().native_handle(), thread_name.substr(0, 15).c_str());
    }
    return pool;
}

ResolverPool::~ResolverPool() {
    close();
    for (auto& w : workers_)
        if (w.joinable()) w.join();
}

void ResolverPool::close() {
    {
        std::lock_guard guard(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

ResolverPool::Offer ResolverPool::offer(Job job) {
    {
        std::lock_guard guard(mutex_);
        if (closed_) return Offer::Closed;
        if (jobs_.size() >= capacity_) return Offer::Full;
        jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
    return Offer::Queued;
}

void ResolverPool::work() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
            // After a close, workers still drain the queued jobs and return only once the queue is
            // empty.
            if (jobs_.empty()) return;  // closed
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // A job whose deadline passed while it was queued is closed without calling the resolver.
        if (clock().now() >= job.deadline) {
            job.reply->close();
            continue;
        }
        auto answer = resolver_(job.host, job.port);
        // An answer that arrives after the deadline is replaced by a close, so the caller reports
        // a deadline error instead.
        if (clock().now() < job.deadline) job.reply->send(std::move(answer));
        else job.reply->close();
    }
}

net::IoResult<std::optional<net::SocketAddress>> literal_address(const std::string& host, uint16_t port,
                                                                 imap_pool::Instant deadline) {
    if (clock().now() >= deadline) return fail(deadline_exceeded());
    auto address = net::parse_ip_literal(host, port);
    // The deadline is checked on both sides of the parse, so even a literal fails once the time is
    // up.
    if (clock().now() >= deadline) return fail(deadline_exceeded());
    return address;
}

net::IoResult<Addresses> resolve_on(ResolverPool* pool, const net::IoError* creation, const std::string& host,
                                    uint16_t port, imap_pool::Instant deadline) {
    auto literal = literal_address(host, port, deadline);
    if (!literal) return fail(std::move(literal).error());
    // A literal gives its single address with no worker involved; only other names go to the pool.
    if (literal.value()) return Addresses{*literal.value()};
    if (!pool)
        return fail(net::IoError::custom(creation ? creation->kind : net::IoKind::Other, "DNS resolver workers unavailable"));
    if (clock().now() >= deadline) return fail(deadline_exceeded());
    auto reply = std::make_shared<Reply>();
    switch (pool->offer(Job{reply, host, port, deadline})) {
        case ResolverPool::Offer::Full:
            return fail(net::IoError::custom(net::IoKind::WouldBlock, "DNS resolver capacity exhausted"));
        case ResolverPool::Offer::Closed:
            return fail(net::IoError::custom(net::IoKind::BrokenPipe, "DNS resolver unavailable"));
        case ResolverPool::Offer::Queued:
            break;
    }
    for (;;) {
        bool closed = false;
        if (auto answer = reply->take(closed)) {
            // An answer taken after the deadline is still reported as a deadline error.
            if (clock().now() >= deadline) return fail(deadline_exceeded());
            return std::move(*answer);
        }
        if (closed) {
            if (clock().now() >= deadline) return fail(deadline_exceeded());
            return fail(net::IoError::custom(net::IoKind::BrokenPipe, "DNS resolver unavailable"));
        }
        const auto left = std::chrono::duration_cast<imap_pool::Millis>(deadline - clock().now());
        if (left.count() <= 0) return fail(deadline_exceeded());
        pollfd p{reply->fd(), POLLIN, 0};
        // Each pass waits at most 1000 ms, so a missed signal only delays the loop; the read that
        // follows resets the eventfd counter and does nothing when no signal came.
        clock().wait(std::span<pollfd>(&p, 1), std::min(left, imap_pool::Millis(1000)));
        uint64_t drained = 0;
        (void)!::read(reply->fd(), &drained, sizeof drained);
    }
}

net::IoResult<Addresses> resolve(const std::string& host, uint16_t port, imap_pool::Instant deadline) {
    // Created on the first name to resolve and never stopped (not even at exit, where a wedged
    // lookup would hold the process); a failure to create it stays.
    static auto* pool = new Expected<std::unique_ptr<ResolverPool>, net::IoError>(
        ResolverPool::create(2, 16, net::resolve_system, "vantrel-dns"));
    // A failed creation is kept and passed as the error source on every later call.
    if (!*pool) return resolve_on(nullptr, &pool->error(), host, port, deadline);
    return resolve_on(pool->value().get(), nullptr, host, port, deadline);
}

}  // namespace vantrel::imap_dns
