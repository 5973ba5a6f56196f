// The unsubscribe fallback: a failed or bounced unsubscribe message replaced, once, by a
// message to the list's sender. Real school databases made by the interface's schema, the
// command through the real router, and the command-level errors through the harness.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "commands/mail_unsubscribe.hpp"
#include "db/conn.hpp"
#include "support/school_db.hpp"
#include "unit/mail/store_fixture.hpp"
#include "util/subprocess.hpp"

#ifndef VANTREL_CMD
#error "VANTREL_CMD must name build/vantrel-cmd"
#endif

using namespace vantrel;
using namespace vantrel::mail_store_test;

namespace {

// The parent row's id. The fallback id expected throughout is this id followed by
// `-unsubscribe-sender`.
constexpr const char* kParentId = "desabo-1";
constexpr const char* kFallbackId = "desabo-1-unsubscribe-sender";

// The parent payload as the interface writes it: keys in its own order, not sorted.
OrderedJson parent_payload() {
    // OrderedJson keeps insertion order, so dump() gives the interface's key order; later checks
    // compare against the ascending order the command writes back. The fallback's `to` is padded
    // and in a different case from `unsubscribe_from`, which the accepting cases still match.
    return OrderedJson{
        {"to", "Desabo@Liste.fr"},
        {"subject", "unsubscribe"},
        {"body_text", "unsubscribe"},
        {"cc", ""},
        {"bcc", ""},
        {"attachments", OrderedJson::array()},
        {"sender_identity", "school"},
        {"unsubscribe_from", "Annonces@Liste.fr"},
        {"unsubscribe_web_url", "https://liste.fr/desabo?u=1"},
        {"unsubscribe_account_email", "directeur@ecole.fr"},
        {"unsubscribe_fallback",
         {{"source", "list-unsubscribe"},
          {"to", " annonces@LISTE.fr "},
          {"subject", "Désinscription"},
          {"body_text", "Merci de me retirer de la liste."},
          {"body_html", "<p>Merci de me retirer de la liste.</p>"}}},
    };
}

// The defaults describe a parent being sent: status sending, no provider id and a NULL attempt
// token. Each case changes one field.
struct Row {
    std::string client_msg_id = kParentId;
    std::string status = "sending";
    // Evaluated for each Row, so every row gets its own copy of the interface-ordered text.
    std::string payload = parent_payload().dump();
    std::optional<std::string> provider_msg_id;
    std::optional<std::string> attempt_token;
};

void insert_row(db::Connection& conn, const Row& r) {
    auto s = conn.prepare("INSERT INTO smtp_outbox(client_msg_id,status,payload,provider_msg_id,attempt_token,claimed_at) "
                          "VALUES(?1,?2,?3,?4,?5,'2025-01-06 08:00:00')")
                 .value();
    (void)s.bind_text(1, r.client_msg_id);
    (void)s.bind_text(2, r.status);
    (void)s.bind_text(3, r.payload);
    // An empty optional binds NULL, so a Row can tell a missing token apart from an empty one.
    r.provider_msg_id ? (void)s.bind_text(4, *r.provider_msg_id) : (void)s.bind_null(4);
    r.attempt_token ? (void)s.bind_text(5, *r.attempt_token) : (void)s.bind_null(5);
    // A failed insert throws, which gtest reports as a failure, so a set-up error cannot pass
    // silently.
    if (auto ran = s.run(); !ran) throw std::runtime_error(ran.error());
}

// Every column of every outbox row.
std::vector<std::string> outbox(db::Connection& conn) { return rows(conn, "SELECT * FROM smtp_outbox ORDER BY id"); }

// The send-failure call the interface makes for `row`.
Json send_failure(const Row& row) {
    // expectedPayload is the exact stored text; adding even a trailing space makes the call
    // decline. The senderIdentity given here is the one the queued fallback carries.
    return {{"clientMsgId", row.client_msg_id}, {"expectedPayload", row.payload},
            {"errorKind", "permanent"},         {"error", "Adresse refusée par le serveur"},
            {"accountEmail", kAccount},         {"senderIdentity", "nominative"}};
}

// The bounce call for a parent sent as "<abc@ecole.fr>".
Json bounce() {
    // The id is padded and bracketed, the recipient upper-cased and the account padded and
    // mixed-case. Acceptance therefore shows each value is normalised before it is compared with
    // the stored row.
    return {{"originalMessageId", " <abc@ecole.fr> "}, {"failedRecipients", {"DESABO@liste.fr"}},
            {"accountEmail", " Directeur@Ecole.fr "}};
}

Row sent_row() {
    Row r;
    r.status = "sent";
    r.provider_msg_id = "<abc@ecole.fr>";
    return r;
}

// Each test gets a fresh school database and one connection. queue wraps the options under `opts`,
// the single argument the command takes.
class UnsubscribeFallback : public ::testing::Test {
protected:
    School school;
    db::Connection conn = school.open();

