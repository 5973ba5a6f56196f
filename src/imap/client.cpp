/*
 * Drives an IMAP client conversation over a byte stream: it builds tagged command lines, sends
 * literal arguments after the server's "+" continuation, and reads the server's responses back.
 * Connection keeps one fixed read buffer indexed by read_pos_ and read_len_, which fill,
 * readline_bounded and read_exact all share, so bytes read past one line stay available to the
 * next call. read_frame assembles one response by following each trailing "{n}" literal, within
 * kMaxResponseBytes. The read_response* methods then parse frames with the grammar until the
 * tagged completion carrying the current tag arrives. Session methods validate arguments, call
 * run_command, then one reader, then a parse function; since run_command increments the tag, a
 * command's responses must be read before the next command is sent.
 */
#include "imap/client.hpp"

#include <algorithm>
#include <cstring>

#include "imap/grammar.hpp"
#include "imap/parse.hpp"

namespace vantrel::imap {

using error::Error;

namespace {

// The size is checked first, so compare never reads past `s`.
bool starts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// The first byte of `text` that a command line may not carry (CR, LF, NUL).
std::optional<char> forbidden_in_line(std::string_view text) {
    // Returns the byte itself, so the caller can report which one was found.
    for (char c : text)
        if (c == '\r' || c == '\n' || c == '\0') return c;
    return std::nullopt;
}

// The length announced by a literal at the end of a line ("… {123}" CR LF), if any.
std::optional<uint64_t> trailing_literal(std::string_view line) {
    // Strips at most one LF and then one CR, so "{5}\r\n", "{5}\n" and "{5}" all reach the brace
    // check.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.back() != '}') return std::nullopt;
    line.remove_suffix(1);
    // A '+' before the closing brace is dropped, so "{12+}" yields 12 just as "{12}" does.
    if (!line.empty() && line.back() == '+') line.remove_suffix(1);
    size_t digits = 0;
    // Counts digits backwards from the end; for example, "a {123}" gives 3.
    while (digits < line.size() && line[line.size() - 1 - digits] >= '0' && line[line.size() - 1 - digits] <= '9')
        ++digits;
    // At least one digit is required, directly preceded by '{'. The test digits == line.size()
    // keeps the index in range and rejects "123}".
    if (digits == 0 || digits == line.size() || line[line.size() - 1 - digits] != '{') return std::nullopt;
    uint64_t value = 0;
    for (char c : line.substr(line.size() - digits)) {
        // Saturates instead of wrapping: once another digit could overflow, UINT64_MAX is
        // returned, and read_frame's size bound then rejects it.
        if (value > (UINT64_MAX - 9) / 10) return UINT64_MAX;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

// The scan of a raw ID or ACL line: no literal, no unterminated quoted string.
bool identity_line_ok(std::string_view line) {
    // Drops the last two bytes, taken as the CRLF ending; a shorter line becomes empty.
    if (line.size() >= 2) line.remove_suffix(2);
    else line = {};
    bool in_quote = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (in_quote) {
            // A backslash skips the next byte, so an escaped quote does not close the string.
            if (c == '\\') ++i;
            else if (c == '"') in_quote = false;
        } else if (c == '"') {
            in_quote = true;
        } else if (c == '{') {
            // Any '{' outside quotes rejects the line, even if it is not at the end.
            return false;
        }
    }
    // A quote still open at the end also rejects the line.
    return !in_quote;
}

// Only the start of the response is checked, and each prefix includes its trailing space.
bool is_identity_line(std::string_view bytes) { return starts_with(bytes, "* ID ") || starts_with(bytes, "* ACL "); }

// The marker of a response past the size bound (the reader turns it into Parse/Invalid with the
// buffer's bytes).
Error oversize() { return Error::invalid({}); }

}  // namespace

namespace client {

// Only backslash and double quote are escaped, so CR, LF and NUL must be rejected before this is
// called; for example, a"b becomes "a\"b".
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// Text with any byte above 127 is returned unquoted with the literal flag set, which run_command
// sends as "{n}" followed by the bytes. Pure ASCII becomes a quoted string. CR, LF or NUL fail
// with the offending byte, even when the text would be sent as a literal.
ImapResult<Argument> validate_str(std::string_view text) {
    bool eight_bit = false;
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == '\0') return failure(Error::validate(static_cast<unsigned char>(c)));
        if (static_cast<unsigned char>(c) > 127) eight_bit = true;
    }
    if (eight_bit) return Argument{std::string(text), true};
    return Argument{quoted(text), false};
}

// Nothing is quoted and the text goes into the line as written; a NUL is caught later by
// run_command's check of every text piece.
ImapResult<std::string> validate_str_noquote(std::string_view text) {
    for (char c : text)
        if (c == '\r' || c == '\n') return failure(Error::validate(static_cast<unsigned char>(c)));
    return std::string(text);
}

// Rejects ASCII whitespace so the set stays a single atom in the command; no other characters are
// checked.
ImapResult<std::string> validate_sequence_set(std::string_view text) {
    for (char c : text)
        if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ')
            return failure(Error::validate(static_cast<unsigned char>(c)));
    return std::string(text);
}

}  // namespace client

