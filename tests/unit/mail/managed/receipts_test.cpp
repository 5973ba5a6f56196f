// Attempt receipts and projections on real database files made by the interface's schema:
// the table the interface creates is the one the send creates, a stored fact edited by hand no
// longer verifies, the proof chain admits one writer per version, the projection's
// compare-and-set, and the ledger of closing receipts that could not be written (a trigger of
// the test refuses the write, in the same process as the sends that follow).
#include <fstream>
#include <thread>

#include "db/conn.hpp"
#include "mail/smtp_client/managed/execute.hpp"
#include "mail/smtp_client/managed/projection.hpp"
#include "mail/smtp_client/managed/receipt.hpp"
#include "mail/smtp_client/managed/scope.hpp"
#include "runtime/paths.hpp"
#include "unit/mail/managed/managed_fixture.hpp"

namespace vantrel::managed_test {
namespace {

using namespace smtp_client::managed;

// Keeps only the non-space characters of an SQL text and skips lines that start with "--". Two
// schema texts therefore compare equal when they differ only in layout and whole-line comments.
std::string without_white_space(const std::string& sql) {
    std::string out;
    std::istringstream in(sql);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("--", 0) == 0) continue;
        for (char c : line)
            if (!std::isspace(static_cast<unsigned char>(c))) out += c;
    }
    return out;
}

// Opens an already existing database file through sync_bulk's opener.
db::Connection open(const fs::path& db) { return sync_bulk::open_existing_conn(db).value(); }

// A 'sending' row of `space` with its stored receipt, as a reservation leaves them.
Receipt reserved(const ManagedSpace& space, int64_t id, const std::string& token) {
    // Leaves the row as a reservation would: status 'sending', this token, and a claim time of
    // 08:00:00 that the projection later compares against.
    space.sql("UPDATE smtp_outbox SET status='sending',attempt_token='" + token + "',claimed_at='2026-01-01 08:00:00' WHERE id=" +
              std::to_string(id));
    Receipt r;
    r.token = token;
    r.outbox_id = id;
    r.client_msg_id = space.scalar("SELECT client_msg_id FROM smtp_outbox WHERE id=" + std::to_string(id));
    r.school_id = space.space;
    r.account = space.user;
    // Fixed facts: a 64-character hash, the Message-ID the projection cases match against, and a
    // slimmed payload.
    r.request_hash = std::string(64, 'a');
    r.message_id = "<1.2.3@ac-test.fr>";
    r.sent_payload = R"({"to":"p@ac-test.fr","subject":"S"})";
    r.started_at = "2026-01-01 08:00:00";
    // Sealing yields the proof_hash bound at ?10, so the inserted row verifies when it is loaded.
    r = Receipt::seal(r).value();
    auto c = open(space.db);
    // The open receipt has no completion time, smtp_outcome 'unknown', school_account 0, and no
    // scope or archive folder.
    auto s = c.prepare("INSERT INTO smtp_attempt_receipts(token,outbox_id,client_msg_id,school_id,account,request_hash,message_id,"
                       "school_account,sent_scope_json,archive_folder,sent_payload,started_at,smtp_outcome,proof_hash) "
                       "VALUES(?1,?2,?3,?4,?5,?6,?7,0,NULL,NULL,?8,?9,'unknown',?10)").value();
    (void)s.bind_text(1, r.token);
    (void)s.bind_int64(2, r.outbox_id);
    (void)s.bind_text(3, r.client_msg_id);
    (void)s.bind_text(4, r.school_id);
    (void)s.bind_text(5, r.account);
    (void)s.bind_text(6, r.request_hash);
    (void)s.bind_text(7, r.message_id);
    (void)s.bind_text(8, r.sent_payload);
    (void)s.bind_text(9, r.started_at);
    (void)s.bind_text(10, r.proof_hash);
    // Throws so that a failed insert stops the test instead of leaving a 'sending' row without its
    // receipt.
    if (!s.run()) throw std::runtime_error("insert receipt");
    return r;
}

