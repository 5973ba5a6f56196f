/*
 * Reads a message while skipping large non-text parts. It first fetches BODYSTRUCTURE and builds a
 * PlanNode tree marking which leaves to download. It then fetches the message header, each part's
 * MIME header and only the planned contents, and rebuilds a raw message with the boundaries. That
 * message is parsed by body::body_result_from_raw, and each skipped leaf becomes a pending
 * attachment described from its MIME header with an estimated size. When no plan can be made,
 * nothing would be skipped, the plan is too large or reassembly fails, the whole message is
 * fetched as in body.
 */
#include "mail/imap_client/body_light.hpp"

#include <cstdio>
#include <variant>

#include "bridge/router.hpp"
#include "mail/imap_client/pool.hpp"
#include "util/text.hpp"

namespace vantrel::imap_client::body_light {

namespace {

using imap::BodyStructure;
using imap::MessageSection;
using imap::SectionPath;

bool equals_ci(std::string_view a, std::string_view b) { return text::to_lower_ascii(a) == text::to_lower_ascii(b); }

// IMAP part numbers start at 1, so the first child of part 2 has path [2, 1].
std::vector<uint32_t> child_path(const std::vector<uint32_t>& path, uint32_t n) {
    std::vector<uint32_t> out = path;
    out.push_back(n);
    return out;
}

// What the slot's work brings back: the whole message, or the re-assembled one.
using Fetched = std::variant<body::FetchedMessage, LightFetch>;

// Returns the first record for the UID that passes `has`, since unrelated FETCH records may share
// the response.
const imap::Fetch* record_with(const std::vector<imap::Fetch>& records, uint32_t uid, bool (*has)(const imap::Fetch&)) {
    for (const auto& f : records)
        if (f.uid == uid && has(f)) return &f;
    return nullptr;
}

Result<Fetched> whole(imap::Session& session, uint32_t uid, bool& too_large) {
    auto full = body::fetch_full(session, uid, too_large);
    if (!full) return err(full.error());
    return Fetched(std::move(full).value());
}

// The first round trip asks only for the structure; contents are requested afterwards, according
// to the plan.
Result<Fetched> fetch_light(imap::Session& session, uint32_t uid, bool& too_large) {
    const std::string set = std::to_string(uid);
    auto structure = session.uid_fetch(set, "(UID BODYSTRUCTURE)");
    if (!structure) return err("FETCH: " + structure.error().display());
    const imap::Fetch* record =
        record_with(structure.value().value(), uid, [](const imap::Fetch& f) { return f.bodystructure() != nullptr; });
    if (!record) return err(body::kNotFound);
    const auto plan = plan_from_structure(*record->bodystructure(), {});
    // A plan that would skip nothing gains nothing over BODY.PEEK[], so it also falls back to the
    // whole fetch.
    if (!plan || !plan->has_skipped() || plan->node_count() > kMaxPlanNodes) return whole(session, uid, too_large);

    // For a text part 1 and a skipped large part 2 this builds "(UID BODY.PEEK[HEADER]
    // BODY.PEEK[1.MIME] BODY.PEEK[1] BODY.PEEK[2.MIME])".
    std::string items = "(UID BODY.PEEK[HEADER]";
    for (const auto& item : fetch_query(*plan)) items += " " + item;
    items += ")";
    auto sections = session.uid_fetch(set, items);
    if (!sections) return err("FETCH: " + sections.error().display());
    const imap::Fetch* with_header =
        record_with(sections.value().value(), uid, [](const imap::Fetch& f) { return f.header().has_value(); });
    if (!with_header) return err(body::kNotFound);
    auto assembled = assemble(*plan, FetchSections(*with_header));
    // A section missing from the reply is logged and the whole message is fetched on the same
    // session, a third round trip.
    if (!assembled) {
        std::fprintf(stderr, "[imap_fetch_body_light] recomposition impossible (%s), repli sur BODY.PEEK[]\n",
                     assembled.error().c_str());
        std::fflush(stderr);
        return whole(session, uid, too_large);
    }
    return Fetched(std::move(assembled).value());
}

// Counts every node, multipart ones included; `skipped` turns true once any leaf is not fetched.
void count_nodes(const PlanNode& n, size_t& count, bool& skipped) {
    ++count;
    if (n.kind == PlanNode::Kind::Leaf && !n.fetch) skipped = true;
    for (const auto& c : n.children) count_nodes(c, count, skipped);
}

// The root has no MIME section because its header comes from HEADER, and a single-part root takes
// its content from TEXT.
void query_of(const PlanNode& node, std::vector<std::string>& out) {
    const std::string label = section_label(node.path);
    if (!node.path.empty()) out.push_back("BODY.PEEK[" + label + ".MIME]");
    if (node.kind == PlanNode::Kind::Leaf) {
        if (node.fetch) out.push_back(node.path.empty() ? "BODY.PEEK[TEXT]" : "BODY.PEEK[" + label + "]");
        return;
    }
    for (const auto& c : node.children) query_of(c, out);
}

}  // namespace

// Each call walks the whole tree again.
size_t PlanNode::node_count() const {
    size_t count = 0;
    bool skipped = false;
    count_nodes(*this, count, skipped);
    return count;
}

bool PlanNode::has_skipped() const {
    size_t count = 0;
    bool skipped = false;
    count_nodes(*this, count, skipped);
    return skipped;
}

std::optional<std::string_view> FetchSections::header() const { return record_.header(); }

std::optional<std::string_view> FetchSections::mime(const std::vector<uint32_t>& path) const {
    return record_.section(SectionPath::part(path, MessageSection::Mime));
}

// An empty path means the message itself, whose content is the TEXT section.
std::optional<std::string_view> FetchSections::content(const std::vector<uint32_t>& path) const {
    if (path.empty()) return record_.section(SectionPath::full(MessageSection::Text));
    return record_.section(SectionPath::part(path));
}

// A multipart without a boundary parameter (matched case-insensitively) cannot be rebuilt, so it
// makes the whole plan fail, as does any failing child.
std::optional<PlanNode> plan_from_structure(const BodyStructure& s, const std::vector<uint32_t>& path) {
    PlanNode node;
    node.path = path;
    if (s.kind == BodyStructure::Kind::Multipart) {
        if (!s.params) return std::nullopt;
        const imap::BodyParam* boundary = nullptr;
        for (const auto& p : *s.params)
            if (equals_ci(p.name, "boundary")) {
                boundary = &p;
                break;
            }
        if (!boundary) return std::nullopt;
        node.kind = PlanNode::Kind::Multipart;
        node.boundary = std::string(boundary->value);
        for (size_t i = 0; i < s.parts.size(); ++i) {
            auto child = plan_from_structure(s.parts[i], child_path(path, static_cast<uint32_t>(i + 1)));
            if (!child) return std::nullopt;
            node.children.push_back(std::move(*child));
        }
        return node;
    }
    node.kind = PlanNode::Kind::Leaf;
    node.size = s.octets;
    node.base64 = equals_ci(s.encoding, "base64");
    const bool attachment = s.disposition && equals_ci(s.disposition->type, "attachment");
    // A leaf is downloaded when it is text not marked as an attachment, or when its encoded size
    // is at most kSmallPartOctets; `size` is that encoded size.
    node.fetch = (s.kind == BodyStructure::Kind::Text && !attachment) || s.octets <= kSmallPartOctets;
    return node;
}

std::vector<std::string> fetch_query(const PlanNode& plan) {
    std::vector<std::string> out;
    query_of(plan, out);
    return out;
}

// [1, 2] gives "1.2" and an empty path gives "".
std::string section_label(const std::vector<uint32_t>& path) {
    std::string out;
    for (size_t i = 0; i < path.size(); ++i) {
        if (i) out += '.';
        out += std::to_string(path[i]);
    }
    return out;
}

// Ensures a header block ends in a blank line, in its own line-ending style: "Content-Type:
// image/png\r\n" gains "\r\n", and an empty block becomes "\r\n\r\n".
std::string with_blank_line(std::string_view bytes) {
    if (bytes.empty()) return "\r\n\r\n";
    std::string out(bytes);
    if (text::ends_with(bytes, "\r\n\r\n") || text::ends_with(bytes, "\n\n")) return out;
    if (text::ends_with(bytes, "\r\n")) return out + "\r\n";
    if (text::ends_with(bytes, "\n")) return out + "\n";
    return out + "\r\n\r\n";
}

// Fetched children are written as "--boundary", their MIME header, their content and a CRLF,
// followed by the closing delimiter. Skipped leaves are absent from the text and go to `pending`
// instead.
Result<Unit> write_body(const PlanNode& node, const Sections& sections, std::string& out,
                        std::vector<PendingPart>& pending) {
    if (node.kind == PlanNode::Kind::Leaf) {
        auto content = sections.content(node.path);
        if (!content) return err(text::fill("section {} absente", {section_label(node.path)}));
        out.append(*content);
        return Unit{};
    }
    for (const auto& child : node.children) {
        auto mime = sections.mime(child.path);
        if (!mime) return err(text::fill("section {}.MIME absente", {section_label(child.path)}));
        if (child.kind == PlanNode::Kind::Leaf && !child.fetch) {
            pending.push_back(PendingPart{with_blank_line(*mime), child.size, child.base64});
            continue;
        }
        out += "--" + node.boundary + "\r\n";
        out += with_blank_line(*mime);
        if (auto r = write_body(child, sections, out, pending); !r) return r;
        out += "\r\n";
    }
    out += "--" + node.boundary + "--\r\n";
    return Unit{};
}

Result<LightFetch> assemble(const PlanNode& plan, const Sections& sections) {
    auto header = sections.header();
    if (!header) return err("section HEADER absente");
    LightFetch light;
    // A single-part message whose only leaf is skipped has no rebuilt text at all; its pending
    // header is the message header.
    if (plan.kind == PlanNode::Kind::Leaf && !plan.fetch) {
        light.pending.push_back(PendingPart{with_blank_line(*header), plan.size, plan.base64});
        return light;
    }
    std::string raw = with_blank_line(*header);
    if (auto r = write_body(plan, sections, raw, light.pending); !r) return err(r.error());
    light.raw = std::move(raw);
    return light;
}

// A header that fails to parse is skipped silently. Pending items come after the parsed
// attachments, so generated names continue their numbering.
void append_pending(body::BodyResult& result, const std::vector<PendingPart>& pending) {
    for (const auto& part : pending) {
        auto parsed = mime::Message::parse(part.header);
        if (!parsed) continue;
        // Base64 carries 57 bytes per 78-octet line (76 characters plus CRLF), so 780000 encoded
        // octets are estimated at 570000 bytes.
        const uint64_t estimate = part.base64 ? uint64_t{part.size} * 57 / 78 : part.size;
        // Passing at least 1 keeps describe_part from dropping an unnamed part as empty, while
        // size_bytes keeps the real estimate, which may be 0.
        auto d = body::describe_part(parsed->root(), estimate ? estimate : 1, result.attachments);
        if (!d) continue;
        const bool image = text::starts_with(text::to_lower_ascii(d->content_type), "image/");
        body::AttachmentItem item;
        item.is_inline = d->inline_hint ||
                         (image && d->content_id && body::html_references_cid(result.body_html, *d->content_id));
        item.filename = std::move(d->filename);
        item.content_type = std::move(d->content_type);
        item.content_id = std::move(d->content_id);
        item.size_bytes = static_cast<uint32_t>(estimate);
        item.pending = true;
        result.attachments.push_back(std::move(item));
    }
}

// Three outcomes: a whole message is parsed as in body, a rebuilt message is parsed and then gets
// its pending parts, and a message with no rebuilt text is a success made only of pending parts.
body::BodyResult imap_fetch_body_light_blocking(const body::FetchBodyOptions& opts) {
    bool too_large = false;
    auto fetched = imap_pool::with_folder_session_interactive_expect<Fetched>(
        opts.email, opts.password, opts.folder, opts.expectedUidvalidity,
        [&](imap::Session& s) { return fetch_light(s, opts.uid, too_large); });
    if (!fetched) return body::BodyResult::failure(too_large ? body::kTooLarge : fetched.error());
    if (auto* full = std::get_if<body::FetchedMessage>(&fetched.value())) return body::body_result_from_raw(full->raw);
    const LightFetch& light = std::get<LightFetch>(fetched.value());
    body::BodyResult result;
    if (light.raw) {
        result = body::body_result_from_raw(*light.raw);
    } else {
        result.ok = true;
    }
    if (result.ok) append_pending(result, light.pending);
    return result;
}

// The command returns the same BodyResult JSON as imap_fetch_body, with pending set on skipped
// parts.
std::vector<commands::Command> commands() {
    using commands::Command;
    using commands::CommandCall;
    using commands::Json;
    return {
        Command{"imap_fetch_body_light", "imap_client::body_light", commands::Mode::Async, nullptr, {"opts"},
                "BodyResult",
                [](CommandCall& call) -> Result<Json> {
                    auto options = call.arg<body::FetchBodyOptions>("opts");
                    return call.work([&]() -> Json {
                        return bridge::json_text(body::to_json(imap_fetch_body_light_blocking(options))
                                                     .dump(-1, ' ', false, Json::error_handler_t::replace));
                    });
                }},
    };
}

}  // namespace vantrel::imap_client::body_light
