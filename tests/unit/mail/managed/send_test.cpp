// The managed send as the application runs it: smtp_send_managed through the test variant of
// the command harness, on a space database made by the interface's schema, against the SMTP
// peer and a real Dovecot; the reconciliation's five-minute and seven-day rules under faketime.
#include "unit/mail/managed/managed_fixture.hpp"

#include "util/text.hpp"

namespace vantrel::managed_test {
namespace {


// The harness under a clock moved `offset` ahead ("+5m", "+8d").
Run later(const std::string& offset, const std::vector<std::string>& args) {
    // The signed offset is passed to faketime, which moves the clock relative to the real time, so
    // each call sits at its own offset from now and not from the previous call; "+6d" and then
    // "+8d" are both measured from the real clock.
    return harness(args, {"faketime", "-f", offset});
}

// Reads the one receipt row for a token as JSON, or JSON null when there is none, so the tests can
// check one field at a time.
json receipt_of(const ManagedSpace& s, const std::string& token) {
    // The IS NOT NULL columns come back from SQLite as the integers 0 or 1, not as JSON booleans,
    // which is why has_mime is compared with 0 below.
    const std::string q = "SELECT json_object('smtp_outcome',smtp_outcome,'archive_outcome',archive_outcome,'failure_kind',"
                          "failure_kind,'has_mime',archive_mime IS NOT NULL,'completed',completed_at IS NOT NULL) "
                          "FROM smtp_attempt_receipts WHERE token=" + ManagedSpace::quote(token);
    const std::string row = s.scalar(q);
    // The scalar helper gives the text "NULL" when no row matches, and this maps it to JSON null
    // instead of parsing it.
    return row == "NULL" ? json(nullptr) : json::parse(row);
}

TEST(SmtpManagedSend, AcceptedOnceFiledProjectedAndAnsweredFromTheReceiptAfterwards) {
    ManagedSpace space(login_name());
    MailPeers peers(space);
    const int64_t id = space.queue(space.payload());
    const std::string token = fresh_token();
    const json request = space.request(id, token);
    // Both commands run in one harness process with the very same request, so the second must be
    // answered from the receipt the first committed and must not reach the SMTP peer again.
    const auto run = harness({"smtp_send_managed", ManagedSpace::send_args(request), "smtp_send_managed",
                              ManagedSpace::send_args(request)});
    // One output line per command; on a short count the harness's stderr is printed to explain it.
    ASSERT_EQ(run.lines.size(), 2u) << run.outcome.err;
    const json& first = run.value(0);
    EXPECT_EQ(first["smtp_outcome"], "accepted") << first.dump();
    EXPECT_EQ(first["archive_outcome"], "accepted");
    EXPECT_EQ(first["appended_to"], "Sent");
    EXPECT_EQ(first["reserved"], true);
    EXPECT_EQ(first["receipt_committed"], true);
    EXPECT_EQ(first["outbox_projected"], true);
    EXPECT_FALSE(first.contains("error"));
    EXPECT_FALSE(first.contains("smtp_diagnostic"));
    const std::string message_id = first["message_id"];
    ASSERT_EQ(message_id.front(), '<');

    const json row = space.row(id);
    EXPECT_EQ(row["status"], "sent");
    EXPECT_EQ(row["provider_msg_id"], message_id);
    // The row's payload is replaced by the request's sentPayload, in the compact form a parse and
    // dump gives, not by the queued payload.
    EXPECT_EQ(row["payload"], json::parse(request["sentPayload"].get<std::string>()).dump());
    EXPECT_EQ(row["next_retry_at"], nullptr);
    EXPECT_EQ(row["attempt_token"], token);
    const json receipt = receipt_of(space, token);
    EXPECT_EQ(receipt["smtp_outcome"], "accepted");
    EXPECT_EQ(receipt["archive_outcome"], "accepted");
    // After a send that is both accepted and filed, the receipt keeps no MIME; compare the
    // archive-debt test, where archive_mime stays for the retry.
    EXPECT_EQ(receipt["has_mime"], 0);

    // The repeat: the same verdict from the receipt, nothing sent again.
    const json& second = run.value(1);
    EXPECT_EQ(second["smtp_outcome"], "accepted");
    EXPECT_EQ(second["message_id"], message_id);
    EXPECT_EQ(second["reserved"], true);
    EXPECT_EQ(second["receipt_committed"], true);
    EXPECT_EQ(second["outbox_projected"], true);
    // The repeat reports the stored verdict but performs no new append, so appended_to is absent.
    EXPECT_FALSE(second.contains("appended_to"));
    EXPECT_EQ(peers.delivered(), 1u);
    // Exactly one copy of the message, by its Message-ID, is in the Sent folder on Dovecot after
    // both calls.
    EXPECT_EQ(peers.copies(space.user, "Sent", message_id), 1u);

    // The same token for another mail; a new token for the accepted row set back to pending.
    json other = request;
    json queued = space.payload("Autre sujet");
    other["pending"]["payload"] = queued.dump();
    other["message"]["subject"] = "Autre sujet";
    // The row goes back to pending with its original payload, so the new-token request passes the
    // claim checks and only the accepted-intent rule can refuse it.
    space.sql("UPDATE smtp_outbox SET status='pending',payload=" + ManagedSpace::quote(request["pending"]["payload"]) +
              " WHERE id=" + std::to_string(id));
    const json again = space.request(id, fresh_token());
    // The first command reuses the accepted token for a changed request (conflict); the second
    // brings a new token for an intent whose receipt is already accepted.
    const auto refused = harness({"smtp_send_managed", ManagedSpace::send_args(other), "smtp_send_managed",
                                  ManagedSpace::send_args(again)});
    ASSERT_EQ(refused.lines.size(), 2u) << refused.outcome.err;
    EXPECT_EQ(refused.error(0), "smtp_attempt_conflict");
    EXPECT_EQ(refused.error(1), "smtp_intent_already_accepted");
    EXPECT_EQ(peers.delivered(), 1u);
    EXPECT_EQ(run.outcome.out.find("Pl4nted"), std::string::npos);
    EXPECT_EQ(run.outcome.err.find("Pl4nted"), std::string::npos);
}

TEST(SmtpManagedSend, RefusalsBeforeAnythingIsClaimed) {
    ManagedSpace space(login_name());
    // Exactly one of error and not_attempted is set per case: error for a refusal of the whole
    // command, not_attempted for a result value with reserved false, whose error_kind is kind.
    struct Case {
        const char* name;
        json request;
        std::string error;             // the command's error, or
        std::string not_attempted;     // the code of a not_attempted result
        std::string kind;
    };
    // Each case gets a pending row of its own and a valid request with a fresh token, then the
    // lambda spoils one thing, so every refusal has exactly one cause.
    auto made = [&](auto change) {
        const int64_t id = space.queue(space.payload());
        json r = space.request(id, fresh_token());
        change(r, id);
        return r;
    };
    std::vector<Case> cases{
        {"upper-case token", made([](json& r, int64_t) { r["attemptToken"] = "ABCDEF0123456789ABCDEF0123456789"; }),
         "smtp_invalid_attempt", "", ""},
        {"31 long, no database", made([](json& r, int64_t) {
             // A 31-character token is refused even with a database path that does not exist: the
             // token is checked before any database is looked for, or database_missing would come
             // back.
             r["attemptToken"] = std::string(31, 'a');
             r["expectedDbPath"] = "sqlite:/nonexistent/vantrel.db";
         }), "smtp_invalid_attempt", "", ""},
        {"33 long", made([](json& r, int64_t) { r["attemptToken"] = std::string(33, 'a'); }), "smtp_invalid_attempt", "", ""},
        {"the pending token", made([&](json& r, int64_t id) {
             // The request's token is set equal to the row's pending attempt_token, which is
             // refused as invalid rather than treated as a repeat.
             const std::string t = fresh_token();
             space.sql("UPDATE smtp_outbox SET attempt_token='" + t + "' WHERE id=" + std::to_string(id));
             r["pending"]["attemptToken"] = t;
             r["attemptToken"] = t;
         }), "smtp_invalid_attempt", "", ""},
        {"513 units", made([](json& r, int64_t) { r["schoolId"] = std::string(513, 's'); }), "smtp_invalid_attempt", "", ""},
        {"sent payload with a debt", made([](json& r, int64_t) { r["sentPayload"] = R"({"archive_debt":{}})"; }), "",
         "smtp_invalid_sent_payload", "client"},
        {"recipients reordered", made([&](json& r, int64_t id) {
             json q = space.payload();
             q["to"] = "a@ac-test.fr, b@ac-test.fr";
             space.sql("UPDATE smtp_outbox SET payload=" + ManagedSpace::quote(q.dump()) + " WHERE id=" + std::to_string(id));
             r["pending"]["payload"] = q.dump();
             r["message"]["to"] = "b@ac-test.fr, a@ac-test.fr";
         }), "", "smtp_recipient_mismatch", "recipients"},
        {"retry not due", made([&](json& r, int64_t id) {
             // The request is rebuilt from the updated row, so it matches; the refusal then comes
             // from the retry time being an hour ahead, not from a stale snapshot.
             space.sql("UPDATE smtp_outbox SET next_retry_at=datetime('now','+1 hour') WHERE id=" + std::to_string(id));
             r["pending"] = space.pending(id);
         }), "smtp_claim_changed", "", ""},
        {"row changed since read", made([&](json& r, int64_t id) {
             // The row changes after the request was built, so the request's pending snapshot no
             // longer matches and the claim is refused.
             space.sql("UPDATE smtp_outbox SET retry_count=1 WHERE id=" + std::to_string(id));
         }), "smtp_claim_changed", "", ""},
        {"other sender", made([](json& r, int64_t) { r["message"]["fromEmail"] = "autre@ac-test.fr"; }), "",
         "smtp_sender_scope_changed", "client"},
        {"unregistered database", made([](json& r, int64_t) { r["expectedDbPath"] = "sqlite:/tmp/autre/vantrel.db"; }),
         "database_missing", "", ""},
    };
    // All cases run in one harness invocation, and output line i answers case i.
    std::vector<std::string> args;
    for (const auto& c : cases) {
        args.push_back("smtp_send_managed");
        args.push_back(ManagedSpace::send_args(c.request));
    }
    const auto run = harness(args);
    ASSERT_EQ(run.lines.size(), cases.size()) << run.outcome.err;
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        if (!c.error.empty()) {
            EXPECT_EQ(run.error(i), c.error) << c.name;
            continue;
        }
        const json& v = run.value(i);
        EXPECT_EQ(v["smtp_outcome"], "not_attempted") << c.name;
        EXPECT_EQ(v["error"], c.not_attempted) << c.name;
        EXPECT_EQ(v["error_kind"], c.kind) << c.name;
        EXPECT_EQ(v["reserved"], false) << c.name;
    }
    // Nothing was claimed by any case: every row is still pending and no receipt was written.
    EXPECT_EQ(space.number("SELECT count(*) FROM smtp_outbox WHERE status<>'pending'"), 0);
    EXPECT_EQ(space.number("SELECT count(*) FROM smtp_attempt_receipts"), 0);

