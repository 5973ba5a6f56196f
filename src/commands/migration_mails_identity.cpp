/*
 * Gives every mail an identity_key that is unique per provider, account and mailbox, merging
 * duplicate rows on the way. migrate_mails_identity_on reads the stored definition of mails. If
 * the definition has neither an old UNIQUE on the IMAP coordinates nor a nullable key column,
 * repair_keys_only heals the rows without a key and nothing more. Otherwise rebuild adds the
 * column if needed, heals, checks that every row has a key, rebuilds the table from
 * mails_rebuild_ddl, and commits only when the child-row counts are unchanged. Healing builds a
 * temporary plan of duplicates, moves their children and local folder to each group's survivor,
 * deletes the duplicates and fills in missing keys. Each path runs in one immediate transaction on
 * a connection whose foreign keys are off.
 */
#include "commands/migration_mails_identity.hpp"

#include <cctype>
#include <cstdio>

#include "commands/migration_frame.hpp"
#include "util/text.hpp"

namespace vantrel::migration_mails_identity {

namespace fs = std::filesystem;

namespace {

// How long a statement waits for a lock held elsewhere before it fails.
constexpr std::chrono::seconds kBusy{20};
// Must match the temp table that heal_mails_identity_in_tx creates; it is passed to
// repoint_mail_children_in_tx.
constexpr std::string_view kPlan = "_idk_plan";
// mails_rebuild_ddl puts this in place of the table's single UNIQUE clause.
constexpr std::string_view kIdentityClause = "UNIQUE (provider, origin_account_email, origin_mailbox, identity_key)";
constexpr const char* kMissingKeys = "SELECT COUNT(*) FROM mails WHERE identity_key IS NULL OR identity_key = ''";
// The key of a row that has none yet: its Message-ID, else its IMAP coordinates.
constexpr std::string_view kNewKey =
    "COALESCE(NULLIF(TRIM(origin_message_id), ''), 'syn:' || COALESCE(CAST(origin_uidvalidity AS TEXT), '') || ':' || "
    "origin_uid)";

// The rows that depend on a mail. Those with `ignore_conflicts` have a uniqueness of their own:
// a row that the survivor already has stays on the merged mail and is deleted with it.
struct Child {
    const char* table;
    const char* column;
    // Extra SQL appended after the WHERE on dead ids; it starts with " AND ".
    const char* condition;
    bool ignore_conflicts;
};
// Repointed in this order, and a table the database lacks is skipped. send_bounces appears twice,
// once for each of its link columns.
constexpr Child kChildren[] = {
    {"attachments", "mail_id", "", false},
    {"mail_absences", "mail_id", "", false},
    {"imap_outbox", "mail_internal_id", "", false},
    {"oda_tokens", "mail_id", "", false},
    {"send_bounces", "sent_mail_id", "", false},
    {"send_bounces", "bounce_mail_id", "", false},
    {"tasks", "linked_mail_id", "", false},
    {"events", "linked_mail_id", "", false},
    {"archive_snapshot", "mail_internal_id", "", false},
    {"attachment_filings", "mail_id", "", true},
    {"journal_links", "target_id", " AND target_type = 'mail'", true},
};

// Order matches the ChildCounts slots. tasks and events count only the rows whose link is NULL.
constexpr const char* kCountStatements[] = {
    "SELECT COUNT(*) FROM attachments",
    "SELECT COUNT(*) FROM mail_absences",
    "SELECT COUNT(*) FROM attachment_filings",
    "SELECT COUNT(*) FROM tasks WHERE linked_mail_id IS NULL",
    "SELECT COUNT(*) FROM events WHERE linked_mail_id IS NULL",
};

Result<int64_t> count(db::Connection& conn, std::string_view sql) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return Error{stmt.error()};
    auto row = stmt.value().step();
    if (!row) return Error{row.error()};
    // No row answers 0.
    return row.value() ? stmt.value().column_int64(0) : 0;
}

// Accepts letters, digits and '_', with no leading digit: "_idk_plan" passes and "temp._idk_plan"
// does not.
bool plain_identifier(std::string_view name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

std::string counts_text(const ChildCounts& counts) {
    std::string out = "[";
    // Example: "[3, 0, 12, 1, 0]".
    for (size_t i = 0; i < counts.size(); ++i) out += (i ? ", " : "") + std::to_string(counts[i]);
    return out + "]";
}

std::string cut_start(std::string_view before) {
    // Takes at most the first 60 bytes, made valid UTF-8 and trimmed, for an error message.
    return std::string(text::trim(text::sanitize_utf8(before.substr(0, std::min<size_t>(before.size(), 60)))));
}

size_t occurrences(const std::string& text, std::string_view word) {
    size_t n = 0;
    // Counts matches that do not overlap; each search resumes after the previous match.
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
    return n;
}

// The dedup plan: one row per mail to merge away, with its group's survivor.
Result<std::string> plan_statement(db::Connection& conn) {
    auto attachments = migration_frame::table_exists(conn, "attachments");
    if (!attachments) return Error{attachments.error()};
    auto outbox = migration_frame::table_exists(conn, "imap_outbox");
    if (!outbox) return Error{outbox.error()};
    // Each optional test is added only when its table exists, so the statement still prepares
    // without it. Without imap_outbox, every row has queued = 0.
    const std::string has_attachment =
        attachments.value() ? " OR EXISTS (SELECT 1 FROM attachments a WHERE a.mail_id = m.internal_id)" : "";
    const std::string queued =
        outbox.value() ? "EXISTS (SELECT 1 FROM imap_outbox o WHERE o.mail_internal_id = m.internal_id)" : "0";
    // Rows are grouped by provider, account, mailbox and the key each would get: its stored key,
    // else its trimmed Message-ID, else the "syn:" form. Within a group the first row is the one
    // with content, then a queued row, then one moved out of its mailbox, then the highest
    // uidvalidity and numeric uid, then the lowest internal_id. That first row is the survivor,
    // and each later row (place > 1) becomes a plan row. Example: rows 5 and 9 share a key and
    // only 9 has a body, so the plan holds (5, 9).
    return std::string(
               "INSERT INTO _idk_plan (dead_id, survivor_id, dead_folder, dead_moved_locally)\n"
               "SELECT internal_id, survivor, folder, moved FROM (\n"
               "  SELECT internal_id, folder, moved, ROW_NUMBER() OVER w AS place, FIRST_VALUE(internal_id) OVER w AS "
               "survivor\n"
               "  FROM (\n"
               "    SELECT m.internal_id, m.provider, m.origin_account_email, m.origin_mailbox, m.folder,\n"
               "      COALESCE(NULLIF(m.identity_key, ''), NULLIF(TRIM(m.origin_message_id), ''),\n"
               "               'syn:' || COALESCE(CAST(m.origin_uidvalidity AS TEXT), '') || ':' || m.origin_uid) AS "
               "k,\n"
               "      (COALESCE(TRIM(m.body_text), '') <> '' OR COALESCE(TRIM(m.body_html), '') <> ''") +
           has_attachment + ") AS has_content,\n      " + queued +
           " AS queued,\n"
           "      COALESCE(m.folder <> m.origin_mailbox, 0) AS moved,\n"
           "      m.origin_uidvalidity AS uidvalidity, CAST(m.origin_uid AS INTEGER) AS uid\n"
           "    FROM mails m)\n"
           "  WINDOW w AS (PARTITION BY provider, origin_account_email, origin_mailbox, k\n"
           "               ORDER BY has_content DESC, queued DESC, moved DESC, uidvalidity DESC, uid DESC, "
           "internal_id))\n"
           "WHERE place > 1";
}

// The decision on the stored definition: an old uniqueness on the IMAP coordinates, or a key
// column without NOT NULL.
bool rebuild_needed(std::string_view stored) {
    // Comments are stripped first, so a commented-out UNIQUE or NOT NULL does not count.
    const std::string stripped = migration_frame::strip_sql_comments(stored);
    const std::string lower = text::to_lower_ascii(stripped);
    bool old_clause = false;
    // Only the first UNIQUE is examined, up to the first ')' after it. "unique (provider,
    // origin_uid)" is the old form; a clause that names identity_key is current.
    if (size_t unique = lower.find("unique"); unique != std::string::npos) {
        const size_t close = lower.find(')', unique);
        const std::string clause =
            lower.substr(unique, close == std::string::npos ? std::string::npos : close - unique + 1);
        old_clause = clause.find("origin_uid") != std::string::npos && clause.find("identity_key") == std::string::npos;
    }
    bool needs_not_null = false;
    // When the text has no identity_key column there is no span, so no NOT NULL is required.
    if (auto span = identity_key_column_span(stripped))
        needs_not_null = lower.substr(span->first, span->second - span->first).find("not null") == std::string::npos;
    return old_clause || needs_not_null;
}

Result<bool> repair_keys_only(db::Connection& conn) {
    auto missing = count(conn, kMissingKeys);
    if (!missing) return err(text::fill("count identity_key manquants: {}", {missing.error()}));
    // With no row to heal, the answer is false and no transaction is opened.
    if (missing.value() <= 0) return false;
    auto tx = db::Transaction::immediate(conn);
    if (!tx) return err(text::fill("begin heal: {}", {tx.error()}));
    auto healed = heal_mails_identity_in_tx(conn);
    if (!healed) return Error{healed.error()};
    if (auto done = tx.value().commit(); !done) return err(text::fill("commit heal: {}", {done.error()}));
    std::fprintf(stderr, "%s\n",
                 text::fill("[mails identity_key] {} ligne(s) sans clé : {} doublon(s) fusionné(s), {} clé(s) posée(s)",
                            {std::to_string(missing.value()), std::to_string(healed.value().merged),
                             std::to_string(healed.value().keys_set)})
                     .c_str());
    // The heal is committed and logged, and the answer is still false.
    return false;
}

Result<bool> rebuild(db::Connection& conn) {
    auto tx = db::Transaction::immediate(conn);
    if (!tx) return err(text::fill("begin: {}", {tx.error()}));
    auto has_column = count(conn, "SELECT COUNT(*) FROM pragma_table_info('mails') WHERE name='identity_key'");
    if (!has_column) return err(text::fill("check identity_key col: {}", {has_column.error()}));
    // A table without the column gets it as plain TEXT, and the heal below fills it.
    if (has_column.value() == 0) {
        if (auto added = conn.exec("ALTER TABLE mails ADD COLUMN identity_key TEXT;"); !added)
            return err(text::fill("add identity_key col: {}", {added.error()}));
    }
    if (auto healed = heal_mails_identity_in_tx(conn); !healed) return Error{healed.error()};
    // A row still without a key, NULL or '', stops the migration here, before any copy.
    if (auto clean = assert_no_identity_key_orphans(conn); !clean) return Error{clean.error()};
    // The counts are taken after the heal, so rows its merges removed do not show up as a
    // difference.
    auto before = snapshot_mail_children_counts(conn);
    if (!before) return Error{before.error()};

    auto stored = migration_frame::table_definition(conn, "mails");
    if (!stored) return err(text::fill("read mails ddl: {}", {stored.error()}));
    if (!stored.value()) return err(text::fill("read mails ddl: {}", {"table absente"}));
    auto ddl = mails_rebuild_ddl(*stored.value());
    if (!ddl) return Error{ddl.error()};
    if (auto rebuilt = migration_frame::rebuild_table(conn, "mails", ddl.value()); !rebuilt)
        return Error{rebuilt.error()};
    // mails was replaced under mails_fts, and this runs its 'rebuild' command.
    if (auto fts = conn.exec("INSERT INTO mails_fts(mails_fts) VALUES('rebuild');"); !fts)
        return err(text::fill("rebuild fts: {}", {fts.error()}));

    auto after = snapshot_mail_children_counts(conn);
    if (!after) return Error{after.error()};
    // Any change in a count returns before the commit, so none of the rebuild is committed.
    if (after.value() != before.value())
        return err(
            text::fill("rebuild mails: comptage des enfants FK modifié par le rebuild (avant={}, après={}) — "
                       "commit refusé",
                       {counts_text(before.value()), counts_text(after.value())}));
    if (auto done = tx.value().commit(); !done) return err(text::fill("commit: {}", {done.error()}));
    return true;
}

}  // namespace

Result<Healed> heal_mails_identity_in_tx(db::Connection& conn) {
    auto plan = plan_statement(conn);
    if (!plan) return err(text::fill("build dedup plan: {}", {plan.error()}));
    // The plan is dropped first, so one left in the temp schema by an earlier call on this
    // connection does not collide. With dead_id as primary key, each loser has one survivor.
    if (auto built =
            conn.exec("DROP TABLE IF EXISTS temp._idk_plan;\n"
                      "CREATE TEMP TABLE _idk_plan (dead_id INTEGER PRIMARY KEY, survivor_id INTEGER NOT NULL,\n"
                      "  dead_folder TEXT, dead_moved_locally INTEGER NOT NULL);\n" +
                      plan.value());
        !built)
        return err(text::fill("build dedup plan: {}", {built.error()}));
    // A survivor still in its original mailbox takes the folder of a loser that was moved locally,
    // the lowest dead_id if there are several. A survivor that has already moved keeps its own
    // folder.
    if (auto moved = conn.exec("UPDATE mails SET folder = (SELECT p.dead_folder FROM _idk_plan p\n"
                               "    WHERE p.survivor_id = mails.internal_id AND p.dead_moved_locally = 1\n"
                               "    ORDER BY p.dead_id LIMIT 1)\n"
                               "WHERE folder = origin_mailbox\n"
                               "  AND internal_id IN (SELECT survivor_id FROM _idk_plan WHERE dead_moved_locally = 1)");
        !moved)
        return err(text::fill("transfer local folder: {}", {moved.error()}));
    // Children are repointed before the losers are deleted, so no row keeps pointing at a deleted
    // mail.
    if (auto repointed = repoint_mail_children_in_tx(conn, kPlan); !repointed)
        return err(text::fill("repoint enfants: {}", {repointed.error()}));
    Healed healed;
    if (auto deleted = conn.exec("DELETE FROM mails WHERE internal_id IN (SELECT dead_id FROM _idk_plan)"); !deleted)
        return err(text::fill("delete losers: {}", {deleted.error()}));
    // merged is the number of losers deleted.
    healed.merged = conn.changes();
    if (auto dropped = conn.exec("DROP TABLE _idk_plan;"); !dropped)
        return err(text::fill("drop plan: {}", {dropped.error()}));
    // Example of kNewKey: a Message-ID " <m1> " gives "<m1>". With no Message-ID, uidvalidity 7
    // and uid 42 give "syn:7:42", and a NULL uidvalidity gives "syn::42". A NULL origin_uid makes
    // the whole expression NULL and leaves the row without a key.
    if (auto populated = conn.exec(text::fill("UPDATE mails SET identity_key = {} WHERE identity_key IS NULL OR "
                                              "identity_key = ''",
                                              {kNewKey}));
        !populated)
        return err(text::fill("populate identity_key: {}", {populated.error()}));
    // keys_set is the number of rows that received a key.
    healed.keys_set = conn.changes();
    return healed;
}

Result<Unit> repoint_mail_children_in_tx(db::Connection& conn, std::string_view plan_table) {
    // The plan name is pasted into the statements below, so only a plain identifier passes.
    if (!plain_identifier(plan_table)) return err(text::fill("table de plan invalide : {}", {plan_table}));
    const std::string plan(plan_table);
    for (const Child& child : kChildren) {
        auto exists = migration_frame::table_exists(conn, child.table);
        if (!exists) return Error{exists.error()};
        if (!exists.value()) continue;
        const std::string t = child.table, c = child.column;
        // Example for mail_absences: "UPDATE mail_absences SET mail_id = (SELECT survivor_id FROM
        // _idk_plan WHERE dead_id = mail_absences.mail_id) WHERE mail_id IN (SELECT dead_id FROM
        // _idk_plan)".
        const std::string update = std::string(child.ignore_conflicts ? "UPDATE OR IGNORE " : "UPDATE ") + t + " SET " +
                                   c + " = (SELECT survivor_id FROM " + plan + " WHERE dead_id = " + t + "." + c +
                                   ") WHERE " + c + " IN (SELECT dead_id FROM " + plan + ")" + child.condition;
        if (auto ran = conn.exec(update); !ran) return ran;
        // Only tables updated with OR IGNORE can still have rows on a dead mail, so only they get
        // the DELETE.
        if (!child.ignore_conflicts) continue;
        const std::string leftovers =
            "DELETE FROM " + t + " WHERE " + c + " IN (SELECT dead_id FROM " + plan + ")" + child.condition;
        if (auto ran = conn.exec(leftovers); !ran) return ran;
    }
    return Unit{};
}

Result<Unit> assert_no_identity_key_orphans(db::Connection& conn) {
    auto missing = count(conn, kMissingKeys);
    if (!missing) return err(text::fill("count identity_key manquants (pré-vol): {}", {missing.error()}));
    if (missing.value() > 0)
        return err(
            text::fill("rebuild mails: {} ligne(s) encore sans identity_key après réparation — NOT NULL refusé, "
                       "migration reportée au démarrage suivant",
                       {std::to_string(missing.value())}));
    return Unit{};
}

Result<ChildCounts> snapshot_mail_children_counts(db::Connection& conn) {
    ChildCounts counts{};
    for (size_t i = 0; i < counts.size(); ++i) {
        auto n = count(conn, kCountStatements[i]);
        // A missing table counts as 0 and is recognised by "no such table" in the error text; any
        // other error stops the snapshot.
        if (n)
            counts[i] = n.value();
        else if (n.error().find("no such table") != std::string::npos)
            counts[i] = 0;
        else
            return err(text::fill("count enfants ({}): {}", {kCountStatements[i], n.error()}));
    }
    return counts;
}

std::optional<std::pair<size_t, size_t>> identity_key_column_span(std::string_view definition) {
    // The search ignores case and starts at the first occurrence, wherever it falls in the text.
    const size_t start = text::to_lower_ascii(definition).find("identity_key");
    if (start == std::string::npos) return std::nullopt;
    int depth = 0;
    bool quoted = false;
    for (size_t i = start; i < definition.size(); ++i) {
        const char c = definition[i];
        // Single-quoted text is skipped, so a comma or parenthesis inside a DEFAULT string does
        // not end the column.
        if (c == '\'') quoted = !quoted;
        if (quoted || c == '\'') continue;
        // Example: "identity_key TEXT DEFAULT (''), x INT": the parentheses balance, the quotes
        // are skipped, and the span ends at the comma. A ')' at depth 0 ends the span too, as
        // happens for the last column.
        if (c == '(')
            ++depth;
        else if (c == ')' && depth == 0)
            return std::make_pair(start, i);
        else if (c == ')')
            --depth;
        else if (c == ',' && depth == 0)
            return std::make_pair(start, i);
    }
    // With no delimiter, the span runs to the end of the text.
    return std::make_pair(start, definition.size());
}

Result<std::string> mails_rebuild_ddl(std::string_view stored) {
    const std::string stripped = migration_frame::strip_sql_comments(stored);
    const std::string lower = text::to_lower_ascii(stripped);
    const size_t open = stripped.find('(');
    if (open == std::string::npos) return err("rebuild mails: DDL sans liste de colonnes");
    if (lower.substr(0, open).find("create table") == std::string::npos)
        return err(text::fill("rebuild mails: DDL inattendu, pas un CREATE TABLE ({})",
                              {cut_start(stripped.substr(0, open))}));
    // Exactly one "unique" substring must appear anywhere, counting column names and column
    // constraints. The rewrite below replaces that one clause.
    if (const size_t n = occurrences(lower, "unique"); n != 1)
        return err(
            text::fill("rebuild mails: {} occurrences de UNIQUE dans le DDL, une seule clause de table attendue — "
                       "réécriture impossible sans risque",
                       {std::to_string(n)}));
    const size_t unique = lower.find("unique");
    const size_t close = lower.find(')', unique);
    // A UNIQUE that comes before the column list cannot be the table clause.
    if (close == std::string::npos || unique < open) return err("rebuild mails: clause UNIQUE non refermée");
    // Takes from '(' up to the clause: the columns with their trailing separator, so
    // kIdentityClause can follow directly.
    std::string columns = stripped.substr(open, unique - open);
    if (auto span = identity_key_column_span(columns)) {
        const std::string column = text::to_lower_ascii(columns.substr(span->first, span->second - span->first));
        // NOT NULL goes at the end of the identity_key column, before its comma.
        if (column.find("not null") == std::string::npos) columns.insert(span->second, " NOT NULL");
    }
    // Example: "CREATE TABLE mails (id INTEGER PRIMARY KEY, identity_key TEXT, UNIQUE (provider,
    // origin_uid))" becomes "CREATE TABLE mails_rebuild (id INTEGER PRIMARY KEY, identity_key TEXT
    // NOT NULL, UNIQUE (provider, origin_account_email, origin_mailbox, identity_key))".
    // Everything after the old clause's ')' is kept.
    return "CREATE TABLE mails_rebuild " + columns + std::string(kIdentityClause) + stripped.substr(close + 1);
}

Result<bool> migrate_mails_identity_on(db::Connection& conn) {
    auto stored = migration_frame::table_definition(conn, "mails");
    if (!stored) return err(text::fill("read schema: {}", {stored.error()}));
    // With no mails table there is nothing to migrate.
    if (!stored.value()) return false;
    if (!rebuild_needed(*stored.value())) return repair_keys_only(conn);
    return rebuild(conn);
}

Result<bool> run_mails_identity_migration(const fs::path& file) {
    // Opens with the 20-second busy time-out, WAL, and foreign keys off.
    auto conn = migration_frame::open_connection(file, kBusy, true);
    if (!conn) return Error{conn.error()};
    return migrate_mails_identity_on(conn.value());
}

Result<bool> migrate_mails_to_identity_key_blocking() {
    return migration_frame::on_active_database(&run_mails_identity_migration);
}

std::vector<commands::Command> commands() {
    return {migration_frame::migration_command("migrate_mails_to_identity_key", "migration_mails_identity",
                                               &migrate_mails_to_identity_key_blocking)};
}

}  // namespace vantrel::migration_mails_identity
