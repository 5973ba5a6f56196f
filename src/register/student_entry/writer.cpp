/*
 * Implements the student-register writer for the receipted-write frame: a Writer object carries
 * one request's state through check_context, check_schema, apply, receipt and verify.
 * check_context keeps the parsed payload and kind. apply snapshots the lookup and the draft text,
 * dispatches by kind to a row apply, a draft compare-and-set or a roster change, then snapshots
 * again and demands that a rejection changed neither. receipt builds the nine-member
 * StudentEntryReceipt, and verify rereads the snapshots and baselines it relies on. Each step
 * reads fields the previous one set, so the calls must come in that order.
 */
#include "register/student_entry/writer.hpp"

#include <array>
#include <optional>
#include <set>

#include "operation_contract/json_values.hpp"
#include "operation_contract/receipted_write.hpp"
#include "register/student_entry/guards.hpp"
#include "register/student_entry/roster.hpp"
#include "register/student_entry/row_apply.hpp"
#include "register/student_entry/validation.hpp"
#include "util/json_record.hpp"

namespace vantrel::student_entry {

namespace {

using namespace operation_contract;

// Every member a stored receipt must have, no more and no fewer; to_ordered_json writes them in
// this same order.
constexpr std::array<std::string_view, 9> kReceiptFields = {"operation_id", "request_hash", "kind",
                                                           "operation_context", "outcome", "revision",
                                                           "student_id", "ids", "baselines"};
// All nine kinds, so validate admits any of them; execute_in instead takes its kinds from its
// caller.
constexpr std::array<std::string_view, 9> kAllKinds = {"row_apply",    "draft_preserve",   "draft_retire",
                                                      "class_create", "class_rename",     "class_levels_set",
                                                      "class_delete", "students_move",    "student_delete"};
// Prefix of the settings key that holds a draft: a draft_id of "d7" gives the key
// "student_entry_record_v1:d7".
constexpr std::string_view kDraftPrefix = "student_entry_record_v1:";

Error fail(std::string_view code) { return err(std::string(code)); }

// The frame's configuration, built once per Writer. A receipt that disagrees reports the same code
// as an unreadable one.
WriterTraits traits_for(std::span<const std::string_view> kinds) {
    return WriterTraits{.receipts_table = "student_entry_receipts",
                        .framing = RequestFraming::LineJoined,
                        .largest_payload = kLargestPayload,
                        .kinds = std::vector<std::string_view>(kinds.begin(), kinds.end()),
                        .context_rule = ContextRule::Required,
                        .codes = {.invalid_operation = "student_entry_operation_invalid",
                                  .hash_mismatch = "student_entry_hash_mismatch",
                                  .context_invalid = "student_entry_context_invalid",
                                  .operation_mismatch = "student_entry_operation_mismatch",
                                  .receipt_unreadable = "student_entry_receipt_unreadable",
                                  .receipt_unconfirmed = "student_entry_receipt_unconfirmed",
                                  .receipt_disagrees = "student_entry_receipt_unreadable"},
                        .sql_error = "{}",
                        .refused_before_effect = kRefusedBeforeEffect};
}

// Gives no value when there is no key (the database is not touched) or no row; an empty stored
// text reads as a present empty string, so it stays distinct from absence.
Result<std::optional<std::string>> read_draft(db::Connection& conn, const std::optional<std::string>& key) {
    if (!key) return std::optional<std::string>{};
    auto stmt = statement(conn, "SELECT value FROM settings WHERE key=?1");
    if (!stmt) return Error{stmt.error()};
    if (auto b = stmt.value()->bind_text(1, *key); !b) return Error{b.error()};
    auto row = stmt.value()->step();
    if (!row) return Error{row.error()};
    if (!row.value()) return std::optional<std::string>{};
    return std::optional<std::string>{std::string(stmt.value()->column_text(0))};
}

// Sixteen random bytes from SQLite's randomblob, rendered as 32 lower-case hex digits; the query
// always yields one row, so the row flag of step is not checked.
Result<std::string> random_revision(db::Connection& conn) {
    auto stmt = statement(conn, "SELECT lower(hex(randomblob(16)))");
    if (!stmt) return Error{stmt.error()};
    auto row = stmt.value()->step();
    if (!row) return Error{row.error()};
    return std::string(stmt.value()->column_text(0));
}

// Holds one request's state; validate and execute_in each construct a fresh Writer, so no field
// carries over between requests.
class Writer final : public ReceiptedWriter {
public:
    explicit Writer(std::span<const std::string_view> kinds) : traits_(traits_for(kinds)) {}