// Text is merged into the last piece unless that piece is a literal, so a command is a run of text
// pieces separated by literals.
CommandLine& CommandLine::add(std::string_view text) {
    if (!pieces.empty() && !pieces.back().literal) pieces.back().text += text;
    else pieces.push_back(Piece{std::string(text), false});
    return *this;
}

// A literal always gets its own piece, so its length can be announced before its bytes are sent.
CommandLine& CommandLine::add(Argument argument) {
    if (!argument.literal) return add(argument.bytes);
    pieces.push_back(Piece{std::move(argument.bytes), true});
    return *this;
}

Connection::Connection(std::unique_ptr<net::Stream> stream)
    : stream_(std::move(stream)), read_buffer_(std::make_unique<std::array<char, kStreamBufferBytes>>()) {}

ImapResult<Unit> Connection::run_command(std::string_view command) { return run_command(CommandLine(command)); }

// Every text piece is checked before the tag is incremented, so a rejected command uses no tag and
// writes nothing.
ImapResult<Unit> Connection::run_command(const CommandLine& command) {
    for (const auto& piece : command.pieces)
        if (!piece.literal)
            if (auto bad = forbidden_in_line(piece.text)) return failure(Error::validate(static_cast<unsigned char>(*bad)));
    ++tag_;
    std::string line = current_tag() + " ";
    for (const auto& piece : command.pieces) {
        if (!piece.literal) {
            line += piece.text;
            continue;
        }
        // Each literal ends the current line with "{size}", and the server's continuation must
        // arrive before the literal's bytes. For example, the pieces "APPEND ", a 2-byte literal
        // and " x" are sent as "<tag> APPEND {2}", then, after "+", as the two bytes followed by "
        // x".
        line += "{" + std::to_string(piece.text.size()) + "}";
        if (auto w = write_line(line); !w) return w;
        if (auto c = await_continuation(); !c) return c;
        // The literal's bytes begin the next line, followed by any text that comes after them.
        line = piece.text;
    }
    return write_line(line);
}

// CRLF is appended to a copy so that the line and its terminator go out in one write_all call.
ImapResult<Unit> Connection::write_line(std::string_view line) {
    std::string out;
    out.reserve(line.size() + 2);
    out.append(line);
    out.append("\r\n");
    if (auto w = stream_->write_all(out); !w) return failure(Error::from_io(std::move(w).error()));
    return Unit{};
}

// Overwrites the buffer and resets read_pos_, so callers call it only once all buffered bytes are
// consumed. A zero-byte read leaves read_len_ at 0, which callers treat as end of stream.
ImapResult<Unit> Connection::fill() {
    auto n = stream_->read(read_buffer_->data(), read_buffer_->size());
    if (!n) return failure(Error::from_io(std::move(n).error()));
    read_pos_ = 0;
    read_len_ = n.value();
    return Unit{};
}

ImapResult<size_t> Connection::readline(std::string& buffer) { return readline_bounded(buffer, SIZE_MAX); }

// Appends one line, LF included, to `buffer` and returns how many bytes were appended. End of
// stream after some bytes returns the partial line without its LF; end of stream before any byte
// fails with connection_lost.
ImapResult<size_t> Connection::readline_bounded(std::string& buffer, size_t limit) {
    const size_t start = buffer.size();
    for (;;) {
        if (read_pos_ == read_len_) {
            if (auto f = fill(); !f) return failure(std::move(f).error());
            if (read_len_ == 0) {
                if (buffer.size() == start) return failure(Error::connection_lost());
                return buffer.size() - start;
            }
        }
        const char* begin = read_buffer_->data() + read_pos_;
        const size_t available = read_len_ - read_pos_;
        const void* lf = std::memchr(begin, '\n', available);
        // Takes bytes up to and including the first buffered LF, or everything buffered when there
        // is none.
        const size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - begin) + 1 : available;
        // Checked before appending, so the bytes appended for this line never exceed `limit`.
        if (buffer.size() - start + take > limit) return failure(oversize());
        buffer.append(begin, take);
        read_pos_ += take;
        // Without an LF, the loop refills the buffer and keeps appending to the same line.
        if (lf) return buffer.size() - start;
    }
}