    Answer queue(const Json& opts) { return call("queue_unsubscribe_fallback", {{"opts", opts}}); }
};

// Built as OrderedJson so dump() keeps this key order; comparing dumps therefore also checks the
// order of the command's reply keys.
OrderedJson answer(bool handled, bool queued, std::optional<std::string> id) {
    return OrderedJson{{"handled", handled}, {"queued", queued}, {"client_msg_id", id ? OrderedJson(*id) : OrderedJson()}};
}

}  // namespace

TEST(UnsubscribeFallbackHelpers, AddressesMessageIdsAndTexts) {
    struct EmailCase {
        std::string in;
        std::optional<std::string> out;
    } emails[] = {
        {" Annonces@LISTE.fr\t", "annonces@liste.fr"},
        {"a.b-c@sous.domaine.fr", "a.b-c@sous.domaine.fr"},
        {"", std::nullopt},
        {"annonces", std::nullopt},
        {"annonces@", std::nullopt},
        {"a b@liste.fr", std::nullopt},
        {"a@liste.fr,b@liste.fr", std::nullopt},
        {"a@liste.fr;b@liste.fr", std::nullopt},
        {"<a@liste.fr>", std::nullopt},
        {"Liste <a@liste.fr>", std::nullopt},
        {"a@li\rste.fr", std::nullopt},
        {"a@li\fste.fr", std::nullopt},
        {"a\n@liste.fr", std::nullopt},
    };
    for (const auto& c : emails) EXPECT_EQ(mail_unsubscribe::email(c.in), c.out) << "« " << c.in << " »";

    struct IdCase {
        std::string in, out;
    } ids[] = {
        {" <<abc@ecole.fr>> ", "abc@ecole.fr"},
        {"abc@ecole.fr", "abc@ecole.fr"},
        {"< abc@ecole.fr >", " abc@ecole.fr "},  // not trimmed again
        {">abc<", ">abc<"},                      // only leading "<" and trailing ">"
        {" <> ", ""},
    };
    for (const auto& c : ids) EXPECT_EQ(mail_unsubscribe::message_id(c.in), c.out) << "« " << c.in << " »";

    const Json object = {{"s", "x"}, {"n", 1}, {"z", nullptr}, {"l", {"x"}}, {"o", {{"s", "x"}}}};
    EXPECT_EQ(mail_unsubscribe::text(object, "s"), "x");
    // Only a string member gives its text; numbers, null, arrays, objects, missing keys and a
    // non-object input all give the empty string.
    for (const char* key : {"n", "z", "l", "o", "absent"}) EXPECT_EQ(mail_unsubscribe::text(object, key), "") << key;
    EXPECT_EQ(mail_unsubscribe::text(Json("s"), "s"), "");
}