// Builds the next version of a receipt: it keeps the completion time or sets 08:00:03, replaces
// the outcomes and MIME, and reseals. Archive and MIME default to empty, so next_of(x, "accepted",
// "accepted") drops x's MIME. Because the time is fixed, building the same step twice yields equal
// receipts.
Receipt next_of(Receipt r, std::string outcome, std::optional<std::string> archive = std::nullopt,
                std::optional<std::string> mime = std::nullopt) {
    r.completed_at = r.completed_at.value_or("2026-01-01 08:00:03");
    r.smtp_outcome = std::move(outcome);
    r.archive_outcome = std::move(archive);
    r.archive_mime = std::move(mime);
    return Receipt::seal(std::move(r)).value();
}

TEST(SmtpManagedReceipts, TheSendCreatesTheInterfacesTableAndNeedsItsOutboxColumn) {
    // The interface's migration file, read from the source tree.
    std::ifstream in(std::string(VANTREL_SOURCE_DIR) + "/ui/src/core/db/schema/660WriterSmtpAttempts.sql");
    std::stringstream file;
    file << in.rdbuf();
    EXPECT_EQ(without_white_space(std::string(kReceiptsSchema)), without_white_space(file.str()));

    ManagedSpace space;
    // Dropping the table makes ensure_schema create it again; the count of 2 checks that both the
    // table and its index exist.
    space.sql("DROP TABLE smtp_attempt_receipts");
    auto c = open(space.db);
    ASSERT_TRUE(ensure_schema(c));
    EXPECT_EQ(space.scalar("SELECT count(*) FROM sqlite_master WHERE name IN ('smtp_attempt_receipts','idx_smtp_attempt_intent')"), "2");

    test_support::TempHome home;
    const auto bare = home.home() / "bare.db";
    // An outbox with only two columns: ensure_schema refuses it with smtp_schema_missing and
    // creates no table, which the sqlite command line confirms with "0" and its trailing newline.
    test_support::run_sql(bare, "CREATE TABLE smtp_outbox(id INTEGER PRIMARY KEY, client_msg_id TEXT)");
    auto b = open(bare);
    EXPECT_EQ(ensure_schema(b).error(), "smtp_schema_missing");
    EXPECT_EQ(test_support::sqlite_cli(bare, "SELECT count(*) FROM sqlite_master WHERE name='smtp_attempt_receipts'"), "0\n");
}

TEST(SmtpManagedReceipts, AnyFactEditedByHandNoLongerVerifies) {
    ManagedSpace space;
    const int64_t id = space.queue(space.payload());
    const std::string token = fresh_token();
    const Receipt open_receipt = reserved(space, id, token);
    const Receipt accepted = next_of(open_receipt, "accepted", "not_attempted", "From: a\r\n\r\nx");
    {
        auto c = open(space.db);
        // Closes the open receipt as accepted with the copy not attempted; loading must give back
        // exactly what was written.
        ASSERT_TRUE(write_receipt(c, open_receipt, accepted));
        EXPECT_EQ(*load_receipt(c, token).value(), accepted);
    }
    const std::string backup = test_support::sqlite_cli(space.db, "SELECT quote(archive_mime) FROM smtp_attempt_receipts");
    // Each pair sets one column to a value that differs from the sealed fact.
    const std::vector<std::pair<std::string, std::string>> edits{
        {"outbox_id", "outbox_id+1"}, {"client_msg_id", "'x'"}, {"school_id", "'x'"}, {"account", "'x'"},
        {"request_hash", "'x'"}, {"message_id", "'<x@y>'"}, {"school_account", "1"}, {"sent_scope_json", "'{}'"},
        {"archive_folder", "'Envoyés'"}, {"sent_payload", "'{}'"}, {"started_at", "'2026-01-01 08:00:01'"},
        {"completed_at", "'2026-01-01 08:00:04'"}, {"failure_kind", "'x'"}, {"archive_outcome", "'rejected'"},
        {"archive_target", "'Sent'"}, {"archive_mime", "X'00'"},
    };
    for (const auto& [column, value] : edits) {
        const std::string where = " WHERE token='" + token + "'";
        // The table's key and the token itself are edited through a copy of the row.
        test_support::sqlite_cli(space.db, "CREATE TABLE keep AS SELECT * FROM smtp_attempt_receipts;"
                                           "UPDATE smtp_attempt_receipts SET " + column + "=" + value + where);
        auto c = open(space.db);
        auto loaded = load_receipt(c, token);
        // A load that succeeds yields "loaded", which fails the expectation and names the edited
        // column.
        EXPECT_EQ(loaded ? std::string("loaded") : loaded.error(), "smtp_receipt_inconsistent") << column;
        // Restores the intact row from the copy and drops the copy, so the next edit starts from
        // the verified receipt and CREATE TABLE keep does not collide.
        test_support::sqlite_cli(space.db, "DELETE FROM smtp_attempt_receipts; INSERT INTO smtp_attempt_receipts SELECT * FROM keep;"
                                           "DROP TABLE keep");
    }
    auto c = open(space.db);
    // With every edit undone, the receipt verifies again.
    EXPECT_EQ(*load_receipt(c, token).value(), accepted);
    // A token with no receipt loads as an empty result, not as an error.
    EXPECT_FALSE(load_receipt(c, fresh_token()).value());
    (void)backup;
}

