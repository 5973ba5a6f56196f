/*
 * Decodes the untagged responses that a command collected into typed results. walk drives
 * grammar::parse_response over the bytes one response at a time and hands each response to a
 * per-command callback. The callback records fields or returns an error that stops the walk. Kinds
 * a decoder does not collect go through skip helpers built on handle_unilateral. Decoders that
 * return views (names, fetches, capabilities) first move the bytes into a ZeroCopyStorage whose
 * bytes and arena travel with the result. Other decoders parse with a local arena and copy only
 * numbers out.
 */
#include "imap/parse.hpp"

#include <memory>

#include "imap/grammar.hpp"

namespace vantrel::imap::parse {

namespace {

using error::Error;

// Hands every response of `bytes` to `on`, which answers nothing to go on or an error to stop.
// `on` receives the response and the offset just after it.
template <class F>
ImapResult<Unit> walk(std::string_view bytes, Arena& arena, F on) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        auto out = grammar::parse_response(bytes.substr(pos), arena);
        // An Incomplete outcome fails too, since the bytes must hold whole responses. Checking for
        // zero consumed keeps the loop from spinning in place. The error carries every byte from
        // pos onward.
        if (out.state != grammar::Outcome::State::Complete || out.consumed == 0)
            return failure(Error::invalid(std::string(bytes.substr(pos))));
        // pos now sits just past this response. It is the offset the callback receives;
        // parse_mailbox uses it to report what follows.
        pos += out.consumed;
        if (std::optional<Error> stop = on(out.response, pos)) return failure(std::move(*stop));
    }
    return Unit{};
}

// The bytes live behind a unique_ptr, so moving the storage into ZeroCopy leaves the string's
// buffer where it was. shrink_to_fit runs before any parse, so any reallocation it makes cannot
// strand views.
std::unique_ptr<ZeroCopyStorage> storage_of(std::string bytes) {
    auto storage = std::make_unique<ZeroCopyStorage>();
    storage->bytes = std::move(bytes);
    storage->bytes.shrink_to_fit();
    return storage;
}

// The answer to a response a list decoder does not collect: unilateral data and FETCH responses
// (unsolicited flag updates) are skipped, anything else is unexpected.
std::optional<Error> skip_unilateral_and_fetch(const Response& r) {
    const Response* back = handle_unilateral(r);
    // nullptr means handle_unilateral recognised unilateral data, so the response is skipped; a
    // FETCH is skipped as well.
    if (!back || back->kind == Response::Kind::Fetch) return std::nullopt;
    return Error::unexpected(*back);
}

// The same without the FETCH exception.
std::optional<Error> skip_unilateral(const Response& r) {
    const Response* back = handle_unilateral(r);
    if (!back) return std::nullopt;
    return Error::unexpected(*back);
}

// The same, and the untagged status responses a server may send at any time (OK, NO and BAD:
// keep-alives, warnings, alerts) and VANISHED; an untagged BYE means the server is leaving.
std::optional<Error> skip_status_and_unilateral(const Response& r) {
    // Untagged OK, NO and BAD are skipped. PREAUTH falls through to skip_unilateral and comes back
    // as unexpected, because Data is not unilateral.
    if (r.kind == Response::Kind::Data) {
        if (r.status == Status::Bye) return Error::connection_lost();
        if (r.status != Status::PreAuth) return std::nullopt;
    }
    if (r.kind == Response::Kind::Vanished) return std::nullopt;
    return skip_unilateral(r);
}

void append_flags(std::vector<Flag>& out, const std::vector<std::string_view>& flags) {
    for (auto f : flags) out.push_back(Flag::from(f));
}

}  // namespace

// Only these five kinds count as unilateral; every other kind, Data and Fetch included, is handed
// back to the caller.
const Response* handle_unilateral(const Response& r) {
    switch (r.kind) {
        case Response::Kind::Expunge:
        case Response::Kind::Exists:
        case Response::Kind::Recent:
        case Response::Kind::Flags:
        case Response::Kind::Status:
            return nullptr;
        default:
            return &r;
    }
}

