// The receipted-write frame with a small note writer, on real space databases opened through
// the space connection helper.
#include "operation_contract/receipted_write.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "spaces/registry.hpp"
#include "support/settings_db.hpp"
#include "support/temp_home.hpp"

using namespace vantrel;
using namespace vantrel::operation_contract;
namespace fs = std::filesystem;

namespace {

// Both spaces get these two tables; receipts are keyed by operation_id, so one operation id holds
// at most one stored answer.
constexpr const char* kSchema =
    "CREATE TABLE notes (id TEXT PRIMARY KEY, body TEXT NOT NULL);"
    "CREATE TABLE note_write_receipts (operation_id TEXT PRIMARY KEY, request_hash TEXT NOT NULL,"
    " kind TEXT NOT NULL, context_json TEXT, result_json TEXT NOT NULL);";

// Declared ahead so marked_note_traits can start from the required traits.
const WriterTraits& note_traits(ContextRule rule);

// A writer that marks its refusals before the database and names its disagreeing receipts.
const WriterTraits& marked_note_traits() {
    // Built once from the required traits with two changes: a code of its own for a stored receipt
    // that disagrees, and a prefix for refusals made before the database.
    static const WriterTraits marked = [] {
        WriterTraits t = note_traits(ContextRule::Required);
        t.codes.receipt_disagrees = "note_write_receipt_unreadable";
        t.refused_before_effect = "note_write_refused_before_effect:";
        return t;
    }();
    return marked;
}

const WriterTraits& note_traits(ContextRule rule) {
    static const auto make = [](ContextRule r) {
        // One kind, "create", length-framed hashes and a 256-byte payload limit; the sql_error
        // text takes the database message in place of {}.
        return WriterTraits{.receipts_table = "note_write_receipts",
                            .framing = RequestFraming::LengthFramed,
                            .largest_payload = 256,
                            .kinds = {"create"},
                            .context_rule = r,
                            .codes = {.invalid_operation = "note_write_invalid_operation",
                                      .hash_mismatch = "note_write_hash_mismatch",
                                      .context_invalid = "note_write_context_invalid",
                                      .operation_mismatch = "note_write_operation_mismatch",
                                      .receipt_unreadable = "note_write_receipt_unreadable",
                                      .receipt_unconfirmed = "note_write_receipt_unconfirmed"},
                            .sql_error = "note_write_sql: {}"};
    };
    // Both variants are built once; the rule only picks between them.
    static const WriterTraits required = make(ContextRule::Required), nullable = make(ContextRule::Nullable);
    return rule == ContextRule::Required ? required : nullable;
}

// Creates one note; a note whose id exists already is an expected conflict.
class NoteWriter : public ReceiptedWriter {
public:
    explicit NoteWriter(ContextRule rule = ContextRule::Required) : rule_(rule) {}
    // The marked copy wins over the constructor's rule when marked is set.
    const WriterTraits& traits() const override { return marked ? marked_note_traits() : note_traits(rule_); }

    Result<Unit> prepare(db::Connection& conn) override {
        // Without a hook, preparation succeeds with nothing done.
        if (!during_prepare) return Unit{};
        return during_prepare(conn);
    }

    Result<Unit> validate(const WriteRequest& request) override {
        // Parsing with exceptions off yields a discarded value on bad text, which is not an object
        // and so lands in the same refusal as a payload of the wrong shape.
        Json payload = Json::parse(request.payloadJson, nullptr, false);
        if (!payload.is_object() || !payload.value("id", Json()).is_string() || !payload.value("body", Json()).is_string())
            return err("note_write_invalid_payload");
        // id_ and body_ carry the payload to apply(), so validate() has to run first.
        id_ = payload["id"];
        body_ = payload["body"];
        return Unit{};
    }