    const WriterTraits& traits() const override { return traits_; }
    // Read by validate once the checks made before the database have passed.
    const Json& payload() const { return payload_; }

    // The context rules come before the payload's: the payload names the context's row and school.
    Result<Unit> check_context(const WriteRequest& request) override {
        // On failure payload_ and kind_ keep their earlier values; apply relies on both being set
        // here.
        auto payload = validate_context_and_payload(request);
        if (!payload) return Error{payload.error()};
        payload_ = std::move(payload).value();
        kind_ = request.kind;
        return Unit{};
    }

    Result<Unit> check_schema(db::Connection& conn) override { return schema(conn); }

    Result<Effect> apply(db::Connection& conn) override {
        // Lookup snapshot taken before any change; apply_row also receives it.
        auto before = lookup(conn);
        if (!before) return Error{before.error()};
        lookup_before_ = std::move(before).value();
        // Of the nine kinds only draft_preserve and draft_retire start with "draft_", so every
        // other kind leaves draft_key_ empty and both draft reads below yield no value.
        if (kind_.starts_with("draft_")) {
            auto id = text(payload_, "draft_id");
            if (!id) return Error{id.error()};
            draft_key_ = std::string(kDraftPrefix) + std::string(id.value());
        }
        auto draft = read_draft(conn, draft_key_);
        if (!draft) return Error{draft.error()};
        draft_before_ = std::move(draft).value();

        // true means accepted, false means rejected as stale; an Error aborts the whole write.
        auto accepted = dispatch(conn);
        if (!accepted) return Error{accepted.error()};
        accepted_ = accepted.value();

        // A rejection must have left the register and the draft untouched.
        auto after = lookup(conn);
        if (!after) return Error{after.error()};
        // lookup_after_ and draft_after_ are what verify later compares against, for accepted and
        // rejected outcomes alike.
        lookup_after_ = std::move(after).value();
        auto draft_after = read_draft(conn, draft_key_);
        if (!draft_after) return Error{draft_after.error()};
        draft_after_ = std::move(draft_after).value();
        if (!accepted_ && (lookup_after_ != lookup_before_ || draft_after_ != draft_before_))
            return fail("student_entry_rejection_unconfirmed");
        return Effect{.rejected = !accepted_};
    }

    // Builds the receipt from the request and the state apply left; the unnamed text parameter is
    // not used.
    Result<nlohmann::ordered_json> receipt(db::Connection& conn, const WriteRequest& request, std::string_view,
                                           const Effect& effect) override {
        StudentEntryReceipt r;
        r.operation_id = request.operationId;
        r.request_hash = request.requestHash;
        r.kind = request.kind;
        r.operation_context = *request.operationContext;
        r.outcome = std::string(outcome_of(effect));
        // A new revision on every call, so two receipts built for the same request differ in this
        // member.
        auto revision = random_revision(conn);
        if (!revision) return Error{revision.error()};
        r.revision = std::move(revision).value();
        // Only an accepted row_apply names a pupil; every other receipt keeps student_id at 0. The
        // payload's student_id goes with ids_, as apply_row left it, to resolved; a missing or
        // non-integer value gives student_entry_target_invalid.
        if (accepted_ && kind_ == kRowApply) {
            auto pupil = json_i64(payload_.contains("student_id") ? payload_.at("student_id") : Json());
            if (!pupil) return fail("student_entry_target_invalid");
            auto id = resolved(*pupil, ids_);
            if (!id) return Error{id.error()};
            r.student_id = id.value();
        }
        r.ids = ids_;
        // Baselines go into the receipt in the map's iteration order, without their keys.
        for (const auto& [key, baseline] : baselines_) r.baselines.push_back(baseline);
        return r.to_ordered_json();
    }