ImapResult<Mailbox> parse_mailbox(std::string_view bytes) {
    // Empty input fails here, whereas parse_fetches, parse_expunge and parse_noop walk zero times
    // and succeed.
    if (bytes.empty()) return failure(Error::invalid({}));
    Mailbox mailbox;
    Arena arena;
    auto walked = walk(bytes, arena, [&](Response& r, size_t after) -> std::optional<Error> {
        switch (r.kind) {
            case Response::Kind::Data:
                if (r.status == Status::Ok) {
                    if (!r.code) return std::nullopt;
                    // Codes other than these four are accepted and ignored, e.g. READ-WRITE or
                    // HIGHESTMODSEQ.
                    switch (r.code->kind) {
                        case ResponseCode::Kind::Unseen: mailbox.unseen = static_cast<uint32_t>(r.code->number); break;
                        case ResponseCode::Kind::UidNext: mailbox.uid_next = static_cast<uint32_t>(r.code->number); break;
                        case ResponseCode::Kind::UidValidity:
                            mailbox.uid_validity = static_cast<uint32_t>(r.code->number);
                            break;
                        case ResponseCode::Kind::PermanentFlags: append_flags(mailbox.permanent_flags, r.code->list); break;
                        default: break;
                    }
                    return std::nullopt;
                }
                // Untagged NO is tolerated. BAD, PREAUTH and BYE fail as invalid with the bytes
                // after this response, so BYE here is not reported as a lost connection.
                if (r.status == Status::No) return std::nullopt;
                return Error::invalid(std::string(bytes.substr(after)));
            // A later EXISTS or RECENT overwrites an earlier one, whereas each FLAGS response
            // appends to the list.
            case Response::Kind::Exists: mailbox.exists = r.number; return std::nullopt;
            case Response::Kind::Recent: mailbox.recent = r.number; return std::nullopt;
            case Response::Kind::Flags: append_flags(mailbox.flags, r.flags); return std::nullopt;
            case Response::Kind::Expunge:
            case Response::Kind::Fetch:
            case Response::Kind::Status:
            case Response::Kind::List:
            case Response::Kind::Metadata:
                return std::nullopt;
            default:
                return Error::unexpected(r);
        }
    });
    if (!walked) return failure(std::move(walked).error());
    return mailbox;
}

ImapResult<ZeroCopy<std::vector<Name>>> parse_names(std::string bytes) {
    auto storage = storage_of(std::move(bytes));
    std::vector<Name> names;
    auto walked = walk(storage->bytes, storage->arena, [&](Response& r, size_t) -> std::optional<Error> {
        if (r.kind == Response::Kind::List) {
            Name name;
            // The order of the name attributes follows the server's order.
            for (auto a : r.flags) name.attributes.push_back(NameAttribute::system(a));
            name.delimiter = r.delimiter;
            name.name = r.mailbox;
            names.push_back(std::move(name));
            return std::nullopt;
        }
        return skip_unilateral_and_fetch(r);
    });
    if (!walked) return failure(std::move(walked).error());
    return ZeroCopy<std::vector<Name>>(std::move(storage), std::move(names));
}

std::optional<Error> collect_fetch(Response& r, std::vector<Fetch>& out) {
    // Anything but FETCH is judged by skip_status_and_unilateral, so untagged OK, NO, BAD and
    // VANISHED pass and BYE stops the walk.
    if (r.kind != Response::Kind::Fetch) return skip_status_and_unilateral(r);
    Fetch f;
    f.message = r.number;
    // The flags, UID and size are read before the attributes are moved out below; reversing the
    // order would read a moved-from vector.
    for (const auto& a : r.attributes) {
        if (a.kind == Attribute::Kind::Flags) append_flags(f.flags, a.flags);
        else if (a.kind == Attribute::Kind::Uid) f.uid = static_cast<uint32_t>(a.number);
        else if (a.kind == Attribute::Kind::Rfc822Size) f.size = static_cast<uint32_t>(a.number);
    }
    f.attributes = std::move(r.attributes);
    out.push_back(std::move(f));
    return std::nullopt;
}