    Result<Effect> apply(db::Connection& conn) override {
        // Counted at entry, so a write that is later rolled back still counts as an application.
        ++applied;
        if (during_apply) during_apply();
        // ON CONFLICT DO NOTHING makes an existing id a no-op, which changes() reports as 0 rows.
        auto stmt = conn.prepare("INSERT INTO notes(id, body) VALUES(?1, ?2) ON CONFLICT(id) DO NOTHING");
        if (!stmt) return Error{stmt.error()};
        (void)stmt.value().bind_text(1, id_);
        (void)stmt.value().bind_text(2, body_);
        if (auto ran = stmt.value().run(); !ran) return Error{ran.error()};
        // An existing id is an expected conflict; the tests show this Effect stored as a receipt
        // with outcome "rejected" and this result.
        if (conn.changes() == 0) return Effect{true, {{"reason", "duplicate"}, {"id", id_}}};
        // Fails after the row is in; the tests show that neither the note nor a receipt remains
        // afterwards.
        if (fail_after_insert) return err("note_write_effect_unconfirmed");
        return Effect{false, {{"id", id_}, {"body", body_}}};
    }

    // Shared by every writer and atomic because thirty-two threads write at once; SetUp resets it.
    inline static std::atomic<int> applied{0};
    // Runs inside apply(), before the insert.
    std::function<void()> during_apply;
    // Runs from prepare(), on the opened connection.
    std::function<Result<Unit>(db::Connection&)> during_prepare;
    bool marked = false;
    bool fail_after_insert = false;

private:
    ContextRule rule_;
    std::string id_, body_;
};

// The seven-member receipt of an answer.
Result<WriteReceipt> as_receipt(const Result<nlohmann::ordered_json>& answer) {
    // An error answer passes through unchanged; otherwise the answer is read as a WriteReceipt.
    if (!answer) return Error{answer.error()};
    return WriteReceipt::from_json_value(answer.value());
}

// Each test gets a temporary home with two registered spaces, a and b, each holding a database
// with kSchema.
class ReceiptedWrite : public ::testing::Test {
protected:
    void SetUp() override {
        NoteWriter::applied = 0;
        // Space a starts active; the switch test later sets active to "b".
        spaces::Registry r{1, "a", {{"a", "A", "spaces/a", "t", std::nullopt, std::nullopt},
                                    {"b", "B", "spaces/b", "t", std::nullopt, std::nullopt}}};
        ASSERT_TRUE(spaces::save(app, r).ok());
        // Space c is never created, so its address names a database that does not exist.
        for (const char* s : {"a", "b"}) test_support::run_sql(app / "spaces" / s / "vantrel.db", kSchema);
    }

    // The address form the hashes and receipts use: "sqlite:" followed by the database path.
    std::string address(const char* space) const { return "sqlite:" + (app / "spaces" / space / "vantrel.db").string(); }

    // intentId and generation both take the operation id; the step is local.commit and the school
    // defaults to a.
    Json context(const std::string& operation_id, const char* school = "a") const {
        return {{"intentId", operation_id}, {"schoolId", school},         {"accountId", nullptr},
                {"objectId", "note:new"},   {"generation", operation_id}, {"ownerId", "composant-1"},
                {"step", "local.commit"},   {"targetId", nullptr}};
    }

    WriteRequest request(const std::string& expected, const std::string& operation_id, const std::string& payload,
                         const Json& ctx) const {
        // The hash covers the expected address, the kind and the payload, with length framing as
        // the traits require. A request built here matches unless a case changes a member
        // afterwards.
        Json r = {{"kind", "create"},
                  {"payloadJson", payload},
                  {"requestHash", length_framed_request_hash(expected, "create", payload)},
                  {"operationId", operation_id},
                  {"operationContext", ctx}};
        // Read under Nullable so cases can drop or null the context later; the writer's own rule
        // then decides.
        return WriteRequest::from_json_value(r, ContextRule::Nullable).value();
    }
    WriteRequest request(const std::string& operation_id, const std::string& payload) const {
        return request(address("a"), operation_id, payload, context(operation_id));
    }

    Result<WriteReceipt> write(const WriteRequest& r, const std::string& expected, NoteWriter& writer) const {
        // The school filter for the database is the context's schoolId, or none when there is no
        // context.
        const auto filter = r.operationContext ? r.operationContext->schoolId : std::nullopt;
        return as_receipt(run_receipted_write(writer, expected, r, space_write_database(app, config, expected, filter)));
    }
    Result<WriteReceipt> write(const WriteRequest& r) const {
        // A fresh writer, so per-writer hooks never carry over; the applied counter still does.
        NoteWriter writer;
        return write(r, address("a"), writer);
    }