    // Everything the receipt relies on reads back as it was when the receipt was built.
    Result<Unit> verify(db::Connection& conn, const Effect&) override {
        // A drifted lookup or draft gives student_entry_receipt_unconfirmed; a baseline whose
        // current preimage differs gives student_entry_effect_unconfirmed. The Effect is not
        // consulted.
        auto now = lookup(conn);
        if (!now) return Error{now.error()};
        if (now.value() != lookup_after_) return fail("student_entry_receipt_unconfirmed");
        auto draft = read_draft(conn, draft_key_);
        if (!draft) return Error{draft.error()};
        if (draft.value() != draft_after_) return fail("student_entry_receipt_unconfirmed");
        for (const auto& [key, baseline] : baselines_) {
            auto fresh = current_preimage(conn, baseline);
            if (!fresh) return Error{fresh.error()};
            if (!same_json(fresh.value(), baseline)) return fail("student_entry_effect_unconfirmed");
        }
        return Unit{};
    }

    // Parses with the receipt's strict rules and re-serialises, so the stored text comes back in
    // kReceiptFields order.
    Result<nlohmann::ordered_json> read_receipt(std::string_view text) override {
        auto r = StudentEntryReceipt::from_json_text(text);
        if (!r) return Error{r.error()};
        return r.value().to_ordered_json();
    }

    // Reports agreement for any receipt and text it is given.
    bool receipt_agrees(const nlohmann::ordered_json&, std::string_view) override { return true; }

private:
    // Result: true when the change was made, false for a stale request that must change nothing,
    // an Error otherwise. row_apply and the draft kinds have their own paths; every remaining kind
    // takes the roster path.
    Result<bool> dispatch(db::Connection& conn) {
        if (kind_ == kRowApply) return apply_row(conn, payload_, lookup_before_, baselines_, ids_, touched_);
        if (is_draft_kind(kind_)) return draft_protocol(conn);
        auto year = year_is_current(conn, payload_);
        if (!year) return Error{year.error()};
        auto current = baselines_are_current(conn, payload_, baselines_);
        if (!current) return Error{current.error()};
        // Year and baselines are both evaluated first, so an error from either outweighs a
        // rejection from the other; the scope is consulted only once both hold.
        if (!year.value() || !current.value()) return false;
        auto holds = roster_scope_holds(conn, kind_, payload_);
        if (!holds) return Error{holds.error()};
        if (!holds.value()) return false;
        // The roster change is made only after every staleness check has passed.
        if (auto applied = apply_roster(conn, kind_, payload_, ids_, baselines_); !applied) return Error{applied.error()};
        return true;
    }

    // Compare-and-set on the draft text the caller last saw.
    Result<bool> draft_protocol(db::Connection& conn) {
        // A missing or non-string expected_raw means the caller expects no draft: with none
        // stored, expected and draft_before_ are both empty and the write proceeds.
        const Json& expected_raw = payload_.contains("expected_raw") ? payload_.at("expected_raw") : Json();
        const std::optional<std::string> expected =
            expected_raw.is_string() ? std::optional<std::string>(expected_raw.get<std::string>()) : std::nullopt;
        // A mismatch is a rejection, decided before anything is written.
        if (expected != draft_before_) return false;
        if (!draft_key_) return fail("student_entry_record_invalid");
        // Stays empty for draft_retire, so the read-back must then find no row.
        std::optional<std::string> wanted;
        if (kind_ == kDraftPreserve) {
            auto record = text(payload_, "record_json");
            if (!record) return Error{record.error()};
            wanted = std::string(record.value());
            // Inserts the draft under its key, or overwrites the value already there, with
            // record_json.
            auto stmt = statement(conn, 
                "INSERT INTO settings(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
            if (!stmt) return Error{stmt.error()};
            if (auto b = stmt.value()->bind_text(1, *draft_key_); !b) return Error{b.error()};
            if (auto b = stmt.value()->bind_text(2, *wanted); !b) return Error{b.error()};
            if (auto done = stmt.value()->run(); !done) return Error{done.error()};
        } else {
            auto stmt = statement(conn, "DELETE FROM settings WHERE key=?1");
            if (!stmt) return Error{stmt.error()};
            if (auto b = stmt.value()->bind_text(1, *draft_key_); !b) return Error{b.error()};
            if (auto done = stmt.value()->run(); !done) return Error{done.error()};
        }
        // Reads the draft back; a difference from wanted is an error, not a rejection.
        auto now = read_draft(conn, draft_key_);
        if (!now) return Error{now.error()};
        if (now.value() != wanted) return fail("student_entry_effect_unconfirmed");
        return true;
    }

    WriterTraits traits_;
    Json payload_;
    std::string kind_;
    // Snapshots taken by apply; the after value is the reference for verify.
    std::string lookup_before_, lookup_after_;
    // The draft key (draft kinds only) and the draft text before and after dispatch.
    std::optional<std::string> draft_key_, draft_before_, draft_after_;
    BaselineMap baselines_;
    IdsMap ids_;
    // Passed only to apply_row; nothing else here reads it.
    std::set<int64_t> touched_;
    // Set by apply; receipt names the pupil only when it is true.
    bool accepted_ = false;
};

// The ids member of a receipt must be an object whose every value is a 64-bit integer; any other
// shape is an error naming what was expected.
Result<IdsMap> read_ids(const Json& value) {
    if (!value.is_object()) return err(json_record::invalid_type(value, "a map"));
    IdsMap ids;
    for (const auto& [key, id] : value.items()) {
        auto n = json_i64(id);
        if (!n) return err(json_record::invalid_type(id, "i64"));
        ids[key] = *n;
    }
    return ids;
}

}  // namespace

// Writes the members in kReceiptFields order; student_id is written even when it is 0.
nlohmann::ordered_json StudentEntryReceipt::to_ordered_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["operation_id"] = operation_id;
    j["request_hash"] = request_hash;
    j["kind"] = kind;
    j["operation_context"] = operation_context.to_ordered_json();
    j["outcome"] = outcome;
    j["revision"] = revision;
    j["student_id"] = student_id;
    nlohmann::ordered_json id_map = nlohmann::ordered_json::object();
    for (const auto& [key, id] : ids) id_map[key] = id;  // ascending as text
    j["ids"] = std::move(id_map);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& b : baselines) list.push_back(nlohmann::ordered_json(b));
    j["baselines"] = std::move(list);
    return j;
}

