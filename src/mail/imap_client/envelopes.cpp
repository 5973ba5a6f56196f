/*
 * Fetches message envelopes into FetchedMail records and writes them as JSON for the bridge. Each
 * fetch logs in, or borrows a pooled session for the UID window, selects a folder, searches or
 * fetches with kFetchQuery, and maps each Fetch through map_fetched_message. Answers are written
 * by to_json_text, which dumps the result without its mails and splices in records written
 * directly by append_mail. That splice only works if append_mail writes exactly what
 * to_json(FetchedMail) would dump. commands() exposes the three fetches as async commands whose
 * blocking work runs inside call.work.
 */
#include "mail/imap_client/envelopes.hpp"

#include <algorithm>
#include <cstdio>

#include "bridge/router.hpp"
#include "formats/mime/mime.hpp"
#include "imap/uid_set.hpp"
#include "mail/imap_client/body.hpp"
#include "mail/imap_client/connect.hpp"
#include "mail/imap_client/diagnostics.hpp"
#include "mail/imap_client/reading_options.hpp"
#include "mail/imap_client/pool.hpp"
#include "util/text.hpp"

namespace vantrel::imap_client::envelopes {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// An empty optional becomes JSON null rather than an empty string.
ordered_json nullable(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(); }

// Dumping with the default handler throws on text that is not valid UTF-8; the fallback keeps the
// field valid JSON.
std::string compact_or(const json& value, const char* fallback) {
    try {
        return value.dump();
    } catch (const json::exception&) {
        return fallback;
    }
}

// The LOGOUT answer and any error are discarded.
void logout(imap::Session& session) { (void)session.run_command_and_check_ok("LOGOUT"); }

// The records of the responses, in response order, those below `from_uid` left out.
std::vector<FetchedMail> map_all(const std::vector<imap::Fetch>& fetches, std::string_view folder, uint32_t uidvalidity,
                                 uint32_t from_uid = 0) {
    std::vector<FetchedMail> out;
    out.reserve(fetches.size());
    for (const auto& f : fetches) {
        // A UID range "N:*" always matches the highest UID even when it is below N, so such
        // records are dropped here. With from_uid 0 nothing is filtered; records without a UID
        // pass this test and are then dropped by map_fetched_message.
        if (f.uid && *f.uid < from_uid) continue;
        if (auto mail = map_fetched_message(f, folder, uidvalidity)) out.push_back(std::move(*mail));
    }
    return out;
}

std::string uid_texts(const std::vector<uint32_t>& uids) { return move_delete::uid_set(uids); }

}  // namespace

// Fields are read in struct order; only limitPerFolder may be absent.
void from_json(const json& j, FetchEnvelopesOptions& out) {
    OptionsReader r(j, "FetchEnvelopesOptions", {"email", "password", "folders", "sinceYmd", "limitPerFolder"}, 5);
    out = FetchEnvelopesOptions{r.text("email"), r.text("password"), r.texts("folders"), r.text("sinceYmd"),
                                r.optional_u32("limitPerFolder")};
}

void from_json(const json& j, FetchEnvelopesUidFromOptions& out) {
    OptionsReader r(j, "FetchEnvelopesUidFromOptions", {"email", "password", "folder", "fromUid"}, 4);
    out = FetchEnvelopesUidFromOptions{r.text("email"), r.text("password"), r.text("folder"), r.u32("fromUid")};
}

void from_json(const json& j, FetchEnvelopesUidWindowOptions& out) {
    OptionsReader r(j, "FetchEnvelopesUidWindowOptions",
                    {"email", "password", "folder", "fromUid", "toUid", "uidvalidity"}, 6);
    out = FetchEnvelopesUidWindowOptions{r.text("email"), r.text("password"), r.text("folder"),
                                         r.u32("fromUid"),  r.u32("toUid"),      r.u32("uidvalidity")};
}