    int64_t count(const char* table, const char* space = "a") const {
        // A separate read-only connection, so the counts reflect what was committed.
        auto c = db::Connection::open(app / "spaces" / space / "vantrel.db", SQLITE_OPEN_READONLY).value();
        auto s = c.prepare(std::string("SELECT count(*) FROM ") + table).value();
        (void)s.step();
        return s.column_int64(0);
    }

    std::string stored_result(const std::string& operation_id) const {
        auto c = db::Connection::open(app / "spaces/a/vantrel.db", SQLITE_OPEN_READONLY).value();
        auto s = c.prepare("SELECT result_json FROM note_write_receipts WHERE operation_id=?1").value();
        (void)s.bind_text(1, operation_id);
        // An empty string stands for no stored receipt.
        return s.step().value() ? std::string(s.column_text(0)) : std::string();
    }

    test_support::TempHome home;
    const fs::path app = home.app_data();
    const fs::path config = home.home() / ".config/vantrel";
};

// A database layer that must not be reached.
WriteDatabase untouchable(bool& touched) {
    // resolve_expected records that it was called and then fails, so a test can tell whether the
    // frame asked for the database at all.
    WriteDatabase d;
    d.resolve_expected = [&touched]() -> Result<fs::path> {
        touched = true;
        return err("database_missing");
    };
    return d;
}

}  // namespace

TEST_F(ReceiptedWrite, TheSameRequestTwiceGivesOneChangeAndTheSameReceipt) {
    const auto r = request("op-1", R"({"id":"n1","body":"Réunion"})");
    auto first = write(r);
    ASSERT_TRUE(first.ok()) << first.error();
    auto second = write(r);
    ASSERT_TRUE(second.ok()) << second.error();

    // Equal as values and identical once dumped, member order included.
    EXPECT_EQ(first.value(), second.value());
    EXPECT_EQ(Json(first.value()).dump(), Json(second.value()).dump());
    // One application only: the second write is answered from the stored receipt.
    EXPECT_EQ(NoteWriter::applied, 1);
    EXPECT_EQ(count("notes"), 1);
    EXPECT_EQ(count("note_write_receipts"), 1);

    const WriteReceipt& receipt = first.value();
    EXPECT_EQ(receipt.outcome, "accepted");
    EXPECT_EQ(receipt.expected_db_path, address("a"));
    EXPECT_EQ(receipt.request_hash, r.requestHash);
    EXPECT_EQ(receipt.operation_context, r.operationContext);
    EXPECT_EQ(receipt.result, (nlohmann::ordered_json{{"id", "n1"}, {"body", "Réunion"}}));
    // Stored as the compact receipt, members in their order.
    EXPECT_EQ(stored_result("op-1"), R"({"operation_id":"op-1","request_hash":")" + r.requestHash +
                                         R"(","kind":"create","operation_context":)" +
                                         r.operationContext->to_json_text() + R"(,"expected_db_path":")" +
                                         address("a") +
                                         R"(","outcome":"accepted","result":{"id":"n1","body":"Réunion"}})");
}

// Once op-1 is stored, any request under it that differs is refused, and the stored receipt stays
// as it was.
TEST_F(ReceiptedWrite, AnotherRequestUnderAKnownOperationIdIsRefused) {
    ASSERT_TRUE(write(request("op-1", R"({"id":"n1","body":"a"})")).ok());
    const std::string stored = stored_result("op-1");

    Json other_owner = context("op-1");
    other_owner["ownerId"] = "composant-2";
    const WriteRequest others[] = {
        request("op-1", R"({"id":"n2","body":"b"})"),                                       // another payload
        request(address("a"), "op-1", R"({"id":"n1","body":"a"})", other_owner),           // one member differs
    };
    for (const auto& r : others) {
        auto refused = write(r);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), "note_write_operation_mismatch");
    }
    EXPECT_EQ(NoteWriter::applied, 1);
    EXPECT_EQ(count("notes"), 1);
    EXPECT_EQ(stored_result("op-1"), stored);
}