TEST_F(UnsubscribeFallback, ASendFailureQueuesTheFallbackOnceAndClosesTheParent) {
    const Row row;
    insert_row(conn, row);
    auto first = queue(send_failure(row));
    ASSERT_TRUE(first.ok) << first.error;
    // First call: handled and queued, with the deterministic fallback id.
    EXPECT_EQ(first.value.dump(), answer(true, true, kFallbackId).dump());

    // The fallback: eleven keys, compact and ascending; `to` as the description wrote it.
    EXPECT_EQ(rows(conn, "SELECT status, payload, send_at IS NOT NULL, attempt_token, retry_count FROM smtp_outbox "
                         "WHERE client_msg_id='desabo-1-unsubscribe-sender'"),
              std::vector<std::string>{
                  "pending|{\"attachments\":[],\"bcc\":\"\",\"body_html\":\"<p>Merci de me retirer de la liste.</p>\","
                  "\"body_text\":\"Merci de me retirer de la liste.\",\"cc\":\"\",\"sender_identity\":\"nominative\","
                  "\"subject\":\"Désinscription\",\"to\":\" annonces@LISTE.fr \",\"unsubscribe_from\":\"Annonces@Liste.fr\","
                  "\"unsubscribe_parent_id\":\"desabo-1\",\"unsubscribe_web_url\":\"https://liste.fr/desabo?u=1\"}|1|∅|0"});

    // The parent: replaced, its payload re-written with sorted keys and the fallback's id.
    Json expected_payload = Json::parse(row.payload);
    // The expected parent payload is the original plus one key, dumped by the sorted Json type, so
    // the stored text must have been re-serialised with ascending keys.
    expected_payload["unsubscribe_fallback_id"] = kFallbackId;
    EXPECT_EQ(rows(conn, "SELECT status, error_kind, error_message, processed_at IS NOT NULL, claimed_at, payload "
                         "FROM smtp_outbox WHERE client_msg_id='desabo-1'"),
              std::vector<std::string>{"error|unsubscribe_replaced|Adresse refusée par le serveur|1|∅|" +
                                       expected_payload.dump()});

    // A second call (the caller's payload now stale) answers the same fallback and writes nothing.
    const auto after = outbox(conn);
    // Same options again: the stored payload no longer equals expectedPayload, yet the answer is
    // still handled, because the parent already names its fallback. queued is false this time.
    auto second = queue(send_failure(row));
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_EQ(second.value.dump(), answer(true, false, kFallbackId).dump());
    // The whole table, every column of every row, is byte-for-byte what it was after the first
    // call.
    EXPECT_EQ(outbox(conn), after);
}

TEST_F(UnsubscribeFallback, ABounceQueuesTheFallbackAndLeavesTheParentSent) {
    // Once with the stored id bracketed and once bare; the bounce's padded, bracketed id must
    // match both.
    for (std::string stored : {"<abc@ecole.fr>", "abc@ecole.fr"}) {
        // Clears the table between iterations so each parent is the only row.
        sql(conn, "DELETE FROM smtp_outbox");
        Row row = sent_row();
        row.provider_msg_id = stored;
        insert_row(conn, row);
        auto a = queue(bounce());
        ASSERT_TRUE(a.ok) << a.error;
        EXPECT_EQ(a.value.dump(), answer(true, true, kFallbackId).dump()) << stored;
        // Identity from the parent payload; the parent keeps its status and error columns.
        EXPECT_EQ(test_support::text_of(conn, "SELECT json_extract(payload,'$.sender_identity') FROM smtp_outbox WHERE "
                                "client_msg_id='desabo-1-unsubscribe-sender'"),
                  "school");
        // A bounce only links the fallback into the parent payload: status stays sent and the
        // error, processed and claimed columns stay NULL.
        EXPECT_EQ(rows(conn, "SELECT status, error_kind, error_message, processed_at, claimed_at, "
                             "json_extract(payload,'$.unsubscribe_fallback_id') FROM smtp_outbox WHERE client_msg_id='desabo-1'"),
                  std::vector<std::string>{"sent|∅|∅|∅|∅|desabo-1-unsubscribe-sender"});
    }
}

