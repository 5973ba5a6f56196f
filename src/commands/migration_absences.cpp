/*
 * Migrates mail_absences so that its mail_id column loses UNIQUE and an ON DELETE CASCADE becomes
 * ON DELETE SET NULL. A cascade trigger on mails that deletes absences is replaced by one that
 * clears mail_id. run_absences_drop_mail_unique first reads the schema and answers false when
 * neither change is needed. Otherwise, in one deferred transaction, it drops every trigger of
 * another table whose text mentions mail_absences and rebuilds the table from the DDL that
 * absences_rebuild_ddl derives when the column needs it. It then recreates the dropped triggers,
 * with the cascade trigger's new text, and commits.
 */
#include "commands/migration_absences.hpp"

#include <regex>

#include "commands/migration_frame.hpp"
#include "util/text.hpp"

namespace vantrel::migration_absences {

namespace fs = std::filesystem;
using migration_frame::SchemaObject;

// Before a mail is deleted, its absences are kept with mail_id set to NULL.
const std::string_view kCascadeTrigger = R"(CREATE TRIGGER IF NOT EXISTS trg_mails_cascade_absences
BEFORE DELETE ON mails
FOR EACH ROW
BEGIN
  UPDATE mail_absences SET mail_id = NULL WHERE mail_id = OLD.internal_id;
END)";

namespace {

constexpr std::chrono::seconds kBusy{5};
constexpr std::string_view kPrefix = "rebuild mail_absences: ";

// The rules of the `mail_id` column that this migration removes, as positions in its
// definition (lower-cased, comments stripped).
struct ColumnRules {
    // All positions index the whole lower-cased, comment-stripped table text, not the column
    // alone.
    size_t start = std::string::npos;  // of the column definition in the text
    size_t end = std::string::npos;    // the "," after it, or the end of the text
    size_t unique = std::string::npos;
    size_t cascade = std::string::npos;
    size_t cascade_length = 0;

    bool found() const { return start != std::string::npos; }
    bool any() const { return unique != std::string::npos || cascade != std::string::npos; }
};

// The `mail_id` column runs from its first mention to the next ",".
ColumnRules column_rules(const std::string& lower) {
    ColumnRules r;
    r.start = lower.find("mail_id");
    if (r.start == std::string::npos) return r;
    r.end = lower.find(',', r.start);
    if (r.end == std::string::npos) r.end = lower.size();
    const std::string definition = lower.substr(r.start, r.end - r.start);
    if (size_t u = definition.find("unique"); u != std::string::npos) r.unique = r.start + u;
    // Any whitespace may separate the words, so cascade_length keeps the matched length, which can
    // exceed 17.
    static const std::regex cascade(R"(on\s+delete\s+cascade)");
    std::smatch m;
    if (std::regex_search(definition, m, cascade)) {
        r.cascade = r.start + static_cast<size_t>(m.position(0));
        r.cascade_length = static_cast<size_t>(m.length(0));
    }
    return r;
}

bool column_needs_change(std::string_view stored) {
    return column_rules(text::to_lower_ascii(migration_frame::strip_sql_comments(stored))).any();
}

// A cascade trigger on `mails` that still deletes the absences of a deleted mail.
Result<bool> trigger_deletes_absences(db::Connection& conn) {
    // Only the trigger named kCascadeTriggerName is read; it counts when its text deletes from
    // mail_absences, quoted or not.
    auto triggers = migration_frame::schema_objects(
        conn, text::fill("SELECT name, sql FROM sqlite_master WHERE type='trigger' AND name='{}' AND sql IS NOT NULL",
                         {kCascadeTriggerName}));
    if (!triggers) return Error{triggers.error()};
    static const std::regex deletes(R"(delete\s+from\s+"?mail_absences\b)");
    for (const auto& t : triggers.value())
        if (std::regex_search(text::to_lower_ascii(migration_frame::strip_sql_comments(t.sql)), deletes)) return true;
    return false;
}

std::string cut_start(std::string_view before) {
    // The first 60 bytes are kept and sanitised afterwards, since the cut may split a UTF-8
    // sequence.
    return std::string(text::trim(text::sanitize_utf8(before.substr(0, std::min<size_t>(before.size(), 60)))));
}

}  // namespace