TEST_F(ReceiptedWrite, StoredReceiptsThatDoNotAgreeAreRefused) {
    const auto r = request("op-1", R"({"id":"n1","body":"a"})");
    // Replaces the receipts table with one row for op-1 that matches r in every column but
    // result_json; %Q quotes each string for SQL.
    auto stored_row = [&](const std::string& result_json) {
        char* sql = sqlite3_mprintf("DELETE FROM note_write_receipts; INSERT INTO note_write_receipts VALUES(%Q,%Q,%Q,%Q,%Q);",
                                    "op-1", r.requestHash.c_str(), "create", r.operationContext->to_json_text().c_str(),
                                    result_json.c_str());
        test_support::run_sql(app / "spaces/a/vantrel.db", sql);
        sqlite3_free(sql);
    };
    // good is a receipt that agrees with r in every member; its result is empty and no note
    // exists.
    auto good = Json::parse(R"({"operation_id":"op-1","kind":"create","expected_db_path":"","outcome":"accepted","result":{}})");
    good["request_hash"] = r.requestHash;
    good["operation_context"] = r.operationContext->to_json_value();
    good["expected_db_path"] = address("a");

    // A copy of good with one member changed, dumped as text.
    auto with = [&](const char* member, Json value) {
        Json changed = good;
        changed[member] = std::move(value);
        return changed.dump();
    };
    struct Case {
        std::string result_json, error;
    } cases[] = {
        {"pas du JSON", "note_write_receipt_unreadable"},
        {R"({"operation_id":"op-1"})", "note_write_receipt_unreadable"},
        {with("outcome", "unknown"), "note_write_operation_mismatch"},
        {with("operation_id", "op-2"), "note_write_operation_mismatch"},
        {with("expected_db_path", address("b")), "note_write_operation_mismatch"},
    };
    // Text that does not parse, or lacks members, reads as unreadable. A readable receipt that
    // disagrees in outcome, operation id or address is a mismatch.
    for (const auto& c : cases) {
        stored_row(c.result_json);
        auto refused = write(r);
        ASSERT_FALSE(refused.ok()) << c.result_json;
        EXPECT_EQ(refused.error(), c.error) << c.result_json;
    }
    // The agreeing row is replayed as it stands: accepted, and apply() never runs.
    stored_row(good.dump());
    auto replayed = write(r);
    ASSERT_TRUE(replayed.ok()) << replayed.error();
    EXPECT_EQ(replayed.value().outcome, "accepted");
    EXPECT_EQ(NoteWriter::applied, 0);
}

// op-2 reuses the id n1, so the writer meets a conflict and the frame stores a rejected receipt.
TEST_F(ReceiptedWrite, AnExpectedConflictIsARejectedReceipt) {
    ASSERT_TRUE(write(request("op-1", R"({"id":"n1","body":"a"})")).ok());
    const auto again = request("op-2", R"({"id":"n1","body":"b"})");
    auto rejected = write(again);
    ASSERT_TRUE(rejected.ok()) << rejected.error();
    EXPECT_EQ(rejected.value().outcome, "rejected");
    EXPECT_EQ(rejected.value().result, (nlohmann::ordered_json{{"reason", "duplicate"}, {"id", "n1"}}));
    // Replaying op-2 returns the stored rejection; both operations keep a receipt over the single
    // note.
    auto replayed = write(again);
    ASSERT_TRUE(replayed.ok());
    EXPECT_EQ(replayed.value(), rejected.value());
    EXPECT_EQ(count("note_write_receipts"), 2);
    EXPECT_EQ(count("notes"), 1);
}