// Every case that declines: not handled, and both rows exactly as they were.
TEST_F(UnsubscribeFallback, DeclinedCasesWriteNothing) {
    // A null value in `changes` removes the key, so one helper can both alter and drop options.
    auto with = [](Json opts, const Json& changes) {
        for (const auto& [k, v] : changes.items()) {
            if (v.is_null()) opts.erase(k);
            else opts[k] = v;
        }
        return opts;
    };
    // The same merge for the parent payload, kept as OrderedJson so the stored text keeps the
    // interface's key order.
    auto payload_with = [](const OrderedJson& changes) {
        OrderedJson p = parent_payload();
        for (const auto& [k, v] : changes.items()) {
            if (v.is_null()) p.erase(k);
            else p[k] = v;
        }
        return p.dump();
    };
    // Points the fallback at the very address being unsubscribed, in another case and padding,
    // with unsubscribe_from changed to match it.
    OrderedJson same_target = parent_payload()["unsubscribe_fallback"];
    same_target["to"] = " DESABO@liste.fr";
    OrderedJson other_source = parent_payload()["unsubscribe_fallback"];
    other_source["source"] = "list-unsubscribe-post";
    OrderedJson no_subject = parent_payload()["unsubscribe_fallback"];
    no_subject["subject"] = "";
    OrderedJson null_attachments = parent_payload();
    // Set to null rather than erased: a missing attachments key is accepted in AcceptedVariants,
    // while null must decline.
    null_attachments["attachments"] = nullptr;

    struct Case {
        const char* name;
        Row row;
        std::function<Json(const Row&)> opts;
        // An optional extra row inserted next to the first, used for the duplicate Message-ID
        // case.
        std::optional<Row> second = std::nullopt;
    };
    Row pending;
    pending.status = "pending";
    Row with_token;
    with_token.attempt_token = "a1b2";
    auto payload_row = [](std::string payload) {
        Row r;
        r.payload = std::move(payload);
        return r;
    };
    Row twin = sent_row();
    twin.client_msg_id = "desabo-2";
    // A second sent parent whose provider id matches after trimming and bracket stripping, so the
    // bounce matches two rows and must decline.
    twin.provider_msg_id = "abc@ecole.fr ";
    Row sending_bounced = sent_row();
    // A bounced parent still in sending is not eligible for the bounce route.
    sending_bounced.status = "sending";

    // Each case moves one step off an accepting set-up. `row pending, status expected by default`
    // shows that without expectedStatus the call expects a parent in sending.
    const Case cases[] = {
        {"only accountEmail", Row{}, [](const Row&) { return Json{{"accountEmail", kAccount}}; }},
        {"unknown client id", Row{}, [&](const Row& r) { return with(send_failure(r), {{"clientMsgId", "autre"}}); }},
        {"errorKind auth", Row{}, [&](const Row& r) { return with(send_failure(r), {{"errorKind", "auth"}}); }},
        {"errorKind absent", Row{}, [&](const Row& r) { return with(send_failure(r), {{"errorKind", nullptr}}); }},
        {"senderIdentity School", Row{}, [&](const Row& r) { return with(send_failure(r), {{"senderIdentity", "School"}}); }},
        {"senderIdentity absent", Row{}, [&](const Row& r) { return with(send_failure(r), {{"senderIdentity", nullptr}}); }},
        {"expectedStatus sent", sent_row(), [&](const Row& r) { return with(send_failure(r), {{"expectedStatus", "sent"}}); }},
        {"row pending, status expected by default", pending, send_failure},
        {"row sending, pending expected", Row{}, [&](const Row& r) { return with(send_failure(r), {{"expectedStatus", "pending"}}); }},
        {"stale expectedPayload", Row{}, [&](const Row& r) { return with(send_failure(r), {{"expectedPayload", r.payload + " "}}); }},
        {"expectedPayload absent", Row{}, [&](const Row& r) { return with(send_failure(r), {{"expectedPayload", nullptr}}); }},
        {"another attempt's token", with_token, [&](const Row& r) { return with(send_failure(r), {{"attemptToken", "a1b3"}}); }},
        {"empty token, row holds one", with_token, [&](const Row& r) { return with(send_failure(r), {{"attemptToken", ""}}); }},
        {"token on the bounce road", sent_row(), [&](const Row&) { return with(bounce(), {{"attemptToken", ""}}); }},
        {"blank accountEmail", Row{}, [&](const Row& r) { return with(send_failure(r), {{"accountEmail", " \t"}}); }},
        {"fallback to the target itself",
         payload_row(payload_with({{"unsubscribe_fallback", same_target}, {"unsubscribe_from", "desabo@LISTE.fr"}})), send_failure},
        {"another source", payload_row(payload_with({{"unsubscribe_fallback", other_source}})), send_failure},
        {"empty fallback subject", payload_row(payload_with({{"unsubscribe_fallback", no_subject}})), send_failure},
        {"no description", payload_row(payload_with({{"unsubscribe_fallback", nullptr}})), send_failure},
        {"unsubscribe_from another address", payload_row(payload_with({{"unsubscribe_from", "autre@liste.fr"}})), send_failure},
        {"cc given", payload_row(payload_with({{"cc", "x@ecole.fr"}})), send_failure},
        {"attachments null", payload_row(null_attachments.dump()), send_failure},
        {"attachments given", payload_row(payload_with({{"attachments", OrderedJson::array({OrderedJson::object()})}})), send_failure},
        {"payload not JSON", payload_row("{\"to\":"), send_failure},
        {"bounce without Message-ID", sent_row(), [&](const Row&) { return with(bounce(), {{"originalMessageId", " <> "}}); }},
        {"bounce of another message", sent_row(), [&](const Row&) { return with(bounce(), {{"originalMessageId", "<autre@ecole.fr>"}}); }},
        {"bounce of an unsent parent", sending_bounced, [](const Row&) { return bounce(); }},
        {"bounce for another account", sent_row(), [&](const Row&) { return with(bounce(), {{"accountEmail", "adjoint@ecole.fr"}}); }},
        {"bounce of two recipients", sent_row(),
         [&](const Row&) { return with(bounce(), {{"failedRecipients", {"desabo@liste.fr", "desabo@liste.fr"}}}); }},
        {"bounce of another recipient", sent_row(), [&](const Row&) { return with(bounce(), {{"failedRecipients", {"autre@liste.fr"}}}); }},
        {"bounce without failedRecipients", sent_row(), [&](const Row&) { return with(bounce(), {{"failedRecipients", nullptr}}); }},
        {"two parents with one Message-ID", sent_row(), [](const Row&) { return bounce(); }, twin},
    };
    // Each case starts from an empty table, inserts its rows and snapshots them.
    for (const auto& c : cases) {
        sql(conn, "DELETE FROM smtp_outbox");
        insert_row(conn, c.row);
        if (c.second) insert_row(conn, *c.second);
        const auto before = outbox(conn);
        auto a = queue(c.opts(c.row));
        // A decline is a successful answer with handled false, not an error.
        ASSERT_TRUE(a.ok) << c.name << ": " << a.error;
        EXPECT_EQ(a.value.dump(), answer(false, false, std::nullopt).dump()) << c.name;
        // Comparing the full snapshot shows a decline writes nothing at all, not even to the
        // parent.
        EXPECT_EQ(outbox(conn), before) << c.name;
    }
}