// Reads a stored receipt strictly: exactly the nine members, five plain strings, a context that
// parses, an integer student_id, an ids map and a baselines array. The first failing member gives
// the error.
Result<StudentEntryReceipt> StudentEntryReceipt::from_json_text(std::string_view text) {
    auto parsed = json_record::parse_strict(text);
    if (!parsed) return Error{parsed.error()};
    const Json& v = parsed.value();
    if (auto members = json_record::exact_members(v, kReceiptFields, "StudentEntryReceipt"); !members)
        return Error{members.error()};
    StudentEntryReceipt r;
    for (auto [name, target] : {std::pair{"operation_id", &r.operation_id}, std::pair{"request_hash", &r.request_hash},
                                std::pair{"kind", &r.kind}, std::pair{"outcome", &r.outcome},
                                std::pair{"revision", &r.revision}}) {
        auto s = json_record::string_value(v.at(name));
        if (!s) return Error{s.error()};
        *target = std::move(s).value();
    }
    auto context = OperationContext::from_json_value(v.at("operation_context"));
    if (!context) return Error{context.error()};
    r.operation_context = std::move(context).value();
    auto pupil = json_i64(v.at("student_id"));
    if (!pupil) return err(json_record::invalid_type(v.at("student_id"), "i64"));
    r.student_id = *pupil;
    auto ids = read_ids(v.at("ids"));
    if (!ids) return Error{ids.error()};
    r.ids = std::move(ids).value();
    const Json& baselines = v.at("baselines");
    if (!baselines.is_array()) return err(json_record::invalid_type(baselines, "a sequence"));
    // Baseline elements are copied as they are; only the array shape is checked.
    r.baselines.assign(baselines.begin(), baselines.end());
    return r;
}

Result<Json> validate(const WriteRequest& request) {
    // All nine kinds are admitted, so a kind that any command allows passes here.
    Writer writer(kAllKinds);
    if (auto checked = check_before_database(writer, "", request); !checked) return Error{checked.error()};
    // The payload stored during the checks made before the database.
    return writer.payload();
}

Result<nlohmann::ordered_json> execute_in(const std::filesystem::path& app_data, const std::filesystem::path& config_dir,
                                          std::string_view expected_db_path, const WriteRequest& request,
                                          std::span<const std::string_view> kinds) {
    Writer writer(kinds);
    // Without a context there is no school, and space_write_database receives nullopt.
    const auto school = request.operationContext ? request.operationContext->schoolId : std::nullopt;
    const auto database = space_write_database(app_data, config_dir, std::string(expected_db_path), school);
    // The frame drives the writer through its steps and returns the receipt as stored.
    return run_receipted_write(writer, expected_db_path, request, database);
}

}  // namespace vantrel::student_entry