// Appends exactly `count` bytes to `buffer`, taking buffered bytes first and then reading from the
// stream.
ImapResult<Unit> Connection::read_exact(std::string& buffer, size_t count) {
    buffer.reserve(buffer.size() + count);
    while (count > 0) {
        if (read_pos_ < read_len_) {
            const size_t take = std::min(count, read_len_ - read_pos_);
            buffer.append(read_buffer_->data() + read_pos_, take);
            read_pos_ += take;
            count -= take;
            continue;
        }
        // Reads straight into the destination only when the buffer is empty and at least a full
        // buffer's worth remains. A smaller remainder goes through fill instead, so bytes after
        // the literal stay buffered for the next readline.
        if (count >= kStreamBufferBytes) {
            // Large literal data goes straight into the response.
            const size_t old = buffer.size();
            buffer.resize(old + count);
            auto n = stream_->read(buffer.data() + old, count);
            if (!n) {
                // On error the string shrinks back to its old size; otherwise it is trimmed to the
                // bytes that actually arrived.
                buffer.resize(old);
                return failure(Error::from_io(std::move(n).error()));
            }
            buffer.resize(old + n.value());
            // A zero-byte read means the peer closed the connection before the literal was
            // complete.
            if (n.value() == 0) return failure(Error::connection_lost());
            count -= n.value();
            continue;
        }
        if (auto f = fill(); !f) return f;
        if (read_len_ == 0) return failure(Error::connection_lost());
    }
    return Unit{};
}

// Reads one complete response into `buffer` from `start`: a line, then, whenever a line ends in
// "{n}", n literal bytes and the next line. For example, "* 1 FETCH (BODY[] {5}\r\n", then
// "hello", then ")\r\n" form one frame. The whole frame stays under kMaxResponseBytes.
ImapResult<Unit> Connection::read_frame(std::string& buffer, size_t start, bool identity_raw) {
    for (;;) {
        const size_t used = buffer.size() - start;
        if (used >= kMaxResponseBytes) return failure(oversize());
        const size_t line_start = buffer.size();
        // Each line may use only what is left of the frame's budget.
        if (auto n = readline_bounded(buffer, kMaxResponseBytes - used); !n) return failure(std::move(n).error());
        const std::string_view line(buffer.data() + line_start, buffer.size() - line_start);
        // In identity mode, an ID or ACL response ends at its first line and any "{n}" on it is
        // not followed; read_response_onto_mode then rejects such a line through identity_line_ok.
        if (identity_raw && is_identity_line(std::string_view(buffer).substr(start))) return Unit{};
        const auto literal = trailing_literal(line);
        if (!literal) return Unit{};
        // Compares against the remaining budget without adding to *literal, so a saturated
        // UINT64_MAX cannot overflow the test.
        if (*literal > kMaxResponseBytes - (buffer.size() - start)) return failure(oversize());
        if (auto r = read_exact(buffer, static_cast<size_t>(*literal)); !r) return r;
    }
}