// The cases next to the declines that must go through.
TEST_F(UnsubscribeFallback, AcceptedVariants) {
    // cc null, no attachments key and no bcc key: all three count as no extra recipients or files.
    OrderedJson bare = parent_payload();
    bare["cc"] = nullptr;
    bare.erase("attachments");
    bare.erase("bcc");
    Row without_lists;
    without_lists.payload = bare.dump();
    Row pending;
    pending.status = "pending";
    // Left at its defaults, so attempt_token is stored as NULL.
    Row no_token;  // attempt_token NULL

    struct Case {
        const char* name;
        Row row;
        Json changes;
    } cases[] = {
        {"cc null, no attachments", without_lists, Json::object()},
        {"pending under the stored empty token", pending, {{"expectedStatus", "pending"}, {"attemptToken", ""}}},
        {"recipients, school identity", no_token, {{"errorKind", "recipients"}, {"senderIdentity", "school"}}},
        {"transient, error absent", no_token, {{"errorKind", "transient"}, {"error", nullptr}}},
    };
    for (const auto& c : cases) {
        sql(conn, "DELETE FROM smtp_outbox");
        insert_row(conn, c.row);
        Json opts = send_failure(c.row);
        // Unlike `with` above, this merge keeps null values, so the `error: null` case really
        // sends a null.
        for (const auto& [k, v] : c.changes.items()) opts[k] = v;
        auto a = queue(opts);
        ASSERT_TRUE(a.ok) << c.name << ": " << a.error;
        EXPECT_EQ(a.value.dump(), answer(true, true, kFallbackId).dump()) << c.name;
        // The table is cleared for each case, so a count of one means this case closed its own
        // parent as replaced.
        EXPECT_EQ(count(conn, "SELECT count(*) FROM smtp_outbox WHERE status='error' AND error_kind='unsubscribe_replaced'"), 1)
            << c.name;
    }
    // A null `error` is stored as NULL.
    EXPECT_EQ(test_support::text_of(conn, "SELECT error_message IS NULL FROM smtp_outbox WHERE client_msg_id='desabo-1'"), "1");
}