// Key order here must match append_mail, because to_json_text mixes both outputs; 17 is the count
// of keys when sender_date_after_receipt is present.
ordered_json to_json(const FetchedMail& m) {
    ordered_json j = ordered_json::object();
    j.get_ptr<ordered_json::object_t*>()->reserve(17);
    j["uid"] = m.uid;
    j["uidvalidity"] = m.uidvalidity;
    j["message_id"] = nullable(m.message_id);
    j["folder"] = m.folder;
    j["from_name"] = nullable(m.from_name);
    j["from_email"] = nullable(m.from_email);
    // to_json, cc_json and headers_json already hold JSON text and are emitted as JSON strings,
    // not as nested values.
    j["to_json"] = m.to_json;
    j["cc_json"] = m.cc_json;
    j["subject"] = nullable(m.subject);
    j["received_at"] = m.received_at;
    if (m.sender_date_after_receipt) j["sender_date_after_receipt"] = *m.sender_date_after_receipt;
    j["body_text"] = nullptr;
    j["body_html"] = nullptr;
    j["headers_json"] = m.headers_json;
    j["is_unread"] = m.is_unread;
    j["flagged"] = m.flagged;
    j["size_bytes"] = m.size_bytes;
    return j;
}

// "mails" is always written right after "ok" and before the optional keys; to_json_text relies on
// this order.
ordered_json to_json(const FetchResult& r) {
    ordered_json j;
    j["ok"] = r.ok;
    j["mails"] = ordered_json::array();
    for (const auto& m : r.mails) j["mails"].push_back(to_json(m));
    if (r.error) j["error"] = *r.error;
    if (!r.failed_folders.empty()) j["failed_folders"] = r.failed_folders;
    if (!r.folder_failures.empty()) {
        j["folder_failures"] = ordered_json::array();
        for (const auto& f : r.folder_failures)
            j["folder_failures"].push_back(ordered_json{{"folder", f.folder}, {"phase", f.phase}, {"kind", f.kind}});
    }
    return j;
}