// Reads responses after a literal's length is sent until the server's "+" continuation arrives,
// skipping untagged responses. A completion for the current tag is a refusal: NO and BAD become
// their errors and any other status becomes Parse/Invalid. A completion with another tag is also
// Parse/Invalid.
ImapResult<Unit> Connection::await_continuation() {
    std::string scratch;
    size_t start = 0;
    bool pending = false;
    Arena arena;
    for (;;) {
        // While a frame is pending, read_frame appends to it and parsing restarts at the same
        // start, so an incomplete response is retried with more bytes.
        if (!pending) start = scratch.size();
        if (auto r = read_frame(scratch, start, false); !r) {
            // The oversize marker carries no bytes; it is replaced by an error holding everything
            // read here.
            if (r.error().is_parse_invalid()) return failure(Error::invalid(std::move(scratch)));
            return r;
        }
        auto out = grammar::parse_response(std::string_view(scratch).substr(start), arena);
        if (out.state == grammar::Outcome::State::Incomplete) {
            pending = true;
            continue;
        }
        pending = false;
        if (out.state == grammar::Outcome::State::Invalid) return failure(Error::invalid(std::move(scratch)));
        const Response& r = out.response;
        if (r.kind == Response::Kind::Continue) return Unit{};
        if (r.kind != Response::Kind::Done) continue;
        if (r.tag != current_tag()) return failure(Error::invalid(std::move(scratch)));
        // An absent or empty text becomes a fixed message, so these errors always carry some text.
        const std::string text = r.text && !r.text->empty() ? std::string(*r.text) : "no explanation given";
        if (r.status == Status::No) return failure(Error::no(text));
        if (r.status == Status::Bad) return failure(Error::bad(text));
        return failure(Error::invalid(std::move(scratch)));
    }
}

ImapResult<std::string> Connection::read_response() {
    std::string buffer;
    if (auto r = read_response_onto_mode(buffer, false, false); !r) return failure(std::move(r).error());
    return buffer;
}

// Reads responses into `buffer` until the completion for the current tag. On OK, keep_completion
// decides whether the completion line stays. A non-empty buffer on entry is first parsed as one
// response already read, without touching the stream. With identity_raw, single-line ID and ACL
// responses bypass the grammar after an identity_line_ok scan.
ImapResult<Unit> Connection::read_response_onto_mode(std::string& buffer, bool keep_completion, bool identity_raw) {
    const std::string expected = current_tag();
    size_t start = 0;
    bool pending = false;
    bool examine_held = !buffer.empty();
    Arena arena;
    // Moves every byte read for this command into the error and leaves `buffer` empty.
    auto invalid_all = [&buffer]() {
        Error e = Error::invalid(std::move(buffer));
        buffer.clear();
        return failure(std::move(e));
    };
    for (;;) {
        if (examine_held) {
            examine_held = false;
            start = 0;
        } else {
            // A new frame starts at the end of the buffer unless the previous parse found it
            // incomplete.
            if (!pending) start = buffer.size();
            if (auto r = read_frame(buffer, start, identity_raw); !r) {
                if (r.error().is_parse_invalid()) return invalid_all();
                return r;
            }
        }
        const std::string_view response = std::string_view(buffer).substr(start);
        if (identity_raw && is_identity_line(response)) {
            // Here `buffer` is neither moved nor cleared, unlike in invalid_all.
            if (!identity_line_ok(response)) return failure(Error::invalid(buffer));
            pending = false;
            continue;
        }
        // Cleared for each frame, because earlier responses' parse results are no longer used.
        arena.clear();
        auto out = grammar::parse_response(response, arena);
        if (out.state == grammar::Outcome::State::Incomplete) {
            pending = true;
            continue;
        }
        if (out.state == grammar::Outcome::State::Invalid) return invalid_all();
        pending = false;
        const Response& r = out.response;
        // Untagged responses stay in `buffer` and reading continues.
        if (r.kind != Response::Kind::Done) continue;
        if (r.tag != expected) return invalid_all();
        const std::string text = r.text && !r.text->empty() ? std::string(*r.text) : "no explanation given";
        switch (r.status) {
            case Status::Ok:
                // Cuts off the completion line, leaving only the untagged responses.
                if (!keep_completion) buffer.resize(start);
                return Unit{};
            case Status::No: return failure(Error::no(text));
            case Status::Bad: return failure(Error::bad(text));
            default: return invalid_all();
        }
    }
}