TEST_F(UnsubscribeFallback, FailuresRollEverythingBack) {
    const Row row;
    // The fallback's id is already taken: the insert fails and the parent stays as it was.
    insert_row(conn, row);
    Row taken;
    taken.client_msg_id = kFallbackId;
    taken.status = "sent";
    taken.payload = "{}";
    // Occupies the fallback's id, so the insert breaks the UNIQUE constraint; the error carries
    // the command's prefix and the database's message.
    insert_row(conn, taken);
    auto before = outbox(conn);
    auto a = queue(send_failure(row));
    ASSERT_FALSE(a.ok);
    EXPECT_TRUE(a.error.starts_with("queue unsubscribe fallback: ")) << a.error;
    EXPECT_NE(a.error.find("UNIQUE"), std::string::npos) << a.error;
    // Nothing from the failed attempt is kept; the parent is not marked replaced.
    EXPECT_EQ(outbox(conn), before);

    // The parent update changes no row: the inserted fallback is not kept.
    sql(conn, "DELETE FROM smtp_outbox WHERE client_msg_id='desabo-1-unsubscribe-sender';"
              "CREATE TRIGGER hold_parent BEFORE UPDATE ON smtp_outbox BEGIN SELECT RAISE(IGNORE); END;");
    before = outbox(conn);
    a = queue(send_failure(row));
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.error, "unsubscribe_fallback_parent_changed");
    EXPECT_EQ(outbox(conn), before);
    // Dropped so the rest of the test updates rows normally.
    sql(conn, "DROP TRIGGER hold_parent");

    // Another connection holds the write lock: the transaction cannot begin.
    auto holder = school.open();
    // BEGIN IMMEDIATE takes the database write lock on the holder connection right away.
    sql(holder, "BEGIN IMMEDIATE");
    auto blocked = school.open();
    // A zero busy timeout makes the blocked connection fail at once instead of waiting for the
    // holder.
    ASSERT_TRUE(blocked.set_busy_timeout(std::chrono::milliseconds(0)));
    mail_unsubscribe::UnsubscribeFallbackOptions o;
    o.account_email = kAccount;
    // Called directly rather than through the command, with only the account set; the failure
    // comes from starting the transaction.
    auto r = mail_unsubscribe::queue_fallback(blocked, o);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("begin tx: ")) << r.error();
    // Releases the write lock taken above.
    sql(holder, "ROLLBACK");
}

// Many calls at once for one parent, each on its own connection: one fallback row, every call
// handled with its id, exactly one of them the one that queued it.
TEST_F(UnsubscribeFallback, ConcurrentCallsQueueOneFallback) {
    const Row row;
    insert_row(conn, row);
    mail_unsubscribe::UnsubscribeFallbackOptions o;
    o.client_msg_id = row.client_msg_id;
    o.expected_payload = row.payload;
    o.error_kind = "permanent";
    o.account_email = kAccount;
    o.sender_identity = "school";
    // Every slot starts as an error, so a thread that never writes its answer shows up as a
    // failure.
    std::vector<Result<mail_unsubscribe::UnsubscribeFallbackResult>> answers(8, err("not run"));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < answers.size(); ++i)
        threads.emplace_back([&, i] {
            // Each thread opens its own connection, so only one fallback row can result only if
            // the database serialises the writers.
            auto c = sync_bulk::open_existing_conn(school.db);
            // void(...) lets the lambda assign the error and return in one statement.
            if (!c) return void(answers[i] = Error{c.error()});
            answers[i] = mail_unsubscribe::queue_fallback(c.value(), o);
        });
    for (auto& t : threads) t.join();
    int queued = 0;
    for (const auto& a : answers) {
        ASSERT_TRUE(a.ok()) << a.error();
        EXPECT_TRUE(a.value().handled);
        EXPECT_EQ(a.value().client_msg_id, kFallbackId);
        // handled is true for every call, but queued is true only for the call that inserted the
        // row.
        queued += a.value().queued;
    }
    EXPECT_EQ(queued, 1);
    // Two rows in all: the parent and a single fallback.
    EXPECT_EQ(count(conn, "SELECT count(*) FROM smtp_outbox"), 2);
}

