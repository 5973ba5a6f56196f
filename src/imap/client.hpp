// One IMAP4rev1 conversation over an established stream: tagged command lines, the response
// reader, and the commands the rest of the system sends. Synchronous and blocking: one command
// at a time, each operation returns once its tagged completion has been read or an error ended
// the read. A session is used by one thread at a time.
//
// The reader frames each response by its lines and announced literals before giving it to the
// grammar once: a literal's bytes are read in one go, and a response is parsed again only when
// the framing was not enough (which real servers do not make happen). A response larger than
// kMaxResponseBytes ends the read with Parse/Invalid before it is held in memory.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "imap/error.hpp"
#include "imap/types.hpp"
#include "net/stream.hpp"

namespace vantrel::imap {

inline constexpr size_t kMaxResponseBytes = size_t{128} * 1024 * 1024;
inline constexpr size_t kStreamBufferBytes = 8192;
// The size of the blocks that hold responses parsed as they arrive (a larger response gets a
// block of its own size).
inline constexpr size_t kResponseBlockBytes = size_t{4} * 1024 * 1024;

// An argument of a command line: its quoted form, or the bytes of a synchronising literal for
// text that cannot be quoted (bytes above 127).
struct Argument {
    std::string bytes;
    bool literal = false;
};

namespace client {

// The text between double quotes, every backslash doubled and then every double quote escaped.
std::string quoted(std::string_view text);

// The quoted form (backslashes doubled, then double quotes escaped, between double quotes), or
// a literal for text holding bytes above 127. CR, LF and NUL are refused (Validate, first one).
ImapResult<Argument> validate_str(std::string_view text);
// The text unchanged, or Validate for its first CR or LF.
ImapResult<std::string> validate_str_noquote(std::string_view text);
// The text unchanged, or Validate for its first TAB, LF, form feed, CR or space.
ImapResult<std::string> validate_sequence_set(std::string_view text);

}  // namespace client

// A command line made of text pieces and arguments, written after the tag.
struct CommandLine {
    struct Piece {
        std::string text;
        bool literal = false;
    };
    std::vector<Piece> pieces;

    CommandLine() = default;
    explicit CommandLine(std::string_view text) { add(text); }
    CommandLine& add(std::string_view text);
    CommandLine& add(Argument argument);
};

class Connection {
public:
    explicit Connection(std::unique_ptr<net::Stream> stream);
    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;

    // Writes "a{n} {command}" (the counter incremented first). CR, LF or NUL in the command are
    // refused before anything is written.
    ImapResult<Unit> run_command(std::string_view command);
    // The same for a line with arguments; each literal waits for the server's continuation.
    ImapResult<Unit> run_command(const CommandLine& command);
    // The bytes, then CR LF, in one flush.
    ImapResult<Unit> write_line(std::string_view line);
    // Up to and including the next LF, appended to `buffer`. ConnectionLost at end of stream.
    ImapResult<size_t> readline(std::string& buffer);
    ImapResult<std::string> read_response();
    // Reads the response of the last command onto `buffer` (bytes already there are examined
    // first). Plain mode: untagged lines stay, the completion is removed.
    ImapResult<Unit> read_response_onto_mode(std::string& buffer, bool keep_completion, bool identity_raw);
    // Reads the response of the last command as the plain mode does, but parses each untagged
    // response once, as soon as it is whole, and hands it to `on`: into `keep` (which then holds
    // its bytes), or, without `keep`, in place, valid only during the call. The first error `on`
    // answers is the result once the completion has been read (a failed read or a refused
    // command goes first); the completion is not kept.
    using ResponseSink = std::function<std::optional<error::Error>(Response&)>;
    ImapResult<Unit> read_responses_into(ZeroCopyStorage* keep, const ResponseSink& on);

    uint32_t tag_counter() const { return tag_; }
    std::string current_tag() const { return "a" + std::to_string(tag_); }
    bool greeting_read = false;

    net::Stream& stream() { return *stream_; }
    const net::Stream& stream() const { return *stream_; }

private:
    ImapResult<size_t> readline_bounded(std::string& buffer, size_t limit);
    ImapResult<Unit> read_exact(std::string& buffer, size_t count);
    // Reads one response as framed by its lines and literals onto `buffer`; `start` is where
    // the response begins in the buffer. Error kOversize when it would pass the bound.
    ImapResult<Unit> read_frame(std::string& buffer, size_t start, bool identity_raw);
    // After a literal announcement: waits for the continuation request.
    ImapResult<Unit> await_continuation();
    ImapResult<Unit> fill();

    std::unique_ptr<net::Stream> stream_;
    std::unique_ptr<std::array<char, kStreamBufferBytes>> read_buffer_;
    size_t read_pos_ = 0;
    size_t read_len_ = 0;
    uint32_t tag_ = 0;
};

// A logged-in connection. Keeps no state of its own (the owner tracks the selected mailbox).
class Session {
public:
    explicit Session(Connection connection) : conn(std::move(connection)) {}

    ImapResult<Mailbox> select(std::string_view mailbox);
    ImapResult<Mailbox> examine(std::string_view mailbox);
    ImapResult<Unit> create(std::string_view mailbox);
    ImapResult<Unit> delete_mailbox(std::string_view mailbox);
    ImapResult<Unit> rename(std::string_view from, std::string_view to);
    ImapResult<ZeroCopy<std::vector<Name>>> list(std::optional<std::string_view> reference,
                                                 std::optional<std::string_view> pattern);
    ImapResult<ZeroCopy<std::vector<Fetch>>> uid_fetch(std::string_view uid_set, std::string_view query);
    // The same FETCH, each record handed to `on` as soon as it has arrived (its views valid
    // during the call only); on failure some records may have been handed already.
    ImapResult<Unit> uid_fetch_each(std::string_view uid_set, std::string_view query,
                                    const std::function<void(const Fetch&)>& on);
    ImapResult<ZeroCopy<std::vector<Fetch>>> uid_store(std::string_view uid_set, std::string_view change);
    ImapResult<std::set<uint32_t>> uid_search(std::string_view criteria);
    ImapResult<std::vector<uint32_t>> uid_expunge(std::string_view uid_set);
    ImapResult<ZeroCopy<Capabilities>> capabilities();
    ImapResult<Unit> noop();
    ImapResult<Unit> run_command_and_check_ok(std::string_view command);
    ImapResult<std::string> run_command_and_read_response(std::string_view command);
    ImapResult<std::string> run_command_and_read_response_with_completion(std::string_view command);
    // Only "ID NIL" or a command beginning "GETACL "; the ID and ACL lines come back raw.
    ImapResult<std::string> run_command_and_read_identity_response(std::string_view command);
    // APPEND of `message` with a synchronising literal; the response bytes come back.
    ImapResult<std::string> append_internal(std::string_view mailbox, std::string_view message,
                                            const std::vector<Flag>& flags, std::optional<DateTime> internal_date,
                                            bool keep_completion);

    Connection conn;

private:
    ImapResult<std::string> run(const CommandLine& command, bool keep_completion = false);
    // A command answered by FETCH responses, decoded as they arrive.
    ImapResult<ZeroCopy<std::vector<Fetch>>> run_fetches(const CommandLine& command);
    // "VERB mailbox" answered by mailbox data (SELECT, EXAMINE) or by a completion alone.
    ImapResult<Mailbox> mailbox_state(std::string_view verb, std::string_view mailbox);
    ImapResult<Unit> mailbox_change(std::string_view verb, std::string_view mailbox);
};

}  // namespace vantrel::imap