// Passes each untagged response to `on` until the current tag's completion. With `keep`, bytes go
// into keep->blocks and are parsed with keep->arena, so parsed data can outlive the call; without
// it, one frame and a scratch arena are reused. The first error from `on` is reported only if the
// command ends OK, and later responses are read but no longer passed on.
ImapResult<Unit> Connection::read_responses_into(ZeroCopyStorage* keep, const ResponseSink& on) {
    const std::string expected = current_tag();
    // Blocks before this index belong to earlier calls; they are never changed or included in
    // errors.
    const size_t first_block = keep ? keep->blocks.size() : 0;
    std::string frame;  // the response being read
    Arena scratch;      // when nothing is kept
    bool pending = false;
    std::optional<Error> refused;
    // Parse/Invalid with every byte read for this command that is still held, as the plain
    // mode gives it.
    auto invalid_all = [&]() {
        std::string all;
        if (keep)
            for (size_t i = first_block; i < keep->blocks.size(); ++i) all += keep->blocks[i];
        all += frame;
        return failure(Error::invalid(std::move(all)));
    };
    for (;;) {
        if (!pending) frame.clear();
        if (auto r = read_frame(frame, 0, false); !r) {
            if (r.error().is_parse_invalid()) return invalid_all();
            return r;
        }
        // Kept responses go at the end of the last block, or into a new one; a large one is
        // moved there whole. Otherwise the response is parsed where it was read.
        const bool whole = keep && frame.size() >= kResponseBlockBytes;
        std::string* block = &frame;
        size_t at = 0;
        Arena* arena = &scratch;
        if (keep) {
            auto& blocks = keep->blocks;
            if (whole) {
                blocks.push_back(std::move(frame));
                // A moved-from string is valid but unspecified, so clearing it makes it empty for
                // the next frame.
                frame.clear();
            } else if (blocks.size() == first_block || blocks.back().capacity() - blocks.back().size() < frame.size()) {
                blocks.emplace_back().reserve(kResponseBlockBytes);
            }
            block = &blocks.back();
            at = whole ? 0 : block->size();
            if (!whole) block->append(frame);
            arena = &keep->arena;
        } else {
            scratch.clear();
        }
        // The bytes go back to `frame` when the block is not to keep them.
        auto take_back = [&]() {
            if (!keep) return;
            if (!whole) {
                block->resize(at);
                return;
            }
            frame = std::move(*block);
            keep->blocks.pop_back();
        };
        auto out = grammar::parse_response(std::string_view(*block).substr(at), *arena);
        // Incomplete and invalid responses are not kept; on Invalid, invalid_all finds their bytes
        // back in `frame`.
        if (out.state != grammar::Outcome::State::Complete) take_back();
        if (out.state == grammar::Outcome::State::Incomplete) {
            pending = true;
            continue;
        }
        if (out.state == grammar::Outcome::State::Invalid) return invalid_all();
        pending = false;
        Response& r = out.response;
        if (r.kind != Response::Kind::Done) {
            if (!refused) refused = on(r);
            continue;
        }
        const bool ours = r.tag == expected;
        const Status status = r.status;
        const std::string text = r.text && !r.text->empty() ? std::string(*r.text) : "no explanation given";
        // The completion is not kept either. Its tag, status and text are copied out first,
        // because take_back cuts or moves the bytes `r` was parsed from.
        take_back();
        if (!ours) return invalid_all();
        switch (status) {
            case Status::Ok:
                // An error returned by `on` takes precedence over an OK completion.
                if (refused) return failure(std::move(*refused));
                return Unit{};
            case Status::No: return failure(Error::no(text));
            case Status::Bad: return failure(Error::bad(text));
            default: return invalid_all();
        }
    }
}

// Returns the untagged responses, plus the completion line when keep_completion is set.
ImapResult<std::string> Session::run(const CommandLine& command, bool keep_completion) {
    if (auto w = conn.run_command(command); !w) return failure(std::move(w).error());
    std::string buffer;
    if (auto r = conn.read_response_onto_mode(buffer, keep_completion, false); !r) return failure(std::move(r).error());
    return buffer;
}

// parse::collect_fetch builds the fetches as responses arrive; `storage` holds their bytes and
// arena and is moved into the result together with them.
ImapResult<ZeroCopy<std::vector<Fetch>>> Session::run_fetches(const CommandLine& command) {
    if (auto w = conn.run_command(command); !w) return failure(std::move(w).error());
    auto storage = std::make_unique<ZeroCopyStorage>();
    std::vector<Fetch> fetches;
    auto read = conn.read_responses_into(storage.get(), [&fetches](Response& r) { return parse::collect_fetch(r, fetches); });
    if (!read) return failure(std::move(read).error());
    return ZeroCopy<std::vector<Fetch>>(std::move(storage), std::move(fetches));
}

namespace {

// "VERB {mailbox}" with the mailbox through validate_str.
ImapResult<CommandLine> mailbox_command(std::string_view verb, std::string_view mailbox) {
    // A mailbox name with 8-bit bytes is sent as a literal, so the command may wait for a
    // continuation.
    auto arg = client::validate_str(mailbox);
    if (!arg) return failure(std::move(arg).error());
    CommandLine line(verb);
    line.add(" ").add(std::move(arg.value()));
    return line;
}

}  // namespace