TEST_F(UnsubscribeFallback, RefusedArgumentsOpenNothing) {
    // With the database and its WAL and SHM files removed, the final exists check shows that
    // refused arguments never opened, and so never created, the database.
    fs::remove(school.db);
    for (const auto& name : {"-wal", "-shm"}) fs::remove(school.db.string() + name);
    struct Case {
        Json args;
        std::string error;
    } cases[] = {
        {Json::object(), "missing field `opts`"},
        {{{"opts", {{"clientMsgId", kParentId}}}}, "missing field `accountEmail`"},
        {{{"opts", {{"accountEmail", nullptr}}}}, "invalid type: null, expected a string"},
        {{{"opts", {{"accountEmail", kAccount}, {"clientMsgId", 7}}}}, "invalid type: integer `7`, expected a string"},
        {{{"opts", {{"accountEmail", kAccount}, {"failedRecipients", nullptr}}}}, "invalid type: null, expected a sequence"},
        {{{"opts", {{"accountEmail", kAccount}, {"failedRecipients", {1}}}}}, "invalid type: integer `1`, expected a string"},
        {{{"opts", Json::array({kAccount})}}, "expected struct UnsubscribeFallbackOptions"},
    };
    for (const auto& c : cases) {
        // Each refusal carries the command-level prefix naming `opts`, followed by the specific
        // reason.
        auto a = call("queue_unsubscribe_fallback", c.args);
        ASSERT_FALSE(a.ok) << c.args.dump();
        EXPECT_TRUE(a.error.starts_with("invalid args `opts` for command `queue_unsubscribe_fallback`: ")) << a.error;
        EXPECT_NE(a.error.find(c.error), std::string::npos) << a.error;
    }
    EXPECT_FALSE(fs::exists(school.db));
    // Null optional texts and unknown keys are accepted.
    auto a = call("queue_unsubscribe_fallback",
                  {{"opts", {{"accountEmail", kAccount}, {"clientMsgId", nullptr}, {"expectedStatus", nullptr}, {"autre", 1}}}});
    ASSERT_TRUE(a.ok) << a.error;
    // The database may be opened here, but with no client id or bounce fields nothing is handled.
    EXPECT_EQ(a.value.dump(), answer(false, false, std::nullopt).dump());
}

// The command as the application runs it: the harness's own set-up makes the first school
// space, whose database does not exist until a command opens it.
namespace {

// One parsed JSON value per stdout line, plus stderr so failed assertions can show what the
// process printed.
struct HarnessAnswer {
    std::vector<Json> lines;
    std::string err;
};

HarnessAnswer harness(const std::vector<std::string>& args) {
    // Runs the built command program as a separate process, with a sixty-second limit.
    auto outcome = subprocess::run(VANTREL_CMD, args, std::chrono::seconds(60));
    HarnessAnswer h{{}, outcome.err};
    std::istringstream out(outcome.out);
    // Every stdout line must be JSON; Json::parse throws on any other line, which fails the test.
    for (std::string line; std::getline(out, line);) h.lines.push_back(Json::parse(line));
    return h;
}

}  // namespace

