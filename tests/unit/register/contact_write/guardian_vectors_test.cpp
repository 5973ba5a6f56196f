// The shared table of guardian comparisons (tests/vectors/contact_guardians.json): the
// normalisations, the first-name and candidate tests, and the four proofs on a school database.
#include <fstream>

#include "register/contact_write/guardian.hpp"
#include "register/contact_write/normalise.hpp"
#include "unit/register/contact_write/contact_fixture.hpp"

using namespace vantrel;
using namespace vantrel::test_support;
namespace cw = vantrel::contact_write;

namespace {

// The file is read and parsed once, on the first call, by the lambda that initialises the
// function-local static. Every later call returns that same parsed object. The directory comes
// from the VANTREL_TEST_VECTORS_DIR macro.
const json& vectors() {
    static const json v = [] {
        std::ifstream in(std::string(VANTREL_TEST_VECTORS_DIR) + "/contact_guardians.json");
        return json::parse(in);
    }();
    return v;
}

}  // namespace

TEST(GuardianVectors, Normalisations) {
    // Each case is a pair [input, expected]. The input is streamed after the assertion so that a
    // failure names the case that failed.
    for (const auto& c : vectors()["normalized_text"]) EXPECT_EQ(cw::normalized_text(c[0].get<std::string>()), c[1]) << c[0];
    for (const auto& c : vectors()["fold_name"]) EXPECT_EQ(cw::fold_name(c[0].get<std::string>()), c[1]) << c[0];
    // The boolean picks the form: false is checked against the "phone_loose" table and true
    // against "phone_digits".
    for (const auto& c : vectors()["phone_loose"]) EXPECT_EQ(cw::normalized_phone(c[0].get<std::string>(), false), c[1]) << c[0];
    for (const auto& c : vectors()["phone_digits"]) EXPECT_EQ(cw::normalized_phone(c[0].get<std::string>(), true), c[1]) << c[0];
}

TEST(GuardianVectors, PhonesAndCivilities) {
    for (const auto& c : vectors()["same_phone"]) {
        // Each same_phone case holds one expected answer for each mode, so the pair a, b is
        // checked both loose and digits-only.
        EXPECT_EQ(cw::same_phone(c["a"], c["b"], false), c["loose"]) << c.dump();
        EXPECT_EQ(cw::same_phone(c["a"], c["b"], true), c["digits"]) << c.dump();
    }
    for (const auto& c : vectors()["civilities"]) {
        // compatible_civilities receives records, so each civility is wrapped in a record that
        // holds only a "civilite" member.
        const json a = {{"civilite", c["a"]}}, b = {{"civilite", c["b"]}};
        EXPECT_EQ(cw::compatible_civilities(a, b, false), c["text"]) << c.dump();
        EXPECT_EQ(cw::compatible_civilities(a, b, true), c["fold"]) << c.dump();
        // Fold mode is checked in both argument orders, so the table requires it to be symmetric.
        // Text mode is checked one way only.
        EXPECT_EQ(cw::compatible_civilities(b, a, true), c["fold"]) << c.dump();
    }
}

TEST(GuardianVectors, FirstNamesAndCandidates) {
    for (const auto& c : vectors()["first_names"]) {
        // Names are folded before the comparison, because first_names_agree is given folded names
        // here. Both orders must give the same answer.
        const std::string a = cw::fold_name(c[0].get<std::string>()), b = cw::fold_name(c[1].get<std::string>());
        EXPECT_EQ(cw::first_names_agree(a, b), c[2]) << c.dump();
        EXPECT_EQ(cw::first_names_agree(b, a), c[2]) << c.dump();
    }
    for (const auto& c : vectors()["candidates"]) EXPECT_EQ(cw::resembles(c["dropped"], c["candidate"]), c["passes"]) << c.dump();
}

class GuardianProofs : public ContactBook {
protected:
    // status "active" and kind "parent" are filled in only when the table entry leaves them out,
    // so a case can override either one. The value returned is the new contact's id.
    int64_t guardian(json fields) const {
        if (!fields.contains("status")) fields["status"] = "active";
        if (!fields.contains("kind")) fields["kind"] = "parent";
        return contact(fields);
    }
};