TEST(SmtpManagedReceipts, TheProofChainAdmitsOneWriterPerVersion) {
    ManagedSpace space;
    const int64_t id = space.queue(space.payload());
    const std::string token = fresh_token();
    const Receipt opening = reserved(space, id, token);
    const Receipt owed = next_of(opening, "accepted", "not_attempted", "mime");
    auto c = open(space.db);
    // Not straight from a copy owed to a copy made; through "unknown" it goes.
    ASSERT_TRUE(write_receipt(c, opening, owed));
    ASSERT_TRUE(write_receipt(c, opening, owed));  // the same step again: nothing to do
    const Receipt done = next_of(owed, "accepted", "accepted");
    // Built from owed with the archive "accepted"; writing it over owed is refused.
    EXPECT_EQ(write_receipt(c, owed, done).error(), "smtp_receipt_inconsistent");
    // The copy moves to 'unknown' first, keeping its MIME, and that step is admitted.
    const Receipt trying = next_of(owed, "accepted", "unknown", "mime");
    ASSERT_TRUE(write_receipt(c, owed, trying));

    // Two writers holding the same version: exactly one advances it.
    const Receipt refused_copy = next_of(trying, "accepted", "rejected", "mime");
    // Each writer fills its own slot; the "unset" error stays until that thread ends.
    std::vector<Result<Unit>> outcomes(2, err("unset"));
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; ++i)
        writers.emplace_back([&, i] {
            // Each writer opens its own connection, so the two writes meet in the database and not
            // on one handle.
            auto own = open(space.db);
            outcomes[i] = write_receipt(own, trying, i == 0 ? done : refused_copy);
        });
    for (auto& w : writers) w.join();
    // Both start from `trying`. Once one advances the stored version, the other's previous version
    // no longer matches, so exactly one write succeeds.
    EXPECT_EQ(outcomes[0].ok() + outcomes[1].ok(), 1);
    for (const auto& o : outcomes)
        if (!o) {
            EXPECT_EQ(o.error(), "smtp_receipt_inconsistent");
        }
    const Receipt stored = *load_receipt(c, token).value();
    EXPECT_TRUE(stored == done || stored == refused_copy);

    // A closed refusal never changes; an open receipt closed "unknown" neither.
    const int64_t other = space.queue(space.payload());
    const std::string t2 = fresh_token();
    const Receipt open2 = reserved(space, other, t2);
    // An open receipt closed 'unknown', with no archive values.
    const Receipt unknown = next_of(open2, "unknown");
    ASSERT_TRUE(write_receipt(c, open2, unknown));
    // A closed 'unknown' admits no further step to accepted.
    EXPECT_EQ(write_receipt(c, unknown, next_of(unknown, "accepted", "not_attempted", "m")).error(), "smtp_receipt_inconsistent");
    // open2 is no longer the stored version, so writing from it is refused.
    EXPECT_EQ(write_receipt(c, open2, next_of(open2, "rejected")).error(), "smtp_receipt_inconsistent");
    // A default receipt given as the previous version matches nothing stored.
    EXPECT_EQ(write_receipt(c, Receipt{}, next_of(open2, "rejected")).error(), "smtp_receipt_inconsistent");
}

