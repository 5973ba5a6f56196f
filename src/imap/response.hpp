// What the IMAP response grammar makes of one server response. Texts and byte strings are views
// into the bytes that were parsed (or into the parse arena, for quoted strings that carried
// escapes); they live as long as those bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::imap {

// Unescaped copies of quoted strings that held backslash escapes; stable addresses.
using Arena = std::deque<std::string>;

enum class Status { Ok, No, Bad, PreAuth, Bye };

struct Capability {
    enum class Kind { Imap4rev1, Auth, Atom };
    Kind kind = Kind::Atom;
    std::string_view text;  // the mechanism for Auth, the atom as sent for Atom

    // IMAP4rev1 is one capability however it was spelled; the others compare byte for byte.
    bool operator==(const Capability& other) const {
        return kind == other.kind && (kind == Kind::Imap4rev1 || text == other.text);
    }
};

struct ResponseCode {
    enum class Kind {
        Alert,
        BadCharset,
        Capability,
        HighestModSeq,
        Parse,
        PermanentFlags,
        ReadOnly,
        ReadWrite,
        TryCreate,
        UidNext,
        UidValidity,
        Unseen,
    };
    Kind kind = Kind::Alert;
    uint64_t number = 0;                     // HIGHESTMODSEQ, UIDNEXT, UIDVALIDITY, UNSEEN
    std::vector<std::string_view> list;      // BADCHARSET charsets, PERMANENTFLAGS flags
    std::vector<Capability> capabilities;    // CAPABILITY
};

struct Address {
    std::optional<std::string_view> name, adl, mailbox, host;
};

struct Envelope {
    std::optional<std::string_view> date, subject;
    std::optional<std::vector<Address>> from, sender, reply_to, to, cc, bcc;
    std::optional<std::string_view> in_reply_to, message_id;
};

struct BodyParam {
    std::string_view name, value;
};

struct BodyDisposition {
    std::string_view type;
    std::optional<std::vector<BodyParam>> params;
};

// A body-extension value: a number, an nstring, or a list of extensions.
struct BodyExtension {
    enum class Kind { Number, String, List };
    Kind kind = Kind::String;
    uint32_t number = 0;
    std::optional<std::string_view> text;
    std::vector<BodyExtension> list;
};

// RFC 3501 body structure.
struct BodyStructure {
    enum class Kind { Basic, Text, Message, Multipart };
    Kind kind = Kind::Basic;
    std::string_view type;     // "MULTIPART" is not sent for multiparts; left empty there
    std::string_view subtype;
    std::optional<std::vector<BodyParam>> params;
    // single parts
    std::optional<std::string_view> id, description;
    std::string_view encoding;
    uint32_t octets = 0;
    uint32_t lines = 0;                       // Text and Message
    std::shared_ptr<Envelope> envelope;       // Message
    std::vector<BodyStructure> parts;         // Message: the one inner body; Multipart: its parts
    // extension data
    std::optional<std::string_view> md5;
    std::optional<BodyDisposition> disposition;
    std::optional<std::vector<std::string_view>> language;
    std::optional<std::string_view> location;
    std::vector<BodyExtension> extensions;
};

enum class MessageSection { Header, Mime, Text };

// The section of a BODY[...] item: a whole-message section (HEADER, TEXT, MIME), or part
// numbers with an optional suffix. HEADER.FIELDS and HEADER.FIELDS.NOT count as HEADER.
struct SectionPath {
    bool whole = true;
    MessageSection section = MessageSection::Header;  // when whole
    std::vector<uint32_t> parts;                      // when not whole
    std::optional<MessageSection> suffix;             // when not whole

    static SectionPath full(MessageSection s) { return SectionPath{true, s, {}, std::nullopt}; }
    static SectionPath part(std::vector<uint32_t> numbers, std::optional<MessageSection> suffix = std::nullopt) {
        return SectionPath{false, MessageSection::Header, std::move(numbers), suffix};
    }
    bool operator==(const SectionPath& o) const {
        return whole == o.whole && (whole ? section == o.section : (parts == o.parts && suffix == o.suffix));
    }
};

// One message attribute of a FETCH response.
struct Attribute {
    enum class Kind {
        BodySection,
        BodyStructure,
        Envelope,
        Flags,
        InternalDate,
        ModSeq,
        Rfc822,
        Rfc822Header,
        Rfc822Size,
        Rfc822Text,
        Uid,
    };
    Kind kind = Kind::Uid;
    std::optional<SectionPath> section;        // BodySection (absent for BODY[])
    std::optional<uint32_t> origin;            // BodySection <n>
    std::optional<std::string_view> data;      // BodySection, Rfc822, Rfc822Header, Rfc822Text
    std::shared_ptr<BodyStructure> body;       // BodyStructure (also the BODY form)
    std::shared_ptr<Envelope> envelope;        // Envelope
    std::vector<std::string_view> flags;       // Flags
    std::string_view text;                     // InternalDate
    uint64_t number = 0;                       // ModSeq, Rfc822Size, Uid
};

struct StatusAttribute {
    std::string_view name;
    uint64_t value = 0;
};

struct MetadataEntry {
    std::string_view entry;
    std::optional<std::string_view> value;  // absent for NIL and in the unsolicited form (names only)
};

struct IdField {
    std::string_view name;
    std::optional<std::string_view> value;
};

struct AclEntry {
    std::string_view identifier, rights;
};

struct Response {
    enum class Kind {
        Capabilities,  // * CAPABILITY
        Continue,      // + ...
        Done,          // tagged completion
        Data,          // untagged OK, NO, BAD, PREAUTH, BYE
        Expunge,
        Fetch,
        Exists,
        Recent,
        Flags,
        List,          // LIST and LSUB
        Status,
        Search,
        Metadata,
        Vanished,
        Enabled,
        Id,
        Acl,
        Namespace,
        ESearch,
    };
    Kind kind = Kind::Data;

    std::string_view tag;                          // Done
    Status status = Status::Ok;                    // Done, Data
    std::optional<ResponseCode> code;              // Done, Data, Continue
    std::optional<std::string_view> text;          // Done, Data, Continue
    uint32_t number = 0;                           // Expunge, Exists, Recent, Fetch
    std::vector<Capability> capabilities;          // Capabilities, Enabled
    std::vector<Attribute> attributes;             // Fetch
    std::vector<std::string_view> flags;           // Flags; List: the name attributes
    std::optional<std::string_view> delimiter;     // List
    std::string_view mailbox;                      // List, Status, Metadata, Acl
    bool lsub = false;                             // List
    std::vector<StatusAttribute> status_items;     // Status
    std::vector<uint32_t> ids;                     // Search
    std::optional<uint64_t> modseq;                // Search
    std::vector<MetadataEntry> metadata;           // Metadata
    bool earlier = false;                          // Vanished
    std::string_view raw;                          // Vanished: the UID set; ESearch: the data after the name
    std::optional<std::vector<IdField>> id;        // Id (absent: NIL)
    std::vector<AclEntry> acl;                     // Acl
};

}  // namespace vantrel::imap