ImapResult<ZeroCopy<std::vector<Fetch>>> parse_fetches(std::string bytes) {
    auto storage = storage_of(std::move(bytes));
    std::vector<Fetch> fetches;
    auto walked = walk(storage->bytes, storage->arena,
                       [&](Response& r, size_t) -> std::optional<Error> { return collect_fetch(r, fetches); });
    if (!walked) return failure(std::move(walked).error());
    return ZeroCopy<std::vector<Fetch>>(std::move(storage), std::move(fetches));
}

ImapResult<std::vector<uint32_t>> parse_expunge(std::string bytes) {
    std::vector<uint32_t> numbers;
    Arena arena;
    auto walked = walk(bytes, arena, [&](Response& r, size_t) -> std::optional<Error> {
        if (r.kind == Response::Kind::Expunge) {
            // Numbers are kept in arrival order with duplicates. For example, two "EXPUNGE 3"
            // lines give {3, 3}, since each shifts the sequence.
            numbers.push_back(r.number);
            return std::nullopt;
        }
        return skip_unilateral_and_fetch(r);
    });
    if (!walked) return failure(std::move(walked).error());
    return numbers;
}

ImapResult<std::set<uint32_t>> parse_ids(std::string_view bytes) {
    if (bytes.empty()) return failure(Error::invalid({}));
    std::set<uint32_t> ids;
    // The SEARCH response must appear even when it lists no IDs. A bare "* SEARCH" gives an empty
    // set, while no SEARCH at all fails with every byte.
    bool seen_search = false;
    Arena arena;
    auto walked = walk(bytes, arena, [&](Response& r, size_t) -> std::optional<Error> {
        switch (r.kind) {
            case Response::Kind::Search:
                seen_search = true;
                // The set merges IDs across several SEARCH responses, dropping duplicates and
                // sorting them.
                ids.insert(r.ids.begin(), r.ids.end());
                return std::nullopt;
            case Response::Kind::Data:
                // BAD and PREAUTH are unexpected, and BYE means the connection was lost.
                if (r.status == Status::Ok || r.status == Status::No) return std::nullopt;
                if (r.status == Status::Bye) return Error::connection_lost();
                return Error::unexpected(r);
            case Response::Kind::Fetch:
                return std::nullopt;
            default:
                return skip_unilateral(r);
        }
    });
    if (!walked) return failure(std::move(walked).error());
    if (!seen_search) return failure(Error::invalid(std::string(bytes)));
    return ids;
}

ImapResult<ZeroCopy<Capabilities>> parse_capabilities(std::string bytes) {
    if (bytes.empty()) return failure(Error::invalid({}));
    auto storage = storage_of(std::move(bytes));
    Capabilities caps;
    auto walked = walk(storage->bytes, storage->arena, [&](Response& r, size_t) -> std::optional<Error> {
        if (r.kind == Response::Kind::Capabilities) {
            // Every CAPABILITY response adds to the same set, so two responses combine.
            for (const auto& c : r.capabilities) caps.add(c);
            return std::nullopt;
        }
        return skip_unilateral(r);
    });
    if (!walked) return failure(std::move(walked).error());
    return ZeroCopy<Capabilities>(std::move(storage), std::move(caps));
}

ImapResult<Unit> parse_noop(std::string bytes) {
    Arena arena;
    // Only the five unilateral kinds pass; an untagged OK, NO or BAD fails as unexpected because
    // skip_unilateral does not skip Data. Empty bytes succeed.
    return walk(bytes, arena, [&](Response& r, size_t) -> std::optional<Error> {
        return skip_unilateral(r);
    });
}

}  // namespace vantrel::imap::parse