Result<std::string> absences_rebuild_ddl(std::string_view stored) {
    const std::string stripped = migration_frame::strip_sql_comments(stored);
    // to_lower_ascii keeps the length, so positions found in `lower` also index `stripped`.
    const std::string lower = text::to_lower_ascii(stripped);
    const size_t open = stripped.find('(');
    if (open == std::string::npos) return err(std::string(kPrefix) + "DDL sans liste de colonnes");
    if (lower.substr(0, open).find("create table") == std::string::npos)
        return err(
            text::fill("{}DDL inattendu, pas un CREATE TABLE ({})", {kPrefix, cut_start(stripped.substr(0, open))}));
    const ColumnRules rules = column_rules(lower);
    if (!rules.found()) return err(std::string(kPrefix) + "colonne mail_id introuvable");
    // The same message also covers a column that carries only the cascade rule.
    if (!rules.any()) return err(std::string(kPrefix) + "mail_id ne porte pas de UNIQUE");

    // The later rule is changed first, so that the position of the earlier one still holds.
    std::string column = stripped.substr(rules.start, rules.end - rules.start);
    const size_t unique = rules.unique == std::string::npos ? std::string::npos : rules.unique - rules.start;
    const size_t cascade = rules.cascade == std::string::npos ? std::string::npos : rules.cascade - rules.start;
    auto drop_unique = [&] {
        // Six characters are erased, the length of "unique"; the space around them stays.
        if (unique != std::string::npos) column.erase(unique, 6);
    };
    auto set_null = [&] {
        if (cascade != std::string::npos) column.replace(cascade, rules.cascade_length, "ON DELETE SET NULL");
    };
    // For "mail_id integer unique references mails on delete cascade" the cascade lies after
    // unique. It is replaced first; erasing "unique" first would shift it six characters left.
    if (cascade != std::string::npos && (unique == std::string::npos || cascade > unique)) {
        set_null();
        drop_unique();
    } else {
        drop_unique();
        set_null();
    }
    // The table name and everything before "(" are replaced by the new name. The text is kept from
    // "(" to the column, the changed column follows, then the rest from its ",".
    return "CREATE TABLE mail_absences_rebuild " + stripped.substr(open, rules.start - open) + column +
           stripped.substr(rules.end);
}

Result<bool> run_absences_drop_mail_unique(const fs::path& file) {
    auto opened = migration_frame::open_connection(file, kBusy, true);
    if (!opened) return Error{opened.error()};
    db::Connection& conn = opened.value();

    auto stored = migration_frame::table_definition(conn, "mail_absences");
    if (!stored) return err(text::fill("read schema: {}", {stored.error()}));
    // Without a mail_absences table there is nothing to migrate.
    if (!stored.value()) return false;
    const bool column_change = column_needs_change(*stored.value());
    auto stale_trigger = trigger_deletes_absences(conn);
    if (!stale_trigger) return err(text::fill("read schema: {}", {stale_trigger.error()}));
    // When both checks hold already, no transaction is opened.
    if (!column_change && !stale_trigger.value()) return false;

    auto tx = db::Transaction::deferred(conn);
    if (!tx) return err(text::fill("begin: {}", {tx.error()}));
    // SQLite's LIKE ignores ASCII case, so any spelling of the table name is found.
    auto outside = migration_frame::schema_objects(conn,
                                                   "SELECT name, sql FROM sqlite_master\n"
                                                   "WHERE type = 'trigger' AND tbl_name <> 'mail_absences'\n"
                                                   "AND sql LIKE '%mail_absences%'");
    if (!outside) return err(text::fill("read triggers: {}", {outside.error()}));
    for (const auto& trigger : outside.value()) {
        if (auto dropped =
                conn.exec("DROP TRIGGER IF EXISTS " + migration_frame::quoted_identifier(trigger.name) + ";");
            !dropped)
            return err(text::fill("drop trigger {}: {}", {trigger.name, dropped.error()}));
    }

    if (column_change) {
        // The definition is read again inside the transaction, and the rebuild uses that copy.
        auto again = migration_frame::table_definition(conn, "mail_absences");
        if (!again) return err(text::fill("read mail_absences ddl: {}", {again.error()}));
        if (!again.value()) return err(text::fill("read mail_absences ddl: {}", {"table absente"}));
        auto ddl = absences_rebuild_ddl(*again.value());
        if (!ddl) return Error{ddl.error()};
        if (auto rebuilt = migration_frame::rebuild_table(conn, "mail_absences", ddl.value()); !rebuilt)
            return Error{rebuilt.error()};
    }

    // The cascade trigger comes back with the text that keeps the absences.
    std::vector<SchemaObject> restored = outside.value();
    // Only triggers dropped above come back; the cascade trigger gets its new text and the others
    // keep their stored text.
    for (auto& trigger : restored)
        if (trigger.name == kCascadeTriggerName) trigger.sql = std::string(kCascadeTrigger);
    if (auto back = migration_frame::restore_objects(conn, restored, "restore trigger {}: {}"); !back)
        return Error{back.error()};
    if (auto done = tx.value().commit(); !done) return err(text::fill("commit: {}", {done.error()}));
    return true;
}

Result<bool> migrate_absences_drop_mail_unique_blocking() {
    // The migration runs on the active space's database through the shared migration frame.
    return migration_frame::on_active_database(&run_absences_drop_mail_unique);
}

std::vector<commands::Command> commands() {
    return {migration_frame::migration_command("migrate_absences_drop_mail_unique", "migration_absences",
                                               &migrate_absences_drop_mail_unique_blocking)};
}

}  // namespace vantrel::migration_absences