// Every refusal here comes before the database: untouchable records any attempt to resolve it.
TEST_F(ReceiptedWrite, RequestsOutOfBoundsOrWithoutAValidContextNeverReachTheDatabase) {
    const std::string ok_payload = R"({"id":"n1","body":"a"})";
    // Copies a valid request and then changes it without recomputing the hash, so some changes
    // also break the hash.
    auto with = [&](auto change) {
        WriteRequest r = request("op-1", ok_payload);
        change(r);
        return r;
    };
    // A context with one member changed; request() recomputes the hash, so only the context
    // differs.
    auto with_context = [&](const char* member, Json value) {
        Json ctx = context("op-1");
        ctx[member] = std::move(value);
        return request(address("a"), "op-1", ok_payload, ctx);
    };
    struct Case {
        const char* name;
        WriteRequest request;
        std::string error;
    } cases[] = {
        {"operation id of 201 bytes", with([](WriteRequest& r) { r.operationId = std::string(201, 'o'); }), "note_write_invalid_operation"},
        {"empty operation id", with([](WriteRequest& r) { r.operationId.clear(); }), "note_write_invalid_operation"},
        {"payload over the limit", request("op-1", R"({"id":"n1","body":")" + std::string(240, 'x') + "\"}"), "note_write_invalid_operation"},
        {"unknown kind", with([](WriteRequest& r) { r.kind = "delete"; }), "note_write_invalid_operation"},
        {"upper-case hash", with([](WriteRequest& r) { for (auto& ch : r.requestHash) ch = static_cast<char>(toupper(ch)); }), "note_write_hash_mismatch"},
        {"payload re-serialised", with([](WriteRequest& r) { r.payloadJson = R"({"body":"a","id":"n1"})"; }), "note_write_hash_mismatch"},
        {"hash of another address", request(address("b"), "op-1", ok_payload, context("op-1")), "note_write_hash_mismatch"},
        {"unreadable payload", request("op-1", R"({"id":1})"), "note_write_invalid_payload"},
        {"another step", with_context("step", "smtp.send"), "note_write_context_invalid"},
        {"empty school", with_context("schoolId", ""), "note_write_context_invalid"},
        {"no context", with([](WriteRequest& r) { r.operationContext.reset(); }), "note_write_context_invalid"},
    };
    for (auto& c : cases) {
        bool touched = false;
        NoteWriter writer;
        // Driven directly with the untouchable database instead of the space helper.
        auto refused = run_receipted_write(writer, address("a"), c.request, untouchable(touched));
        ASSERT_FALSE(refused.ok()) << c.name;
        EXPECT_EQ(refused.error(), c.error) << c.name;
        EXPECT_FALSE(touched) << c.name;
    }
    // At the bound itself the request passes.
    auto at_bound = request("op-1", R"({"id":"n1","body":")" + std::string(256 - 21, 'x') + "\"}");
    // The JSON around the body takes 21 bytes, so 235 x's give exactly the 256-byte limit. The 240
    // x's in the case above gave 261 bytes and were refused.
    ASSERT_EQ(at_bound.payloadJson.size(), 256u);
    EXPECT_TRUE(write(at_bound).ok());
    // An operation id of 200 bytes is the longest accepted.
    EXPECT_TRUE(write(request(std::string(200, 'o'), R"({"id":"n2","body":"a"})")).ok());
}

TEST_F(ReceiptedWrite, OnlyTheActiveSpaceDatabaseIsWritten) {
    // A link to space a's directory: the frame accepts a path that reaches the active database
    // through it.
    fs::create_directory_symlink(app / "spaces/a", home.home() / "lien");
    const std::string linked = "sqlite:" + (home.home() / "lien/vantrel.db").string();
    NoteWriter writer;
    auto through_link = write(request(linked, "op-1", R"({"id":"n1","body":"a"})", context("op-1")), linked, writer);
    ASSERT_TRUE(through_link.ok()) << through_link.error();
    // The receipt keeps the address as the request gave it, not the path behind the link.
    EXPECT_EQ(through_link.value().expected_db_path, linked);
    EXPECT_EQ(count("notes"), 1);

    struct Case {
        const char* name;
        std::string expected;
        const char* school;
        std::string error;
    } cases[] = {
        {"registered but inactive space", address("b"), "b", "database_scope_changed"},
        {"inactive space without school", address("b"), "a", "database_scope_changed"},
        {"school of another space", address("a"), "b", "database_scope_changed"},
        {"missing file", address("c"), "a", "database_missing"},
    };
    // Space b is registered but inactive, and a school other than the active space's is refused
    // the same way. Space c does not exist at all.
    for (const auto& c : cases) {
        NoteWriter w;
        auto refused = write(request(c.expected, "op-9", R"({"id":"n9","body":"a"})", context("op-9", c.school)), c.expected, w);
        ASSERT_FALSE(refused.ok()) << c.name;
        EXPECT_EQ(refused.error(), c.error) << c.name;
    }
    EXPECT_EQ(count("notes", "b"), 0);
    // A database that does not exist is reported, not created.
    EXPECT_FALSE(fs::exists(app / "spaces/c"));
    // Only the write through the link reached apply().
    EXPECT_EQ(NoteWriter::applied, 1);
}