// The untagged responses, with the completion removed, are parsed into the mailbox state.
ImapResult<Mailbox> Session::mailbox_state(std::string_view verb, std::string_view mailbox) {
    auto line = mailbox_command(verb, mailbox);
    if (!line) return failure(std::move(line).error());
    auto bytes = run(line.value());
    if (!bytes) return failure(std::move(bytes).error());
    return parse::parse_mailbox(bytes.value());
}

// Only an OK is needed; the untagged responses are discarded.
ImapResult<Unit> Session::mailbox_change(std::string_view verb, std::string_view mailbox) {
    auto line = mailbox_command(verb, mailbox);
    if (!line) return failure(std::move(line).error());
    if (auto r = run(line.value()); !r) return failure(std::move(r).error());
    return Unit{};
}

ImapResult<Mailbox> Session::select(std::string_view mailbox) { return mailbox_state("SELECT", mailbox); }

ImapResult<Mailbox> Session::examine(std::string_view mailbox) { return mailbox_state("EXAMINE", mailbox); }

ImapResult<Unit> Session::create(std::string_view mailbox) { return mailbox_change("CREATE", mailbox); }

ImapResult<Unit> Session::delete_mailbox(std::string_view mailbox) { return mailbox_change("DELETE", mailbox); }

ImapResult<Unit> Session::rename(std::string_view from, std::string_view to) {
    // Either name may become a literal, so RENAME can need two continuations.
    auto a = client::validate_str(from);
    if (!a) return failure(std::move(a).error());
    auto b = client::validate_str(to);
    if (!b) return failure(std::move(b).error());
    CommandLine line("RENAME ");
    line.add(std::move(a.value())).add(" ").add(std::move(b.value()));
    if (auto r = run(line); !r) return failure(std::move(r).error());
    return Unit{};
}

ImapResult<ZeroCopy<std::vector<Name>>> Session::list(std::optional<std::string_view> reference,
                                                      std::optional<std::string_view> pattern) {
    // An absent reference is sent as the empty quoted string. The pattern is added as written,
    // checked only by run_command for CR, LF and NUL; an absent pattern becomes "".
    auto ref = client::validate_str(reference.value_or(""));
    if (!ref) return failure(std::move(ref).error());
    CommandLine line("LIST ");
    line.add(std::move(ref.value())).add(" ").add(pattern ? *pattern : std::string_view("\"\""));
    auto bytes = run(line);
    if (!bytes) return failure(std::move(bytes).error());
    return parse::parse_names(std::move(bytes.value()));
}

namespace {

// "UID FETCH {uid_set} {query}", both checked.
ImapResult<CommandLine> uid_fetch_command(std::string_view uid_set, std::string_view query) {
    auto set = client::validate_sequence_set(uid_set);
    if (!set) return failure(std::move(set).error());
    auto q = client::validate_str_noquote(query);
    if (!q) return failure(std::move(q).error());
    return CommandLine("UID FETCH " + set.value() + " " + q.value());
}

}  // namespace

ImapResult<ZeroCopy<std::vector<Fetch>>> Session::uid_fetch(std::string_view uid_set, std::string_view query) {
    // An empty set sends nothing and yields an empty result.
    if (uid_set.empty()) return ZeroCopy<std::vector<Fetch>>();
    auto line = uid_fetch_command(uid_set, query);
    if (!line) return failure(std::move(line).error());
    return run_fetches(line.value());
}

ImapResult<Unit> Session::uid_fetch_each(std::string_view uid_set, std::string_view query,
                                        const std::function<void(const Fetch&)>& on) {
    if (uid_set.empty()) return Unit{};
    auto line = uid_fetch_command(uid_set, query);
    if (!line) return failure(std::move(line).error());
    if (auto w = conn.run_command(line.value()); !w) return failure(std::move(w).error());
    std::vector<Fetch> record;
    // `record` holds one response's fetches: they are collected, passed to `on`, then cleared.
    // Because the frame and scratch arena are reused for the next response, `on` must not keep the
    // Fetch values.
    return conn.read_responses_into(nullptr, [&](Response& r) -> std::optional<Error> {
        if (auto refused = parse::collect_fetch(r, record)) return refused;
        for (const auto& f : record) on(f);
        record.clear();
        return std::nullopt;
    });
}