    // A demonstration database sends nothing.
    space.setting("showcase_seed", " demo ");
    const auto demo = harness({"smtp_send_managed", ManagedSpace::send_args(space.request(space.queue(space.payload()), fresh_token()))});
    EXPECT_EQ(demo.error(), "smtp_showcase_blocked");
}

TEST(SmtpManagedSend, ARefusedMailIsLeftToTheInterfaceForFiveMinutes) {
    ManagedSpace space(login_name());
    // The scripted SMTP peer answers the end of the data with a 550, a permanent refusal.
    MailPeers peers(space, {{"replies", {{"END", "550 5.7.1 refused"}}}});
    const int64_t id = space.queue(space.payload());
    const std::string token = fresh_token();
    const auto run = harness({"smtp_send_managed", ManagedSpace::send_args(space.request(id, token))});
    const json& v = run.value();
    EXPECT_EQ(v["smtp_outcome"], "rejected") << v.dump();
    EXPECT_EQ(v["error_kind"], "permanent");
    EXPECT_EQ(v["receipt_committed"], true);
    // A rejection is recorded in the receipt but not yet projected: the row stays in sending and
    // is left to the interface.
    EXPECT_EQ(v["outbox_projected"], false);
    EXPECT_EQ(v["archive_outcome"], nullptr);
    EXPECT_EQ(v["smtp_diagnostic"]["status_code"], 550);
    EXPECT_EQ(space.row(id)["status"], "sending");
    const json receipt = receipt_of(space, token);
    EXPECT_EQ(receipt["failure_kind"], "permanent");
    EXPECT_EQ(receipt["archive_outcome"], nullptr);

    // At four minutes reconciliation leaves the row alone; at five it projects the receipt's
    // verdict onto the row as an error.
    const auto at_four = later("+4m", {"smtp_send_managed", space.reconcile_args()});
    // The keys come out in ascending order, so the whole dump can be compared as text.
    EXPECT_EQ(at_four.value().dump(), R"({"failed":[],"flushed":0,"projected":0})") << at_four.outcome.err;
    EXPECT_EQ(space.row(id)["status"], "sending");
    const auto at_five = later("+5m", {"smtp_send_managed", space.reconcile_args()});
    const json& settled = at_five.value();
    EXPECT_EQ(settled["projected"], 1) << settled.dump();
    ASSERT_EQ(settled["failed"].size(), 1u);
    EXPECT_EQ(settled["failed"][0]["error_kind"], "permanent");
    EXPECT_EQ(settled["failed"][0]["error"], "Envoi refusé par le serveur ou non tenté — vous pouvez le renvoyer");
    const json row = space.row(id);
    EXPECT_EQ(row["status"], "error");
    EXPECT_EQ(row["error_kind"], "permanent");
    EXPECT_EQ(row["error_message"], "Envoi refusé par le serveur ou non tenté — vous pouvez le renvoyer");

    // Kept seven days after completion, then purged; a receipt whose row is gone at once.
    later("+6d", {"smtp_send_managed", space.reconcile_args()});
    EXPECT_EQ(space.number("SELECT count(*) FROM smtp_attempt_receipts"), 1);
    later("+8d", {"smtp_send_managed", space.reconcile_args()});
    EXPECT_EQ(space.number("SELECT count(*) FROM smtp_attempt_receipts"), 0);
}

TEST(SmtpManagedSend, ACutAfterTheDataIsUnconfirmedAtOnce) {
    ManagedSpace space(login_name());
    // The peer cuts the connection at the end of the data, so the server's answer to the message
    // is never read.
    MailPeers peers(space, {{"cut", "END"}});
    const int64_t id = space.queue(space.payload());
    const auto run = harness({"smtp_send_managed", ManagedSpace::send_args(space.request(id, fresh_token()))});
    const json& v = run.value();
    EXPECT_EQ(v["smtp_outcome"], "unknown") << v.dump();
    // An unknown outcome is projected onto the row at once, with no five-minute wait, unlike the
    // rejection above.
    EXPECT_EQ(v["outbox_projected"], true);
    const json row = space.row(id);
    EXPECT_EQ(row["status"], "error");
    EXPECT_EQ(row["error_kind"], "unknown");
    EXPECT_EQ(row["error_message"], "Envoi non confirmé par le serveur — vérifiez le dossier Envoyés avant de renvoyer");
    // The peer did receive the message, which is why the row tells the user to check Sent before
    // resending.
    EXPECT_EQ(peers.delivered(), 1u);
}

TEST(SmtpManagedSend, ACopyThatFailsLeavesAnArchiveDebtOnTheSentRow) {
    ManagedSpace space(login_name());
    // The peers get the password constant, so SMTP accepts while the archive append is reported
    // not_attempted.
    MailPeers peers(space, json::object(), test_support::kPlantedOtherPassword);
    const int64_t id = space.queue(space.payload());
    const std::string token = fresh_token();
    const json request = space.request(id, token);
    const auto run = harness({"smtp_send_managed", ManagedSpace::send_args(request)});
    const json& v = run.value();
    EXPECT_EQ(v["smtp_outcome"], "accepted") << v.dump();
    EXPECT_EQ(v["archive_outcome"], "not_attempted");
    EXPECT_FALSE(v.contains("appended_to"));
    EXPECT_EQ(v["outbox_projected"], true);
    // The failed copy is also reported on stderr with this prefix.
    EXPECT_NE(run.outcome.err.find("[smtp_send_managed] copie Envoyés non confirmée : "), std::string::npos) << run.outcome.err;

    const json row = space.row(id);
    EXPECT_EQ(row["status"], "sent");
    const json payload = json::parse(row["payload"].get<std::string>());
    const json& debt = payload.at("archive_debt");
    EXPECT_EQ(debt["append_outcome"], "not_attempted");
    EXPECT_EQ(debt["email"], space.user);
    // The debt names no folder and carries no sent_scope for this non-school send.
    EXPECT_EQ(debt["folder"], nullptr);
    EXPECT_EQ(debt["message_id"], v["message_id"]);
    EXPECT_EQ(debt["retry_count"], 0);
    EXPECT_EQ(debt["school"], false);
    EXPECT_FALSE(debt.contains("sent_scope"));
    // The debt's MIME decodes to exactly the bytes the receipt keeps in archive_mime, and it
    // contains a Message-ID header, matched case-insensitively.
    EXPECT_EQ(text::base64_decode(debt["mime_base64"].get<std::string>()).value(),
              space.scalar("SELECT CAST(archive_mime AS TEXT) FROM smtp_attempt_receipts WHERE token='" + token + "'"));
    EXPECT_NE(text::to_lower_ascii(text::base64_decode(debt["mime_base64"].get<std::string>()).value()).find("message-id:"),
              std::string::npos);
    // Compact, keys ascending at every depth.
    EXPECT_EQ(row["payload"], payload.dump());
    // The retry of the append is scheduled more than 30 seconds and at most one minute ahead.
    EXPECT_EQ(space.number("SELECT next_retry_at > datetime('now','+30 seconds') AND next_retry_at <= datetime('now','+1 minute') "
                           "FROM smtp_outbox WHERE id=" + std::to_string(id)), 1);
    // The debt keeps the receipt past seven days.
    later("+8d", {"smtp_send_managed", space.reconcile_args()});
    EXPECT_EQ(space.number("SELECT count(*) FROM smtp_attempt_receipts"), 1);
}

TEST(SmtpManagedSend, ReconciliationOfAFreshSpaceAndOfRowsClaimedWithoutAReceipt) {
    ManagedSpace space(login_name());
    const int64_t id = space.queue(space.payload());
    const std::string token = fresh_token();
    // An empty space gives the empty result with all three keys.
    const auto fresh = harness({"smtp_send_managed", space.reconcile_args()});
    EXPECT_EQ(fresh.value().dump(), R"({"failed":[],"flushed":0,"projected":0})") << fresh.outcome.err;

    // The row is claimed, with a token and claimed_at now, but no receipt is written for it.
    space.sql("UPDATE smtp_outbox SET status='sending',attempt_token='" + token + "',claimed_at=datetime('now') WHERE id=" +
              std::to_string(id));
    // A receipt left behind by a row deleted since.
    const int64_t gone = space.queue(space.payload(), "gone");
    space.sql("INSERT INTO smtp_attempt_receipts(token,outbox_id,client_msg_id,school_id,account,request_hash,message_id,"
              "school_account,sent_payload,started_at,smtp_outcome,proof_hash) VALUES('" + fresh_token() + "'," +
              std::to_string(gone) + ",'gone','s','a','h','<m@x>',0,'{}',datetime('now'),'unknown','x');"
              "DELETE FROM smtp_outbox WHERE id=" + std::to_string(gone));
    // The reconcile request is reused with a 513-character schoolId, which is refused like the
    // send's.
    json too_long = json::parse(space.reconcile_args());
    too_long["request"]["reconcile"]["schoolId"] = std::string(513, 's');
    const auto run = harness({"smtp_send_managed", space.reconcile_args(), "smtp_send_managed", too_long.dump()});
    ASSERT_EQ(run.lines.size(), 2u) << run.outcome.err;
    const json& v = run.value(0);
    // The row claimed without a receipt is projected as an unknown error at once, and the receipt
    // whose row is gone is purged on the same pass, leaving none.
    EXPECT_EQ(v["projected"], 1);
    ASSERT_EQ(v["failed"].size(), 1u);
    EXPECT_EQ(v["failed"][0]["client_msg_id"], space.scalar("SELECT client_msg_id FROM smtp_outbox WHERE id=" + std::to_string(id)));
    EXPECT_EQ(v["failed"][0]["error_kind"], "unknown");
    EXPECT_EQ(space.row(id)["status"], "error");
    EXPECT_EQ(space.row(id)["error_kind"], "unknown");
    EXPECT_EQ(space.number("SELECT count(*) FROM smtp_attempt_receipts"), 0);
    EXPECT_EQ(run.error(1), "smtp_invalid_attempt");
}

}  // namespace
}  // namespace vantrel::managed_test