TEST_F(ReceiptedWrite, ASwitchOfSpaceDuringTheWriteRollsItBack) {
    NoteWriter writer;
    // Makes b the active space while the write is in progress; the refusal and the empty tables
    // below show the note was rolled back.
    writer.during_apply = [&] {
        auto r = spaces::load_registry(app, false).value();
        r.active = "b";
        ASSERT_TRUE(spaces::save(app, r).ok());
    };
    auto refused = write(request("op-1", R"({"id":"n1","body":"a"})"), address("a"), writer);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "database_scope_changed");
    EXPECT_EQ(count("notes"), 0);
    EXPECT_EQ(count("note_write_receipts"), 0);
}

// After a failed effect, neither the note nor a receipt survives.
TEST_F(ReceiptedWrite, AFailedEffectLeavesNothing) {
    NoteWriter writer;
    writer.fail_after_insert = true;
    auto refused = write(request("op-1", R"({"id":"n1","body":"a"})"), address("a"), writer);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "note_write_effect_unconfirmed");
    EXPECT_EQ(count("notes"), 0);
    EXPECT_EQ(count("note_write_receipts"), 0);
    // Nothing was settled: the same request can still be done.
    EXPECT_TRUE(write(request("op-1", R"({"id":"n1","body":"a"})")).ok());
}

// A Nullable writer takes a request with no context and stores a receipt without one; the same
// database object serves every call.
TEST_F(ReceiptedWrite, ARequestWithoutContextForAWriterThatTakesNone) {
    WriteRequest r = request("op-1", R"({"id":"n1","body":"a"})");
    r.operationContext.reset();
    NoteWriter writer(ContextRule::Nullable);
    const auto database = space_write_database(app, config, address("a"), std::nullopt);
    auto first = as_receipt(run_receipted_write(writer, address("a"), r, database));
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_FALSE(first.value().operation_context);
    // The replay comes from the receipt, so applied stays at 1.
    auto again = as_receipt(run_receipted_write(writer, address("a"), r, database));
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again.value(), first.value());
    EXPECT_EQ(NoteWriter::applied, 1);
    // The same operation id with a context is another request.
    auto with_context = run_receipted_write(writer, address("a"), request("op-1", R"({"id":"n1","body":"a"})"), database);
    // Under op-1, a request with a context differs from the stored one without, so it is a
    // mismatch.
    ASSERT_FALSE(with_context.ok());
    EXPECT_EQ(with_context.error(), "note_write_operation_mismatch");
}

TEST_F(ReceiptedWrite, ThirtyTwoThreadsSendingOneRequestGiveOneEffect) {
    const auto r = request("op-1", R"({"id":"n1","body":"a"})");
    constexpr int kThreads = 32;
    // Each thread writes only its own slot; optional lets a slot stay empty until its answer
    // arrives.
    std::vector<std::optional<Result<WriteReceipt>>> answers(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // The latch releases all thirty-two threads together, so the writes race for op-1.
            start.arrive_and_wait();
            answers[i].emplace(write(r));
        });
    for (auto& t : threads) t.join();

    ASSERT_TRUE(answers[0]->ok()) << answers[0]->error();
    for (const auto& a : answers) {
        ASSERT_TRUE(a->ok()) << a->error();
        EXPECT_EQ(a->value(), answers[0]->value());
    }
    // Exactly one thread applied the effect; the others got its receipt.
    EXPECT_EQ(NoteWriter::applied, 1);
    EXPECT_EQ(count("notes"), 1);
    EXPECT_EQ(count("note_write_receipts"), 1);
}

// The marked writer's prefix appears on refusals from its own checks, not on those found when
// resolving the database.
TEST_F(ReceiptedWrite, AWritersPrefixMarksExactlyTheRefusalsBeforeTheDatabase) {
    auto marked_write = [&](const WriteRequest& r, const std::string& expected) {
        NoteWriter writer;
        writer.marked = true;
        return write(r, expected, writer);
    };
    WriteRequest too_long = request("op-1", R"({"id":"n1","body":"a"})");
    too_long.operationId = std::string(201, 'o');
    struct Case {
        WriteRequest request;
        std::string expected, error;
    } cases[] = {
        {too_long, address("a"), "note_write_refused_before_effect:note_write_invalid_operation"},
        {request("op-1", R"({"id":1})"), address("a"), "note_write_refused_before_effect:note_write_invalid_payload"},
        // Found only once the registry is read: no prefix, whatever the request holds.
        {request(address("c"), "op-1", R"({"id":"n1","body":"a"})", context("op-1")), address("c"), "database_missing"},
        {request(address("b"), "op-1", R"({"id":"n1","body":"a"})", context("op-1")), address("b"),
         "database_scope_changed"},
    };
    for (const auto& c : cases) {
        auto refused = marked_write(c.request, c.expected);
        ASSERT_FALSE(refused.ok()) << c.error;
        EXPECT_EQ(refused.error(), c.error);
    }
    EXPECT_EQ(NoteWriter::applied, 0);
}