TEST(SmtpManagedReceipts, TheProjectionIsACompareAndSetOnTheClaim) {
    ManagedSpace space;
    auto c = open(space.db);
    struct Case {
        const char* name;
        std::string before;  // SQL applied to the row after the claim
        bool answer;
        std::string status;
    };
    // Each case closes a fresh receipt as accepted with the copy made, alters the claimed row,
    // then projects; `answer` is project's result and `status` is the row afterwards. The claim
    // was made at 08:00:00, so 08:00:09 no longer matches and the row stays 'sending'. A row
    // already sent with the receipt's Message-ID <1.2.3@ac-test.fr> answers true without a change.
    const std::vector<Case> cases{
        {"claimed as the receipt says", "", true, "sent"},
        {"claimed at another time", "claimed_at='2026-01-01 08:00:09'", false, "sending"},
        {"claimed by another attempt", "attempt_token='" + std::string(32, '9') + "'", false, "sending"},
        {"already sent with this Message-ID", "status='sent',provider_msg_id='<1.2.3@ac-test.fr>'", true, "sent"},
        {"already sent with another", "status='sent',provider_msg_id='<autre@ac-test.fr>'", false, "sent"},
        {"set back to pending", "status='pending'", false, "pending"},
    };
    for (const auto& k : cases) {
        const int64_t id = space.queue(space.payload());
        const std::string token = fresh_token();
        const Receipt opening = reserved(space, id, token);
        const Receipt done = next_of(opening, "accepted", "accepted");
        ASSERT_TRUE(write_receipt(c, opening, done));
        if (!k.before.empty()) space.sql("UPDATE smtp_outbox SET " + k.before + " WHERE id=" + std::to_string(id));
        // The third argument is false here; the refusal below shows that only true lets a
        // rejection close the row.
        auto p = project(c, done, false);
        ASSERT_TRUE(p) << k.name << ": " << p.error();
        EXPECT_EQ(p.value(), k.answer) << k.name;
        EXPECT_EQ(space.row(id)["status"], k.status) << k.name;
    }
    // The receipt to project must be the stored one.
    const int64_t id = space.queue(space.payload());
    const Receipt opening = reserved(space, id, fresh_token());
    // The stored receipt is still the open one, so projecting a closed version that was never
    // written fails.
    EXPECT_EQ(project(c, next_of(opening, "unknown"), false).error(), "smtp_receipt_inconsistent");
    // A refusal closes the row only when stale.
    ASSERT_TRUE(write_receipt(c, opening, next_of(opening, "rejected")));
    // Rebuilt from the same inputs, this equals the receipt just written, because next_of fixes
    // the completion time.
    const Receipt rejected = next_of(opening, "rejected");
    EXPECT_FALSE(project(c, rejected, false).value());
    EXPECT_TRUE(project(c, rejected, true).value());
    // The projected refusal marks the row as a client error.
    EXPECT_EQ(space.row(id)["error_kind"], "client");
}

// A transport that answers without a network, and may break the receipt's closing write.
class ScriptedTransport final : public Transport {
public:
    // What submit reports; tests switch it between sends.
    SubmitOutcome::Case answer = SubmitOutcome::Case::Accepted;
    // Runs inside submit, so a test can change the database between the start of the attempt and
    // its closing write.
    std::function<void()> during;
    // Counts submissions, so a test can show that a replay sent nothing.
    int calls = 0;
    SubmitOutcome submit(const smtp_client::SendMailOptions&, const smtp_client::PreparedMail&) override {
        ++calls;
        if (during) during();
        SubmitOutcome o{answer, {}};
        // Any answer other than Accepted carries a permanent failure.
        if (answer != SubmitOutcome::Case::Accepted) o.failure = smtp_client::SendResult::fail("SMTP send: refusé", "permanent");
        return o;
    }
    std::optional<std::string> password() const override { return std::nullopt; }
};

// The fixture's JSON request converted to the typed request.
ManagedSendRequest send_request(const ManagedSpace& space, int64_t id, const std::string& token) {
    return space.request(id, token).get<ManagedSendRequest>();
}