namespace {

// The replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing.
std::string dump_compact(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

// A JSON string as dump_compact writes it; text that is not UTF-8 goes through the library,
// which replaces what it cannot read.
void append_string(std::string& out, std::string_view s) {
    // Valid text is escaped directly; other text goes through the library so the output matches
    // what dump_compact would write.
    if (!text::valid_utf8(s)) {
        out += dump_compact(ordered_json(std::string(s)));
        return;
    }
    text::append_json_string(s, out);
}

// The text of to_json(m), written without building it.
void append_mail(std::string& out, const FetchedMail& m) {
    // Each field with the comma and key before it.
    auto text = [&out](const char* key, std::string_view value) {
        out += key;
        append_string(out, value);
    };
    auto nullable = [&](const char* key, const std::optional<std::string>& value) {
        if (value) text(key, *value);
        else out += std::string(key) + "null";
    };
    auto flag = [&out](const char* key, bool value) { out += std::string(key) + (value ? "true" : "false"); };
    // Every key literal after the first carries its leading comma, and the keys follow
    // to_json(FetchedMail) in the same order.
    out += R"({"uid":)" + std::to_string(m.uid) + R"(,"uidvalidity":)" + std::to_string(m.uidvalidity);
    nullable(R"(,"message_id":)", m.message_id);
    text(R"(,"folder":)", m.folder);
    nullable(R"(,"from_name":)", m.from_name);
    nullable(R"(,"from_email":)", m.from_email);
    text(R"(,"to_json":)", m.to_json);
    text(R"(,"cc_json":)", m.cc_json);
    nullable(R"(,"subject":)", m.subject);
    text(R"(,"received_at":)", m.received_at);
    if (m.sender_date_after_receipt) text(R"(,"sender_date_after_receipt":)", *m.sender_date_after_receipt);
    out += R"(,"body_text":null,"body_html":null)";
    text(R"(,"headers_json":)", m.headers_json);
    flag(R"(,"is_unread":)", m.is_unread);
    flag(R"(,"flagged":)", m.flagged);
    out += R"(,"size_bytes":)" + std::to_string(m.size_bytes) + "}";
}

}  // namespace

// The outline carries every key but with "mails":[]. The text up to and including its '[' is
// copied, then the records, then the rest from ']'. Example: {"ok":true,"mails":[],"error":"x"}
// becomes {"ok":true,"mails":[{...},{...}],"error":"x"}.
std::string to_json_text(const FetchResult& r) {
    FetchResult rest;
    rest.ok = r.ok;
    rest.error = r.error;
    rest.failed_folders = r.failed_folders;
    rest.folder_failures = r.folder_failures;
    const std::string outline = dump_compact(to_json(rest));
    // "mails" follows "ok" (true or false): its empty array is the first "[]" of the outline.
    const size_t empty = outline.find("[]");
    std::string out;
    // 700 bytes per record is only a capacity estimate; longer records simply grow the string.
    out.reserve(outline.size() + r.mails.size() * 700);
    out.append(outline, 0, empty + 1);
    for (size_t i = 0; i < r.mails.size(); ++i) {
        if (i) out += ',';
        append_mail(out, r.mails[i]);
    }
    out.append(outline, empty + 1);
    return out;
}

// Uses the plain display text; only the search phase adds the parse-shape suffix.
FolderFetchError FolderFetchError::command(std::string phase, imap::error::Error error) {
    return FolderFetchError{error.display(), std::move(phase), std::string(diagnostics::failure_kind(error))};
}

// Without a UID there is no record. is_unread starts true and is cleared by \Seen, and a missing
// size is 0.
std::optional<FetchedMail> map_fetched_message(const imap::Fetch& fetch, std::string_view folder, uint32_t uidvalidity) {
    if (!fetch.uid) return std::nullopt;
    FetchedMail m;
    m.uid = *fetch.uid;
    m.uidvalidity = uidvalidity;
    m.folder = std::string(folder);
    for (const auto& flag : fetch.flags) {
        if (flag.kind == imap::Flag::Kind::Seen) m.is_unread = false;
        if (flag.kind == imap::Flag::Kind::Flagged) m.flagged = true;
    }
    m.size_bytes = fetch.size.value_or(0);

    std::vector<std::string> to, cc;
    std::string date;
    json headers = json::object();
    const std::string_view header = fetch.header().value_or(std::string_view());
    // Plainly written headers are read straight from the bytes; the others go through the parser.
    std::optional<mime::EnvelopeHeaders> read = mime::read_envelope_headers(header, body::kEnvelopeNames);
    if (!read)
        if (auto parsed = mime::Message::parse(header)) read = parsed->envelope_headers(body::kEnvelopeNames);
    if (read) {
        body::ExtractedFields f = body::extract_fields(*read);
        to = std::move(f.to);
        cc = std::move(f.cc);
        date = std::move(f.date);
        m.subject = std::move(f.subject);
        m.from_name = std::move(f.from_name);
        m.from_email = std::move(f.from_email);
        m.message_id = std::move(f.message_id);
        headers = std::move(f.headers);
    }
    // The internal date wins when the Date header is missing or unparsable, or when it is later
    // than the internal date. Example: Date 10:05, INTERNALDATE 10:00 gives received_at 10:00 with
    // the header text kept in sender_date_after_receipt. With no internal date, the header text is
    // used as written, or the epoch when it is empty.
    const std::optional<int64_t> sent = date.empty() ? std::nullopt : body::parse_utc_rfc3339(date);
    const auto internal = fetch.internal_date();
    if (internal && (!sent || *sent > internal->unix_seconds)) {
        m.received_at = body::utc_rfc3339(internal->unix_seconds);
        if (sent) m.sender_date_after_receipt = date;
    } else {
        m.received_at = date.empty() ? "1970-01-01T00:00:00Z" : date;
    }
    m.to_json = compact_or(json(to), "[]");
    m.cc_json = compact_or(json(cc), "[]");
    m.headers_json = compact_or(headers, "{}");
    return m;
}

Expected<std::vector<FetchedMail>, FolderFetchError> fetch_folder_diagnosed(imap::Session& session,
                                                                            std::string_view folder,
                                                                            std::string_view since_ymd,
                                                                            uint32_t limit) {
    auto selected = session.select(folder);
    if (!selected) return fail(FolderFetchError::command("select", std::move(selected).error()));
    // A server that sends no UIDVALIDITY yields 0.
    const uint32_t uidvalidity = selected.value().uid_validity.value_or(0);
    auto date = body::ymd_to_imap_date(since_ymd);
    // A bad since date fails with phase and kind "input" before any search is sent.
    if (!date) return fail(FolderFetchError{date.error(), "input", "input"});
    // The SEARCH text goes through format_imap_error, whose suffix describes UID SEARCH responses.
    auto found = session.uid_search("UNDELETED SINCE " + date.value());
    if (!found) {
        const auto& e = found.error();
        return fail(FolderFetchError{diagnostics::format_imap_error(e), "search",
                                     std::string(diagnostics::failure_kind(e))});
    }
    if (found.value().empty()) return std::vector<FetchedMail>{};
    std::vector<uint32_t> uids(found.value().begin(), found.value().end());  // ascending
    // UIDs are ascending, so this keeps the newest `limit`. Example: 6000 found with limit 5000
    // drops the 1000 lowest.
    if (uids.size() > limit) uids.erase(uids.begin(), uids.end() - limit);
    // Each record is mapped as it arrives, so the response is never held whole.
    std::vector<FetchedMail> mails;
    mails.reserve(uids.size());
    auto fetched = session.uid_fetch_each(uid_texts(uids), kFetchQuery, [&](const imap::Fetch& f) {
        if (auto mail = map_fetched_message(f, folder, uidvalidity)) mails.push_back(std::move(*mail));
    });
    if (!fetched) return fail(FolderFetchError::command("fetch", std::move(fetched).error()));
    return mails;
}

// Only a failed login makes ok false. A folder that fails is logged to stderr, listed in
// failed_folders and folder_failures, and the loop goes on to the next folder. The first
// successful folder's records are moved in whole instead of appended one by one.
FetchResult imap_fetch_envelopes_blocking(FetchEnvelopesOptions opts) {
    FetchResult result;
    auto session = session::login(opts.email, opts.password);
    if (!session) {
        result.error = session.error();
        return result;
    }
    const uint32_t limit = opts.limitPerFolder.value_or(kDefaultLimitPerFolder);
    for (const auto& folder : opts.folders) {
        auto mails = fetch_folder_diagnosed(session.value(), folder, opts.sinceYmd, limit);
        if (mails && result.mails.empty()) {
            result.mails = std::move(mails.value());
            continue;
        }
        if (mails) {
            result.mails.reserve(result.mails.size() + mails.value().size());
            for (auto& m : mails.value()) result.mails.push_back(std::move(m));
            continue;
        }
        const FolderFetchError& e = mails.error();
        std::fprintf(stderr, "[imap_fetch_envelopes] folder %s: %s\n", folder.c_str(), e.detail.c_str());
        std::fflush(stderr);
        result.failed_folders.push_back(folder);
        result.folder_failures.push_back(FolderFailure{folder, e.phase, e.kind});
    }
    logout(session.value());
    result.ok = true;
    return result;
}

FetchResult imap_fetch_envelopes_uid_from_blocking(FetchEnvelopesUidFromOptions opts) {
    FetchResult result;
    auto session = session::login(opts.email, opts.password);
    if (!session) {
        result.error = session.error();
        return result;
    }
    imap::Session& s = session.value();
    auto selected = s.select(opts.folder);
    if (!selected) {
        result.error = text::fill("SELECT {}: {}", {opts.folder, selected.error().display()});
        logout(s);
        return result;
    }
    const uint32_t uidvalidity = selected.value().uid_validity.value_or(0);
    // LOGOUT is sent before the fetch result is checked, so the session is closed on both
    // outcomes.
    auto fetched = s.uid_fetch(std::to_string(opts.fromUid) + ":*", kFetchQuery);
    logout(s);
    if (!fetched) {
        result.error = text::fill("FETCH {}: {}", {opts.folder, fetched.error().display()});
        return result;
    }
    result.mails = map_all(fetched.value().value(), opts.folder, uidvalidity, opts.fromUid);
    result.ok = true;
    return result;
}

// The records are stamped with the uidvalidity given by the caller, not with one read from the
// server here.
Result<std::vector<FetchedMail>> fetch_envelopes_uid_window_in(imap::Session& session, std::string_view folder,
                                                              uint32_t from_uid, uint32_t to_uid, uint32_t uidvalidity) {
    auto found = session.uid_search(text::fill("UNDELETED UID {}:{}", {std::to_string(from_uid), std::to_string(to_uid)}));
    if (!found) return err(text::fill("SEARCH {}: {}", {folder, diagnostics::format_imap_error(found.error())}));
    if (found.value().empty()) return std::vector<FetchedMail>{};
    const std::vector<uint32_t> uids(found.value().begin(), found.value().end());
    auto fetched = session.uid_fetch(uid_texts(uids), kFetchQuery);
    if (!fetched) return err(text::fill("FETCH {}: {}", {folder, fetched.error().display()}));
    return map_all(fetched.value().value(), folder, uidvalidity);
}

FetchResult imap_fetch_envelopes_uid_window_blocking(FetchEnvelopesUidWindowOptions opts) {
    FetchResult result;
    // An empty or reversed window succeeds with no mails and never logs in.
    if (opts.toUid == 0 || opts.toUid < opts.fromUid) {
        result.ok = true;
        return result;
    }
    // UIDs start at 1, so a fromUid of 0 is raised to 1.
    const uint32_t from = std::max<uint32_t>(opts.fromUid, 1);
    // A uidvalidity of 0 passes no expected value to the pool.
    const std::optional<uint32_t> expected = opts.uidvalidity ? std::optional<uint32_t>(opts.uidvalidity) : std::nullopt;
    auto mails = imap_pool::with_folder_session_background_expect_diagnosed<std::vector<FetchedMail>>(
        opts.email, opts.password, opts.folder, expected, [&](imap::Session& s) {
            return fetch_envelopes_uid_window_in(s, opts.folder, from, opts.toUid, opts.uidvalidity);
        });
    if (!mails) {
        auto failure = std::move(mails).error();
        result.error = std::move(failure.text);
        // The error text is always set. A failure that carries a kind is also recorded as a
        // "select" failure of the folder, and ok stays false.
        if (failure.kind) result.folder_failures.push_back(FolderFailure{opts.folder, "select", *failure.kind});
        return result;
    }
    result.mails = std::move(mails).value();
    result.ok = true;
    return result;
}

// Each command reads its "opts" argument, runs the blocking fetch inside call.work, and answers
// with the text of to_json_text passed to bridge::json_text.
std::vector<commands::Command> commands() {
    using commands::Command;
    using commands::CommandCall;
    using commands::Json;
    auto answer = [](const FetchResult& r) {
        return bridge::json_text(to_json_text(r));
    };
    return {
        Command{"imap_fetch_envelopes", "imap_client::envelopes", commands::Mode::Async, nullptr, {"opts"},
                "FetchResult",
                [answer](CommandCall& call) -> Result<Json> {
                    auto options = call.arg<FetchEnvelopesOptions>("opts");
                    return call.work([&]() -> Json { return answer(imap_fetch_envelopes_blocking(std::move(options))); });
                }},
        Command{"imap_fetch_envelopes_uid_from", "imap_client::envelopes", commands::Mode::Async, nullptr, {"opts"},
                "FetchResult",
                [answer](CommandCall& call) -> Result<Json> {
                    auto options = call.arg<FetchEnvelopesUidFromOptions>("opts");
                    return call.work(
                        [&]() -> Json { return answer(imap_fetch_envelopes_uid_from_blocking(std::move(options))); });
                }},
        Command{"imap_fetch_envelopes_uid_window", "imap_client::envelopes", commands::Mode::Async, nullptr, {"opts"},
                "FetchResult",
                [answer](CommandCall& call) -> Result<Json> {
                    auto options = call.arg<FetchEnvelopesUidWindowOptions>("opts");
                    return call.work(
                        [&]() -> Json { return answer(imap_fetch_envelopes_uid_window_blocking(std::move(options))); });
                }},
    };
}

}  // namespace vantrel::imap_client::envelopes
