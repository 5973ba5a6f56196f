// Row images, field patches, the single-row update and the contact-group rewrite, on a school
// database made by the interface's schema.
#include "unit/register/contact_write/contact_fixture.hpp"

using namespace vantrel;
using namespace vantrel::test_support;
namespace cw = vantrel::contact_write;

namespace {

class ContactRows : public ContactBook {
protected:
    // The patch pairs are gathered into an object so they can be compared regardless of order.
    // Their order is checked separately below.
    json patched(cw::PatchMode mode, const json& values) const {
        json out = json::object();
        for (const auto& [c, v] : cw::patch(mode, values)) out[c] = v;
        return out;
    }
};

}  // namespace

TEST_F(ContactRows, ImagesConvertEachStorageClass) {
    const int64_t id = contact({{"email", "a@b.fr"}, {"full_name", "Marie"}});
    // The text columns keep numbers as text; invalid UTF-8 reads as U+FFFD.
    sql("UPDATE contacts SET phone=12, notes=CAST(x'41ff42' AS TEXT) WHERE id=" + std::to_string(id));
    const json row = image(id);
    // An image has one member for each of the 25 contact columns, and the id stays an integer.
    ASSERT_EQ(row.size(), 25u);
    EXPECT_EQ(row["id"], id);
    EXPECT_TRUE(row["id"].is_number_integer());
    EXPECT_EQ(row["phone"], "12");
    EXPECT_EQ(row["notes"], "A\xEF\xBF\xBD" "B");
    EXPECT_TRUE(row["usage_name"].is_null());
    EXPECT_EQ(row["status"], "active");

    // Without the CAST the value is stored as a blob. row_image refuses it with an error starting
    // "contact_write_sql: ", while an id with no row gives success with an empty optional.
    sql("UPDATE contacts SET notes=x'00ff' WHERE id=" + std::to_string(id));
    auto conn = connection();
    auto blob = cw::row_image(conn, id);
    ASSERT_FALSE(blob.ok());
    EXPECT_TRUE(blob.error().starts_with("contact_write_sql: ")) << blob.error();
    auto none = cw::row_image(conn, id + 1);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value().has_value());
}

TEST_F(ContactRows, PatchesByMode) {
    json v = contact_values("a@b.fr", "", nullptr);
    v["phone"] = "06";
    // In Insert mode the patch carries status, kind and the seven other value fields. For these
    // values kind comes out as "other".
    const json insert = patched(cw::PatchMode::Insert, v);
    EXPECT_EQ(insert, (json{{"status", "active"}, {"email", "a@b.fr"}, {"full_name", nullptr}, {"notes", nullptr}, {"category", nullptr},
                            {"phone", "06"}, {"role", nullptr}, {"structure", nullptr}, {"kind", "other"}}));
    const json by_id = patched(cw::PatchMode::Id, v);
    EXPECT_FALSE(by_id.contains("kind"));
    EXPECT_TRUE(by_id["full_name"].is_null());
    // Enrich mode keeps only status and phone for these values.
    const json enrich = patched(cw::PatchMode::Enrich, v);
    EXPECT_EQ(enrich, (json{{"status", "active"}, {"phone", "06"}}));
    // The pairs' order is the order of the SQL that writes them.
    v["kind"] = "teacher";
    std::vector<std::string> columns;
    for (const auto& [c, value] : cw::patch(cw::PatchMode::Id, v)) columns.push_back(c);
    EXPECT_EQ(columns, (std::vector<std::string>{"status", "email", "full_name", "notes", "category", "phone", "role", "structure", "kind"}));
}

TEST_F(ContactRows, UpdateAndReadBack) {
    const int64_t id = contact({{"email", "a@b.fr"}, {"full_name", "Marie"}, {"phone", "06"}, {"status", "radiated"}});
    auto conn = connection();
    const cw::FieldPatch fields = cw::patch(cw::PatchMode::Id, contact_values("a@b.fr", "Marie D", "parent"));
    // The row starts "radiated" with a phone. After the update, written reads the row back and
    // reports it with status active and phone null.
    ASSERT_TRUE(cw::update(conn, id, fields).ok());
    auto result = cw::written(conn, id, cw::PatchMode::Id, fields);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value()["mode"], "id");
    EXPECT_EQ(result.value()["row"]["status"], "active");
    EXPECT_TRUE(result.value()["row"]["phone"].is_null());
    // A read-back that does not show what was written.
    sql("UPDATE contacts SET phone='07' WHERE id=" + std::to_string(id));
    auto off = cw::written(conn, id, cw::PatchMode::Id, fields);
    ASSERT_FALSE(off.ok());
    EXPECT_EQ(off.error(), "contact_write_effect_unconfirmed");
    // An update of an id with no row fails with the same error as an unconfirmed read-back.
    auto gone = cw::update(conn, id + 100, fields);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error(), "contact_write_effect_unconfirmed");
}

TEST_F(ContactRows, ContactGroupsNameTheKeptContactOnce) {
    // Each group tests one rule, moving members from 5 to 9. In a, the repeated 5 and the existing
    // 9 become a single 9. In b, only the integer 5 is replaced, while "x" and 5.0 stay. In c,
    // other members are kept and the members come out ahead of name. In d, which has no 5, nothing
    // changes. In e, text that is not JSON is passed over without error. The key autre:f is not a
    // group.
    sql(R"(INSERT INTO settings(key,value) VALUES
        ('contact_group:a','{"members":[5,9,5]}'),
        ('contact_group:b','{"members":[3,"x",5.0,5]}'),
        ('contact_group:c','{"name":"CM1","members":[5]}'),
        ('contact_group:d','{"members":[9,3]}'),
        ('contact_group:e','pas du JSON'),
        ('autre:f','{"members":[5]}'))");
    auto conn = connection();
    auto keys = cw::transfer_contact_groups(conn, 9, 5);
    ASSERT_TRUE(keys.ok()) << keys.error();
    // Only the keys that were rewritten are returned, in key order.
    EXPECT_EQ(keys.value(), (std::vector<std::string>{"contact_group:a", "contact_group:b", "contact_group:c"}));
    EXPECT_EQ(scalar("SELECT value FROM settings WHERE key='contact_group:a'"), R"({"members":[9]})");
    EXPECT_EQ(scalar("SELECT value FROM settings WHERE key='contact_group:b'"), R"({"members":[3,"x",5.0,9]})");
    EXPECT_EQ(scalar("SELECT value FROM settings WHERE key='contact_group:c'"), R"({"members":[9],"name":"CM1"})");
    EXPECT_EQ(scalar("SELECT value FROM settings WHERE key='contact_group:d'"), R"({"members":[9,3]})");
    EXPECT_EQ(scalar("SELECT value FROM settings WHERE key='autre:f'"), R"({"members":[5]})");
    // A second transfer finds no 5 left, so it succeeds and returns nothing.
    auto none = cw::transfer_contact_groups(conn, 9, 5);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none.value().empty());

    // A members value that is an object, not an array, makes the whole transfer fail as an invalid
    // payload.
    sql(R"(INSERT INTO settings(key,value) VALUES ('contact_group:g','{"members":{"a":5}}'))");
    auto refused = cw::transfer_contact_groups(conn, 9, 5);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "contact_write_invalid_payload");
}