TEST(SmtpManagedReceipts, AClosingReceiptThatCannotBeWrittenIsKeptAndWrittenByTheNextSend) {
    ManagedSpace space;
    const fs::path config = paths::base_dir("$APPCONFIG").value();
    const int64_t first = space.queue(space.payload());
    const std::string token = fresh_token();
    const ManagedSendRequest request = send_request(space, first, token);
    ScriptedTransport transport;
    // The trigger refuses any update that fills completed_at on an open receipt, so the send's
    // closing write fails after the server has accepted.
    transport.during = [&] {
        space.sql("CREATE TRIGGER refuse_close BEFORE UPDATE OF completed_at ON smtp_attempt_receipts WHEN OLD.completed_at IS NULL "
                  "BEGIN SELECT RAISE(ABORT,'refused by the test'); END");
    };
    auto sent = execute_in(space.home.app_data(), config, request, transport);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent.value().smtp_outcome, "accepted");
    // The server accepted, but neither the receipt nor the row could be closed, and no Sent copy
    // was tried.
    EXPECT_FALSE(sent.value().receipt_committed);
    EXPECT_FALSE(sent.value().outbox_projected);
    EXPECT_EQ(sent.value().archive_outcome, "not_attempted");
    EXPECT_EQ(space.row(first)["status"], "sending");

    // The same token is answered from the ledger, nothing sent; the entry stays while the write fails.
    transport.during = nullptr;
    // The same request again: the answer comes from the kept entry, and calls staying at 1 shows
    // that nothing was sent.
    auto again = execute_in(space.home.app_data(), config, request, transport);
    ASSERT_TRUE(again);
    EXPECT_EQ(again.value().smtp_outcome, "accepted");
    EXPECT_FALSE(again.value().receipt_committed);
    EXPECT_EQ(transport.calls, 1);
    // Another attempt with the same token and another mail conflicts with the entry.
    ManagedSendRequest changed = request;
    // Same token with a different summary, so the request no longer matches the kept entry.
    changed.sent_payload = R"({"autre":true})";
    EXPECT_EQ(execute_in(space.home.app_data(), config, changed, transport).error(), "smtp_attempt_conflict");

    // A reconciliation leaves the row alone while its entry waits.
    auto reconciled = reconcile_in(space.home.app_data(), config, ReconcileRequest{space.address(), space.space});
    ASSERT_TRUE(reconciled) << reconciled.error();
    // The row stays 'sending' while its closing receipt exists only in the ledger.
    EXPECT_EQ(reconciled.value().projected, 0u);
    EXPECT_EQ(space.row(first)["status"], "sending");

    // The next send on the database, whatever its token, writes and projects the entry first.
    space.sql("DROP TRIGGER refuse_close");
    // The second send is refused so that its own outcome cannot be mistaken for the first row's.
    transport.answer = SubmitOutcome::Case::Rejected;
    const int64_t second = space.queue(space.payload());
    // With the trigger gone, this send first writes the kept receipt and projects it. The first
    // row becomes sent, and its payload records the copy still owed under archive_debt.
    auto other = execute_in(space.home.app_data(), config, send_request(space, second, fresh_token()), transport);
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other.value().smtp_outcome, "rejected");
    const json row = space.row(first);
    EXPECT_EQ(row["status"], "sent");
    EXPECT_TRUE(json::parse(row["payload"].get<std::string>()).contains("archive_debt"));
    EXPECT_EQ(space.scalar("SELECT archive_outcome FROM smtp_attempt_receipts WHERE token='" + token + "'"), "not_attempted");

    // The first token again: from the stored receipt now, still nothing sent.
    auto replayed = execute_in(space.home.app_data(), config, request, transport);
    ASSERT_TRUE(replayed);
    // The stored receipt answers now, committed and projected; the two calls are the first send
    // and the second row's.
    EXPECT_TRUE(replayed.value().receipt_committed);
    EXPECT_TRUE(replayed.value().outbox_projected);
    EXPECT_EQ(transport.calls, 2);
}

}  // namespace
}  // namespace vantrel::managed_test