TEST(UnsubscribeFallbackHarness, TheDatabaseIsChosenAndCheckedBeforeTheService) {
    test_support::TempHome home;
    auto listed = harness({"spaces_list"});
    ASSERT_EQ(listed.lines.size(), 1u) << listed.err;
    // The registered database path is built from the first listed space's `dir` under app data.
    const fs::path db = home.app_data() / listed.lines[0]["value"][0]["dir"].get<std::string>() / "vantrel.db";
    const std::string address = "sqlite:" + db.string();
    const std::string only_account = Json{{"opts", {{"accountEmail", kAccount}}}}.dump();
    // Options that also state which database the caller expects, as a `sqlite:` address.
    auto fenced = [&](const std::string& expected) {
        return Json{{"opts", {{"accountEmail", kAccount}, {"expectedDbPath", expected}}}}.dump();
    };

    // The registered database before its file exists: missing, and not created.
    ASSERT_FALSE(fs::exists(db));
    // With an expected address naming a file that does not exist, the answer is database_missing
    // and the file is still absent.
    auto missing = harness({"queue_unsubscribe_fallback", fenced(address)});
    ASSERT_EQ(missing.lines.size(), 1u) << missing.err;
    EXPECT_EQ(missing.lines[0], (Json{{"ok", false}, {"error", "database_missing"}}));
    EXPECT_FALSE(fs::exists(db));

    // Without an expected address the active space's database is opened, created when missing.
    auto active = harness({"queue_unsubscribe_fallback", only_account});
    ASSERT_EQ(active.lines.size(), 1u) << active.err;
    EXPECT_EQ(active.lines[0], (Json{{"ok", true}, {"value", {{"handled", false}, {"queued", false}, {"client_msg_id", nullptr}}}}));
    // Without expectedDbPath the active space's database is opened and its file created, even
    // though the call declines.
    EXPECT_TRUE(fs::exists(db));

    // A file of the interface's schema outside every registered space: refused before any read.
    const fs::path stray = home.home() / "ailleurs" / "vantrel.db";
    test_support::install_school_db(stray);
    const std::string before = test_support::sqlite_dump(stray);
    // A stray absolute address, a bare file name and an empty string are all refused with
    // database_scope_changed; the unchanged dump shows the stray file was not written.
    for (const std::string& expected : {"sqlite:" + stray.string(), std::string("vantrel.db"), std::string("")}) {
        auto refused = harness({"queue_unsubscribe_fallback", fenced(expected)});
        ASSERT_EQ(refused.lines.size(), 1u) << refused.err;
        EXPECT_EQ(refused.lines[0], (Json{{"ok", false}, {"error", "database_scope_changed"}})) << expected;
    }
    EXPECT_EQ(test_support::sqlite_dump(stray), before);

    // The registered database of the interface's schema: the service runs on it.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
    test_support::install_school_db(db);
    {
        // The inner block closes this plain connection before the harness process opens the same
        // file.
        auto conn = test_support::open_plain(db);
        insert_row(conn, Row{});
    }
    Json opts = send_failure(Row{});
    opts["expectedDbPath"] = address;
    opts["expectedStatus"] = "sending";
    opts["attemptToken"] = "";
    // Two commands in one run: the first queues the fallback and the second finds it already
    // there.
    auto queued = harness({"queue_unsubscribe_fallback", Json{{"opts", opts}}.dump(), "queue_unsubscribe_fallback",
                           Json{{"opts", opts}}.dump()});
    ASSERT_EQ(queued.lines.size(), 2u) << queued.err;
    EXPECT_EQ(queued.lines[0]["value"], (Json{{"handled", true}, {"queued", true}, {"client_msg_id", kFallbackId}}));
    EXPECT_EQ(queued.lines[1]["value"], (Json{{"handled", true}, {"queued", false}, {"client_msg_id", kFallbackId}}));

    // A key given twice in the command's JSON text is refused.
    auto twice = harness({"queue_unsubscribe_fallback", R"({"opts":{"accountEmail":"a@ecole.fr","accountEmail":"b@ecole.fr"}})"});
    ASSERT_EQ(twice.lines.size(), 1u) << twice.err;
    EXPECT_EQ(twice.lines[0]["ok"], false);
    EXPECT_NE(twice.lines[0]["error"].get<std::string>().find("duplicate field `accountEmail`"), std::string::npos)
        << twice.lines[0].dump();
}