TEST_F(ReceiptedWrite, AWriterNamesItsOwnCodeForAStoredReceiptThatDisagrees) {
    const auto r = request("op-1", R"({"id":"n1","body":"a"})");
    ASSERT_TRUE(write(r).ok());
    test_support::run_sql(app / "spaces/a/vantrel.db",
                          "UPDATE note_write_receipts SET result_json=replace(result_json,'\"accepted\"','\"unknown\"')");
    NoteWriter writer;
    writer.marked = true;
    auto refused = write(r, address("a"), writer);
    ASSERT_FALSE(refused.ok());
    // The marked writer's own code; without the override the same case gives the
    // operation-mismatch code.
    EXPECT_EQ(refused.error(), "note_write_receipt_unreadable");
    auto unmarked = write(r);
    ASSERT_FALSE(unmarked.ok());
    EXPECT_EQ(unmarked.error(), "note_write_operation_mismatch");
}

// A writer may set up its receipts table itself, on the connection, outside any transaction.
TEST_F(ReceiptedWrite, ThePreparationRunsOnTheOpenedConnectionBeforeTheTransaction) {
    // Without the table, only the preparation hook can make the write succeed.
    test_support::run_sql(app / "spaces/a/vantrel.db", "DROP TABLE note_write_receipts");
    NoteWriter writer;
    bool outside_transaction = false;
    writer.during_prepare = [&](db::Connection& conn) -> Result<Unit> {
        // autocommit() returning true means no transaction is open while the hook runs.
        outside_transaction = conn.autocommit();
        return conn.exec(
            "CREATE TABLE IF NOT EXISTS note_write_receipts (operation_id TEXT PRIMARY KEY, request_hash TEXT NOT NULL,"
            " kind TEXT NOT NULL, context_json TEXT, result_json TEXT NOT NULL)");
    };
    auto first = write(request("op-1", R"({"id":"n1","body":"a"})"), address("a"), writer);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_TRUE(outside_transaction);
    EXPECT_EQ(count("note_write_receipts"), 1);

    NoteWriter failing;
    // A preparation error is returned as it is and nothing is written; the note count stays at 1.
    failing.during_prepare = [](db::Connection&) -> Result<Unit> { return err("note_write_sql: disk I/O error"); };
    auto refused = write(request("op-2", R"({"id":"n2","body":"a"})"), address("a"), failing);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "note_write_sql: disk I/O error");
    EXPECT_EQ(count("notes"), 1);
}

// The reader also takes the five values as an array in member order; fewer values are refused with
// the expected length.
TEST(WriteRequestRecord, TheFiveValuesInOrderAreTheSameRequest) {
    const Json context = {{"intentId", "op-1"}, {"schoolId", "a"},   {"accountId", nullptr}, {"objectId", "o"},
                          {"generation", "g"},  {"ownerId", "c"},    {"step", "local.commit"}, {"targetId", nullptr}};
    const Json object = {{"kind", "create"}, {"payloadJson", "{}"}, {"requestHash", "h"}, {"operationId", "op-1"},
                         {"operationContext", context}};
    auto keyed = WriteRequest::from_json_value(object);
    auto listed = WriteRequest::from_json_value(Json::array({"create", "{}", "h", "op-1", context}));
    ASSERT_TRUE(keyed.ok() && listed.ok());
    EXPECT_EQ(listed.value().requestHash, "h");
    EXPECT_EQ(listed.value().operationContext, keyed.value().operationContext);
    auto short_list = WriteRequest::from_json_value(Json::array({"create", "{}", "h", "op-1"}));
    ASSERT_FALSE(short_list.ok());
    EXPECT_EQ(short_list.error(), "invalid length 4, expected struct WriteRequest with 5 elements");
}
