// The records the decoders make of a command's response: flags, listed names, the state of a
// selected mailbox, fetched messages, capabilities. Lists of names, fetches and capabilities
// refer into the response bytes, which their ZeroCopy owner keeps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap/response.hpp"

namespace vantrel::imap {

// A message flag. System flags are recognised byte for byte ("\seen" is a Custom flag).
struct Flag {
    enum class Kind { Seen, Answered, Flagged, Deleted, Draft, Recent, MayCreate, Custom };
    Kind kind = Kind::Custom;
    std::string custom;  // Custom only

    static std::optional<Flag> system(std::string_view text);
    // system(text), or Custom(text).
    static Flag from(std::string_view text);
    static Flag make_custom(std::string text) { return Flag{Kind::Custom, std::move(text)}; }

    // "\Seen", "\*", or the custom text.
    std::string text() const;
    // "Seen", …, "MayCreate", or Custom("text") with the text escaped.
    std::string debug() const;
    bool operator==(const Flag& o) const { return kind == o.kind && custom == o.custom; }
};

// An attribute of a listed name; the four named ones are recognised without regard to case.
struct NameAttribute {
    enum class Kind { NoInferiors, NoSelect, Marked, Unmarked, Custom };
    Kind kind = Kind::Custom;
    std::string custom;  // Custom only, as the server spelled it

    static NameAttribute system(std::string_view text);
    bool operator==(const NameAttribute& o) const { return kind == o.kind && custom == o.custom; }
};

struct Name {
    std::vector<NameAttribute> attributes;
    std::optional<std::string_view> delimiter;
    std::string_view name;  // the wire name, as the server sent it
};

struct Mailbox {
    std::vector<Flag> flags;
    uint32_t exists = 0;
    uint32_t recent = 0;
    std::optional<uint32_t> unseen;
    std::vector<Flag> permanent_flags;
    std::optional<uint32_t> uid_next;
    std::optional<uint32_t> uid_validity;
};

// An instant and the offset it was written with.
struct DateTime {
    int64_t unix_seconds = 0;
    int32_t offset_seconds = 0;
    bool operator==(const DateTime&) const = default;
};

// "17-Jul-1996 02:44:25 -0700" (the day may be space-padded); nothing when it does not parse.
std::optional<DateTime> parse_internal_date(std::string_view text);
// The APPEND form: "05-Mar-2024 14:07:09 +0100", in the date's own offset.
std::string format_internal_date(const DateTime& date);

struct Fetch {
    uint32_t message = 0;
    std::optional<uint32_t> uid;
    std::optional<uint32_t> size;
    std::vector<Flag> flags;
    std::vector<Attribute> attributes;

    // The first RFC822 or BODY[] item that carries data.
    std::optional<std::string_view> body() const;
    // The first RFC822.HEADER or BODY[HEADER] item that carries data.
    std::optional<std::string_view> header() const;
    // The data of the first BODY[section] item of that section that carries data.
    std::optional<std::string_view> section(const SectionPath& path) const;
    const Envelope* envelope() const;
    const BodyStructure* bodystructure() const;
    // The first INTERNALDATE, when it parses.
    std::optional<DateTime> internal_date() const;
    // Whether the response has a FLAGS item at all (even an empty one).
    bool has_flags() const;
};

class Capabilities {
public:
    void add(Capability c);
    bool has(const Capability& c) const;
    // "IMAP4rev1" in any case; "AUTH=mech" (prefix in any case, mechanism exact); else the exact atom.
    bool has_str(std::string_view name) const;
    const std::vector<Capability>& iter() const { return items_; }

private:
    std::vector<Capability> items_;
};

// The response bytes, with what the decoder made of them.
struct ZeroCopyStorage {
    std::string bytes;
    Arena arena;
    // Responses parsed as they were read, whole responses one after the other; a block never
    // grows past the size it was given, so views into it stay valid.
    std::deque<std::string> blocks;
};

template <class T>
class ZeroCopy {
public:
    ZeroCopy() : storage_(std::make_unique<ZeroCopyStorage>()) {}
    ZeroCopy(std::unique_ptr<ZeroCopyStorage> storage, T value)
        : storage_(std::move(storage)), value_(std::move(value)) {}
    const T& operator*() const { return value_; }
    const T* operator->() const { return &value_; }
    const T& value() const { return value_; }

private:
    std::unique_ptr<ZeroCopyStorage> storage_;
    T value_;
};

}  // namespace vantrel::imap
