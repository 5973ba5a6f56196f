// Folder names in modified UTF-7, paths in wire form, quoting, and UID sets.
#include <gtest/gtest.h>

#include "imap/folder_names.hpp"
#include "imap/uid_set.hpp"
#include "imap/utf7.hpp"

namespace vantrel::imap_client {
namespace {

using imap_utf7::decode_imap_utf7;
using imap_utf7::encode_imap_utf7;

TEST(ImapUtf7, EncodeAndDecode) {
    const std::pair<std::string, std::string> encode[] = {
        {"INBOX", "INBOX"},
        {"", ""},
        {"&", "&-"},
        {"\t", "&AAk-"},
        {"Envoyés", "Envoy&AOk-s"},
        {"été", "&AOk-t&AOk-"},
        {"Brouillons & Co", "Brouillons &- Co"},
        {"日本語", "&ZeVnLIqe-"},
        {"a😀b", "a&2D3eAA-b"},
        {"/\\", "/\\"},
    };
    for (const auto& [plain, wire] : encode) {
        EXPECT_EQ(encode_imap_utf7(plain), wire) << plain;
        EXPECT_EQ(decode_imap_utf7(wire), plain) << wire;
    }
    const std::pair<std::string, std::string> decode[] = {
        {"Tom & Jerry", "Tom & Jerry"},   // no hyphen after the ampersand
        {"&Jjo!-", "&Jjo!-"},             // "!" is not in the alphabet
        {"&AGE-", "a"},                   // an encoded ASCII character is accepted
        {"&", "&"},
        {"&AOk", "&AOk"},
        {"&AO-", "&AO-"},                 // bits left over that are not zero / odd byte count
        {"&3D0-", "&3D0-"},               // a high surrogate alone
        {"&AOk-&", "é&"},
    };
    for (const auto& [wire, plain] : decode) EXPECT_EQ(decode_imap_utf7(wire), plain) << wire;
}

TEST(ImapFolderNames, WirePathsAndQuoting) {
    const std::pair<std::string, std::string> paths[] = {
        {"Archives/2024/Été", "Archives/2024/&AMk-t&AOk-"},
        {"a//b/", "a//b/"},
        {"&-", "&-"},
        {"Envoy&AOk-s", "Envoy&AOk-s"},
        {"Envoyés", "Envoy&AOk-s"},
        {"A&B", "A&-B"},
    };
    for (const auto& [path, wire] : paths) EXPECT_EQ(session::wire_mailbox_path(path), wire) << path;
    EXPECT_EQ(session::quote_mailbox("a\"b\\c"), "\"a\\\"b\\\\c\"");
}

TEST(ImapUidSets, ReadAndWrite) {
    using move_delete::parse_uid_set;
    using V = std::vector<uint32_t>;
    const std::pair<std::string, std::optional<V>> cases[] = {
        {" 1:3, 7 ", V{1, 2, 3, 7}},
        {"7,3:1", V{7, 1, 2, 3}},
        {"4,4", V{4, 4}},
        {"+5,007", V{5, 7}},
        {"4294967295", V{4294967295u}},
        {"1,,2", std::nullopt},
        {"1,", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"*", std::nullopt},
        {"1:*", std::nullopt},
        {"-1", std::nullopt},
        {"4294967296", std::nullopt},
        {"1 2", std::nullopt},
        {"1:2:3", std::nullopt},
        {"+", std::nullopt},
        {"1:1000000", V{}},  // exactly the bound: accepted (checked by size below)
        {"0:1000000", std::nullopt},
        {"1:4294967295", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        const auto got = parse_uid_set(text);
        if (text == "1:1000000") {
            ASSERT_TRUE(got);
            EXPECT_EQ(got->size(), 1000000u);
            continue;
        }
        EXPECT_EQ(got, expected) << text;
    }
    EXPECT_EQ(move_delete::uid_set({3, 1, 2}), "3,1,2");
    EXPECT_EQ(move_delete::uid_set({}), "");
}

}  // namespace
}  // namespace vantrel::imap_client