namespace vantrel::managed_test {
namespace {

TEST(SmtpManagedReceipts, TheScopeCheckFollowsTheMailSettings) {
    ManagedSpace space;
    const std::string me = space.user;
    // Settings are applied on top of account_email, and payload_extra is merged into the payload
    // given to check_scope. The sender, the optional append folder and the sentScope go into the
    // request.
    struct Case {
        const char* name;
        std::map<std::string, std::string> settings;
        json payload_extra;
        std::string from;
        std::optional<std::string> append_folder;
        json scope;
        std::string answer;  // "school", "personal" or the refusal
    };
    const std::vector<Case> cases{
        {"personal, no school box", {}, json::object(), me, std::nullopt, nullptr, "personal"},
        {"sender differs in letter case only", {}, json::object(), "DIRECTRICE@ac-test.fr", std::nullopt, nullptr, "personal"},
        {"login differs in case", {{"account_imap_user", "Directrice@ac-test.fr"}}, json::object(), me, std::nullopt, nullptr,
         "smtp_account_scope_changed"},
        {"other sender", {}, json::object(), "autre@ac-test.fr", std::nullopt, nullptr, "smtp_sender_scope_changed"},
        {"school box needs the personal scope", {{"school_box_path", "Ecole/INBOX"}}, json::object(), me, std::nullopt, nullptr,
         "smtp_archive_scope_changed"},
        {"personal scope under the root", {{"school_box_path", "Ecole/INBOX"}}, json::object(), me, std::nullopt,
         {{"role", "personal"}, {"schoolRoot", "Ecole/"}}, "personal"},
        {"a root under the view prefix is none", {{"school_box_path", "__ECOLE__/INBOX"}}, json::object(), me, std::nullopt, nullptr,
         "personal"},
        {"payload's folder without scope", {{"school_box_path", "Ecole/INBOX"}}, {{"append_folder", "Envoyés"}}, me,
         std::string("Envoyés"), nullptr, "personal"},
        {"school identity inside the personal account",
         {{"school_box_path", "Ecole/INBOX"}, {"school_email", "ecole@ac-test.fr"}}, {{"sender_identity", "school"}},
         "Ecole@ac-test.fr", std::nullopt, {{"role", "school"}, {"schoolRoot", "Ecole/"}}, "personal"},
        {"payload identity wins over the default",
         {{"send_identity_default", "nominative"}, {"school_email", "ecole@ac-test.fr"}}, {{"sender_identity", "school"}},
         me, std::nullopt, {{"role", "school"}, {"schoolRoot", ""}}, "smtp_sender_scope_changed"},
        {"separate school account", {{"mailbox_layout", "separee"}, {"school_account_email", me}}, {{"sender_identity", "school"}},
         me, std::nullopt, nullptr, "school"},
        {"other identity", {}, {{"sender_identity", "direction"}}, me, std::nullopt, nullptr, "smtp_archive_scope_changed"},
        {"demonstration first", {{"showcase_seed", "x"}, {"account_email", ""}}, json::object(), me, std::nullopt, nullptr,
         "smtp_showcase_blocked"},
    };
    auto c = open(space.db);
    for (const auto& k : cases) {
        // Each case starts with only account_email set, holding the account's user.
        space.sql("DELETE FROM settings WHERE key<>'account_email'; UPDATE settings SET value=" + ManagedSpace::quote(me) +
                  " WHERE key='account_email'");
        for (const auto& [key, value] : k.settings) space.setting(key, value);
        // A new row for each case; its request then gets the case's sender, folder and scope.
        json request = space.request(space.queue(space.payload()), fresh_token());
        request["message"]["fromEmail"] = k.from;
        if (k.append_folder) request["message"]["appendFolder"] = *k.append_folder;
        request["sentScope"] = k.scope;
        // The payload given to check_scope is built here with the case's extras, while the queued
        // row keeps the plain payload.
        json queued = space.payload();
        queued.update(k.payload_extra);
        // Answers true for the school account and false for the personal one, or fails with the
        // refusal.
        auto flag = check_scope(c, request.get<ManagedSendRequest>(), queued);
        EXPECT_EQ(flag ? std::string(flag.value() ? "school" : "personal") : flag.error(), k.answer) << k.name;
    }
}

}  // namespace
}  // namespace vantrel::managed_test