// The server's FETCH responses for the changed messages are collected as in uid_fetch.
ImapResult<ZeroCopy<std::vector<Fetch>>> Session::uid_store(std::string_view uid_set, std::string_view change) {
    return run_fetches(CommandLine("UID STORE " + std::string(uid_set) + " " + std::string(change)));
}

ImapResult<std::set<uint32_t>> Session::uid_search(std::string_view criteria) {
    // The criteria go in as one text piece, so they must already be valid IMAP syntax; the
    // std::set result drops duplicate ids.
    auto bytes = run(CommandLine("UID SEARCH " + std::string(criteria)));
    if (!bytes) return failure(std::move(bytes).error());
    return parse::parse_ids(bytes.value());
}

ImapResult<std::vector<uint32_t>> Session::uid_expunge(std::string_view uid_set) {
    auto bytes = run(CommandLine("UID EXPUNGE " + std::string(uid_set)));
    if (!bytes) return failure(std::move(bytes).error());
    return parse::parse_expunge(std::move(bytes.value()));
}

ImapResult<ZeroCopy<Capabilities>> Session::capabilities() {
    auto bytes = run(CommandLine("CAPABILITY"));
    if (!bytes) return failure(std::move(bytes).error());
    return parse::parse_capabilities(std::move(bytes.value()));
}

ImapResult<Unit> Session::noop() {
    auto bytes = run(CommandLine("NOOP"));
    if (!bytes) return failure(std::move(bytes).error());
    return parse::parse_noop(std::move(bytes.value()));
}

ImapResult<Unit> Session::run_command_and_check_ok(std::string_view command) {
    if (auto r = run(CommandLine(command)); !r) return failure(std::move(r).error());
    return Unit{};
}

ImapResult<std::string> Session::run_command_and_read_response(std::string_view command) {
    return run(CommandLine(command));
}

ImapResult<std::string> Session::run_command_and_read_response_with_completion(std::string_view command) {
    return run(CommandLine(command), true);
}

// Only "ID NIL" and commands beginning with "GETACL " are accepted; anything else fails before
// sending, with the command as the error's bytes. The response is read in identity mode.
ImapResult<std::string> Session::run_command_and_read_identity_response(std::string_view command) {
    if (command.empty()) return failure(Error::invalid({}));
    if (command != "ID NIL" && !starts_with(command, "GETACL ")) return failure(Error::invalid(std::string(command)));
    if (auto w = conn.run_command(command); !w) return failure(std::move(w).error());
    std::string buffer;
    if (auto r = conn.read_response_onto_mode(buffer, false, true); !r) return failure(std::move(r).error());
    return buffer;
}

// Drives APPEND by hand rather than through a CommandLine literal. "{size}" is ordinary text
// written by run_command; then one line is read and must start with "+", and then the message is
// written followed by CRLF.
ImapResult<std::string> Session::append_internal(std::string_view mailbox, std::string_view message,
                                                 const std::vector<Flag>& flags,
                                                 std::optional<DateTime> internal_date, bool keep_completion) {
    std::string flags_text;
    for (const auto& f : flags) {
        // Recent flags are dropped and the others are joined with single spaces; an empty list
        // gives "()".
        if (f.kind == Flag::Kind::Recent) continue;
        if (!flags_text.empty()) flags_text += " ";
        flags_text += f.text();
    }
    const std::string date_text = internal_date ? " \"" + format_internal_date(*internal_date) + "\"" : "";
    // The mailbox may itself become a literal, whose continuation run_command awaits before the
    // flags are sent.
    auto line = mailbox_command("APPEND", mailbox);
    if (!line) return failure(std::move(line).error());
    line.value().add(" (" + flags_text + ")" + date_text + " {" + std::to_string(message.size()) + "}");
    if (auto w = conn.run_command(line.value()); !w) return failure(std::move(w).error());
    std::string first;
    if (auto r = conn.readline(first); !r) return failure(std::move(r).error());
    // Any first line not starting with "+", such as a tagged NO, fails with Error::append.
    if (first.empty() || first[0] != '+') return failure(Error::append());
    // The announced length is message.size(), so exactly these bytes precede the added CRLF that
    // ends the APPEND command.
    if (auto w = conn.write_line(message); !w) return failure(std::move(w).error());
    std::string buffer;
    if (auto r = conn.read_response_onto_mode(buffer, keep_completion, false); !r) return failure(std::move(r).error());
    return buffer;
}

}  // namespace vantrel::imap