TEST_F(GuardianProofs, EachProofTrueAndFalseOnTheTable) {
    for (const auto& c : vectors()["proofs"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        // Every table is emptied at the start of each case so that one case's contacts and links
        // never count in the next. The link rows are deleted first.
        sql("DELETE FROM student_parents; DELETE FROM contacts; DELETE FROM students;");
        const int64_t k = guardian(c["kept"]), d = guardian(c["dropped"]);
        const int64_t child = pupil("Enfant");
        // The dropped record is always linked to "Enfant". The kept record shares that pupil only
        // when shared_pupil is true; otherwise it gets a pupil of its own.
        link(child, d);
        if (c.value("shared_pupil", false)) link(child, k);
        else link(pupil("Autre"), k);
        // Any "others" are extra guardians linked to the same child, added after both records
        // exist.
        for (const auto& o : c.value("others", json::array())) link(child, guardian(o));
        auto conn = connection();
        // The images are read only after every link is in place, and the proof name comes straight
        // from the table.
        auto proven = cw::verify_guardian_proof(conn, image(k), image(d), c["proof"].get<std::string>());
        // ASSERT rather than EXPECT: a failed check stops the case instead of comparing an error
        // as if it were false.
        ASSERT_TRUE(proven.ok()) << proven.error();
        EXPECT_EQ(proven.value(), c["holds"].get<bool>());
    }
}

TEST_F(GuardianProofs, AProofOutsideTheFourIsAnError) {
    const int64_t k = guardian({{"first_name", "A"}, {"last_name", "B"}});
    auto conn = connection();
    // A proof name outside the accepted ones must be refused as an error, not answered false. The
    // same record is passed as both kept and dropped.
    auto proven = cw::verify_guardian_proof(conn, image(k), image(k), "email");
    ASSERT_FALSE(proven.ok());
    EXPECT_EQ(proven.error(), "contact_write_invalid_payload");
}

TEST(GuardianValues, MergedFieldsFollowTheirRules) {
    // Both records are padded with null for every contact column they lack, so guardian_values
    // always sees full rows. The pairs it returns are gathered into one object.
    auto merged = [](json k, json d) {
        for (auto c : cw::kContactColumns)
            for (json* i : {&k, &d})
                if (!i->contains(c)) (*i)[std::string(c)] = nullptr;
        json out = json::object();
        for (const auto& [f, v] : cw::guardian_values(k, d)) out[f] = v;
        return out;
    };
    // Categories are merged as comma lists with the kept ones first. Items are trimmed and empty
    // items dropped, and "ape" counts as a repeat of "APE", so the result is "Parent, APE,
    // Mairie".
    EXPECT_EQ(merged({{"category", "Parent, APE"}}, {{"category", "ape ,Mairie, "}})["category"], "Parent, APE, Mairie");
    EXPECT_TRUE(merged({{"category", ""}}, {{"category", " , "}})["category"].is_null());
    // Notes that differ only by case are both kept, joined by a blank line. A dropped note already
    // contained in the kept note adds nothing (next line).
    EXPECT_EQ(merged({{"notes", "Allergie"}}, {{"notes", "allergie"}})["notes"], "Allergie\n\nallergie");
    EXPECT_EQ(merged({{"notes", "Garde alternée, voir dossier"}}, {{"notes", "voir dossier"}})["notes"], "Garde alternée, voir dossier");
    EXPECT_EQ(merged({{"notes", ""}}, {{"notes", " Asthme "}})["notes"], "Asthme");
    // The merged status is active if either record is active; it is "radiated" only when both are.
    EXPECT_EQ(merged({{"status", "radiated"}}, {{"status", "active"}})["status"], "active");
    EXPECT_EQ(merged({{"status", "radiated"}}, {{"status", "radiated"}})["status"], "radiated");
    // A blank kept email counts as empty and takes the dropped one. Otherwise the kept email wins.
    EXPECT_EQ(merged({{"email", "  "}}, {{"email", "p@ecole.fr"}})["email"], "p@ecole.fr");
    EXPECT_EQ(merged({{"email", "k@ecole.fr"}}, {{"email", "p@ecole.fr"}})["email"], "k@ecole.fr");
    // An empty string merged with null gives null, not "".
    EXPECT_TRUE(merged({{"phone", ""}}, {{"phone", nullptr}})["phone"].is_null());
    EXPECT_EQ(merged({{"phone", ""}}, {{"phone", "06"}})["phone"], "06");
}
