// Reading a message without downloading its large parts: its BODYSTRUCTURE gives a plan, one
// UID FETCH brings the header, every part's MIME header and the small and textual parts, a
// MIME message is re-assembled from them without the large parts, and each part left on the
// server is listed as a pending attachment with an estimated size. When planning brings
// nothing or re-assembly fails, the whole message is fetched instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap/client.hpp"
#include "mail/imap_client/body.hpp"
#include "util/result.hpp"

namespace vantrel::imap_client::body_light {

// A non-text part (or a text part marked as attachment) is fetched up to this many octets.
inline constexpr uint32_t kSmallPartOctets = 65'536;
// A plan with more nodes than this is not used.
inline constexpr size_t kMaxPlanNodes = 200;

struct PlanNode {
    enum class Kind { Leaf, Multipart };
    Kind kind = Kind::Leaf;
    std::vector<uint32_t> path;
    // Leaf
    uint32_t size = 0;
    bool base64 = false;
    bool fetch = true;
    // Multipart
    std::string boundary;
    std::vector<PlanNode> children;

    size_t node_count() const;
    bool has_skipped() const;
};

struct PendingPart {
    std::string header;  // ends with an empty line
    uint32_t size = 0;
    bool base64 = false;
};

struct LightFetch {
    std::optional<std::string> raw;
    std::vector<PendingPart> pending;
};

// The fetched section bytes.
class Sections {
public:
    virtual ~Sections() = default;
    virtual std::optional<std::string_view> header() const = 0;
    virtual std::optional<std::string_view> mime(const std::vector<uint32_t>& path) const = 0;
    virtual std::optional<std::string_view> content(const std::vector<uint32_t>& path) const = 0;
};

class FetchSections : public Sections {
public:
    explicit FetchSections(const imap::Fetch& record) : record_(record) {}
    std::optional<std::string_view> header() const override;
    std::optional<std::string_view> mime(const std::vector<uint32_t>& path) const override;
    std::optional<std::string_view> content(const std::vector<uint32_t>& path) const override;

private:
    const imap::Fetch& record_;
};

std::optional<PlanNode> plan_from_structure(const imap::BodyStructure& structure, const std::vector<uint32_t>& path);
std::vector<std::string> fetch_query(const PlanNode& plan);
std::string section_label(const std::vector<uint32_t>& path);
std::string with_blank_line(std::string_view bytes);
Result<Unit> write_body(const PlanNode& node, const Sections& sections, std::string& out,
                        std::vector<PendingPart>& pending);
Result<LightFetch> assemble(const PlanNode& plan, const Sections& sections);

// Appends one pending attachment per part, in order (parts that cannot be described are left
// out).
void append_pending(body::BodyResult& result, const std::vector<PendingPart>& pending);

body::BodyResult imap_fetch_body_light_blocking(const body::FetchBodyOptions& opts);

// The command imap_fetch_body_light.
std::vector<commands::Command> commands();

}  // namespace vantrel::imap_client::body_light
