/*
 * Checks a student-entry write request before anything touches the database, stopping at the first
 * failure and returning its error code. validate_context_and_payload is the entry point: it checks
 * the operation context, parses the payload strictly, accepts only the members allowed for the
 * request kind, ties row_id to the context's object id, and then hands off to the checks for
 * drafts, roster kinds or a pupil line. A pupil line is checked twice: first the shape of each
 * baseline and mutation, then LinePlan checks how they refer to each other. In that second pass,
 * negative ids are rows created earlier in the same line, and every positive id must be backed by
 * a baseline.
 */
#include "register/student_entry/validation.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "util/strict_json.hpp"
#include "util/unicode.hpp"

namespace vantrel::student_entry {

namespace {

using operation_contract::WriteRequest;

// The six kinds that validate_roster handles; is_roster_kind looks a kind up in this list.
constexpr std::array<std::string_view, 6> kRosterKinds = {"class_create", "class_rename", "class_levels_set",
                                                          "class_delete", "students_move", "student_delete"};

// Turns a code literal into the std::string that err takes, so call sites can pass literals
// directly.
Error fail(std::string_view code) { return err(std::string(code)); }

// The members a payload of each kind may hold.
const std::vector<std::string_view>* allowed_members(std::string_view kind) {
    // Built once on first call, so the returned pointers stay valid for the whole program. A
    // listed member is only permitted here; each kind's own checker decides which members are
    // required.
    static const std::vector<std::string_view> row_apply = {"row_id",       "lookup_revision", "year", "year_revision",
                                                            "student_id",   "baselines",       "mutations"};
    static const std::vector<std::string_view> draft = {"row_id", "draft_id", "expected_raw", "record_json"};
    static const std::vector<std::string_view> class_create = {"row_id", "year", "year_revision", "baselines", "name",
                                                               "level"};
    static const std::vector<std::string_view> class_rename = {"row_id", "year", "year_revision", "baselines",
                                                               "class_id", "name"};
    static const std::vector<std::string_view> class_levels_set = {"row_id",    "year",     "year_revision",
                                                                   "baselines", "class_id", "level"};
    static const std::vector<std::string_view> class_delete = {"row_id", "year", "year_revision", "baselines",
                                                               "class_id"};
    static const std::vector<std::string_view> students_move = {"row_id",   "year",        "year_revision", "baselines",
                                                                "class_id", "student_ids", "class_level"};
    static const std::vector<std::string_view> student_delete = {"row_id", "year", "year_revision", "baselines",
                                                                 "student_id"};
    // Both draft kinds share one list. An unknown kind yields nullptr, which the caller turns into
    // student_entry_operation_invalid.
    if (kind == kRowApply) return &row_apply;
    if (is_draft_kind(kind)) return &draft;
    if (kind == "class_create") return &class_create;
    if (kind == "class_rename") return &class_rename;
    if (kind == "class_levels_set") return &class_levels_set;
    if (kind == "class_delete") return &class_delete;
    if (kind == "students_move") return &students_move;
    if (kind == "student_delete") return &student_delete;
    return nullptr;
}

// Object keys are unique, so a matching size plus every name being present means the member set
// equals `names` exactly; {"entity","key","id","values","x"} fails on size.
bool has_exactly(const Json& object, std::initializer_list<std::string_view> names) {
    if (!object.is_object() || object.size() != names.size()) return false;
    for (auto n : names)
        if (!object.contains(n)) return false;
    return true;
}

// Unlike member_or_null, this tells an absent member (nullptr) from one that is present and null.
// check_pupil_class relies on that difference.
const Json* member(const Json& object, std::string_view name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

bool non_empty_string(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

// --- Common checks of the context and the payload ------------------------------------------

Result<Unit> check_context_rules(const WriteRequest& request) {
    // The context must exist and belong to this operation (intentId equals operationId), sit at
    // step "local.commit", name a school, and name neither an account nor a target. Later code
    // dereferences operationContext and schoolId, which is only sound because this passed first.
    const auto& c = request.operationContext;
    if (!c || c->intentId != request.operationId || c->step != "local.commit" || !c->schoolId || c->accountId ||
        c->targetId)
        return fail("student_entry_context_invalid");
    return Unit{};
}

// A baseline of the form every kind shares: exactly {entity, key, revision, row}.
bool baseline_form(const Json& element) {
    // revision must be null or non-empty text, and row must be null or an object; the entity and
    // key types are checked by the callers.
    if (!has_exactly(element, {"entity", "key", "revision", "row"})) return false;
    const Json& revision = element.at("revision");
    const Json& row = element.at("row");
    return (revision.is_null() || non_empty_string(revision)) && (row.is_null() || row.is_object());
}

Result<Unit> check_drafts(std::string_view kind, const Json& payload, const WriteRequest& request) {
    // draft_id must be text. expected_raw may be absent, null or text.
    if (auto id = text(payload, "draft_id"); !id) return Error{id.error()};
    if (const Json* expected = member(payload, "expected_raw"); expected && !expected->is_null() && !expected->is_string())
        return fail("student_entry_preimage_invalid");
    // A retiring draft carries no record, so record_json is refused in any form even though the
    // allowed list permits the member.
    if (kind == kDraftRetire) {
        if (member(payload, "record_json")) return fail("student_entry_payload_invalid");
        return Unit{};
    }
    auto record_text = text(payload, "record_json");
    if (!record_text) return Error{record_text.error()};
    // record_json is text holding JSON, parsed with the same strict parser. Its rowId and draftId
    // must equal the payload's by JSON equality, so a number 5 does not match the text "5", and
    // its schoolId must be the context's school.
    auto record = strict_json::parse(record_text.value());
    if (!record || !record->is_object()) return fail("student_entry_record_invalid");
    const Json& school = member_or_null(*record, "schoolId");
    const bool names_this = member_or_null(*record, "rowId") == payload.at("row_id") &&
                            member_or_null(*record, "draftId") == payload.at("draft_id") && school.is_string() &&
                            school.get_ref<const std::string&>() == *request.operationContext->schoolId;
    if (!names_this) return fail("student_entry_record_invalid");
    return Unit{};
}

// The element's entity: a non-empty text naming an entity of the catalogue.
Result<std::string_view> catalogue_entity(const Json& element) {
    // The returned view refers into `element`, so it must not outlive it.
    auto entity = text(element, "entity");
    if (!entity) return entity;
    if (auto s = spec(entity.value()); !s) return Error{s.error()};
    return entity;
}

Result<Unit> check_values(std::string_view entity, const Json& values) {
    // spec(entity).value() is safe only because callers have already passed the entity through
    // catalogue_entity. Each name must be a column of the entity, and student's sort_order,
    // excluded_appel and onde_seen_at may never be written. Each value must be null, a number or
    // text; booleans, arrays and objects are refused.
    const auto words = column_words(spec(entity).value().columns);
    for (const auto& [name, value] : values.items()) {
        const bool column = std::find(words.begin(), words.end(), name) != words.end();
        const bool protected_column =
            entity == "student" && (name == "sort_order" || name == "excluded_appel" || name == "onde_seen_at");
        if (!column || protected_column || !(value.is_null() || value.is_number() || value.is_string()))
            return fail("student_entry_column_invalid");
    }
    return Unit{};
}

Result<Unit> check_row_apply(const Json& payload) {
    for (auto name : {"lookup_revision", "year", "year_revision"})
        if (auto t = text(payload, name); !t) return Error{t.error()};
    // The pupil id may be negative (a pupil created by this line) but never zero, and it must stay
    // within ±kLargestId.
    auto student = json_i64(member_or_null(payload, "student_id"));
    if (!student || *student == 0 || *student > kLargestId || *student < -kLargestId)
        return fail("student_entry_target_invalid");

    // Each baseline needs a catalogue entity, a text key and the common form; the keys' meaning is
    // checked later by LinePlan.
    auto baselines = array(payload, "baselines");
    if (!baselines) return Error{baselines.error()};
    for (const Json& element : *baselines.value()) {
        if (auto entity = catalogue_entity(element); !entity) return Error{entity.error()};
        if (auto key = text(element, "key"); !key) return Error{key.error()};
        if (!baseline_form(element)) return fail("student_entry_preimage_invalid");
    }

    auto mutations = array(payload, "mutations");
    if (!mutations) return Error{mutations.error()};
    for (const Json& m : *mutations.value()) {
        auto entity = catalogue_entity(m);
        if (!entity) return Error{entity.error()};
        // A line may never mutate the year entity, and each mutation has exactly entity, key, id
        // and values. An object in values is a write; null is a delete, which only parent, person
        // and unlinked rows allow.
        if (entity.value() == "year" || !has_exactly(m, {"entity", "key", "id", "values"}))
            return fail("student_entry_mutation_invalid");
        if (auto key = text(m, "key"); !key) return Error{key.error()};
        if (!json_i64(m.at("id"))) return fail("student_entry_mutation_invalid");
        const Json& values = m.at("values");
        if (values.is_object()) {
            if (auto v = check_values(entity.value(), values); !v) return v;
        } else if (values.is_null()) {
            const auto e = entity.value();
            if (e != "parent" && e != "person" && e != "unlinked") return fail("student_entry_delete_invalid");
        } else {
            return fail("student_entry_mutation_invalid");
        }
    }
    // Runs only once the shape is known to be right, so LinePlan can lean on the types checked
    // above.
    return validate_row_plan(payload);
}

// --- The pupil line plan ---------------------------------------------------------------------

struct Provisional {
    // The entity and index of the first mutation that used this negative id; try_emplace keeps
    // that first one.
    std::string entity;
    size_t index;
};

class LinePlan {
public:
    explicit LinePlan(const Json& payload) : payload_(payload) {}

    // The order matters. check_pupil_mutation sets pupil_index_, which check_pupil_class reads.
    // provisional_ and linked_ must be complete before check_mutation looks references up in them.
    Result<Unit> check() {
        auto p = json_i64(member_or_null(payload_, "student_id"));
        if (!p) return fail("student_entry_target_invalid");
        pupil_ = *p;
        auto mutations = array(payload_, "mutations");
        if (!mutations) return Error{mutations.error()};
        auto baselines = array(payload_, "baselines");
        if (!baselines) return Error{baselines.error()};
        mutations_ = mutations.value();
        baselines_ = baselines.value();

        if (auto r = check_pupil_mutation(); !r) return r;
        // An existing pupil (positive id) must have a student baseline keyed by its id as decimal
        // text.
        if (pupil_ > 0 && !has_baseline("student", std::to_string(pupil_))) return fail("student_entry_preimage_missing");
        if (auto r = record_provisional_ids(); !r) return r;
        if (auto r = check_pupil_class(); !r) return r;
        if (auto r = gather_linked_contacts(); !r) return r;
        for (size_t i = 0; i < mutations_->size(); ++i)
            if (auto r = check_mutation(i); !r) return r;
        return Unit{};
    }

private:
    static bool entity_is(const Json& m, std::string_view entity) {
        const Json& e = member_or_null(m, "entity");
        return e.is_string() && e.get_ref<const std::string&>() == entity;
    }

    bool has_baseline(std::string_view entity, std::string_view key) const {
        return find_baseline(entity, key) != nullptr;
    }

    // Linear scan that returns the first match. Keys compare as text, so "07" does not match "7".
    const Json* find_baseline(std::string_view entity, std::string_view key) const {
        for (const Json& b : *baselines_) {
            const Json& e = member_or_null(b, "entity");
            const Json& k = member_or_null(b, "key");
            if (e.is_string() && k.is_string() && e.get_ref<const std::string&>() == entity &&
                k.get_ref<const std::string&>() == key)
                return &b;
        }
        return nullptr;
    }

    // Exactly one pupil mutation: this pupil, keyed by its id, with values.
    Result<Unit> check_pupil_mutation() {
        // Counts every student mutation; since the count must be 1, pupil_index_ ends on the only
        // one.
        size_t count = 0;
        for (size_t i = 0; i < mutations_->size(); ++i) {
            const Json& m = (*mutations_)[i];
            if (!entity_is(m, "student")) continue;
            ++count;
            pupil_index_ = i;
        }
        if (count != 1) return fail("student_entry_line_scope_invalid");
        const Json& m = (*mutations_)[pupil_index_];
        const auto id = json_i64(member_or_null(m, "id"));
        const Json& key = member_or_null(m, "key");
        // The key must be the id as decimal text, for example id 42 with key "42" or id -3 with
        // key "-3". values must be an object, so a line cannot delete its pupil.
        if (!id || *id != pupil_ || !key.is_string() || key.get_ref<const std::string&>() != std::to_string(pupil_) ||
            !member_or_null(m, "values").is_object())
            return fail("student_entry_line_scope_invalid");
        return Unit{};
    }

    Result<Unit> record_provisional_ids() {
        for (size_t i = 0; i < mutations_->size(); ++i) {
            const Json& m = (*mutations_)[i];
            auto entity = text(m, "entity");
            if (!entity) return Error{entity.error()};
            auto id = json_i64(member_or_null(m, "id"));
            if (!id || *id > kLargestId || *id < -kLargestId) return fail("student_entry_id_invalid");
            if (*id < 0) {
                // A negative id reused by a later mutation must keep its entity. For example,
                // class -1 at index 0 followed by contact -1 at index 2 fails with
                // student_entry_reference_type_invalid.
                auto [it, fresh] = provisional_.try_emplace(*id, Provisional{std::string(entity.value()), i});
                if (!fresh && it->second.entity != entity.value()) return fail("student_entry_reference_type_invalid");
            }
            // parent and unlinked keys are link pairs checked by link_key. Every other entity
            // needs a non-zero id whose decimal text is its key.
            if (entity.value() != "parent" && entity.value() != "unlinked") {
                const Json& key = member_or_null(m, "key");
                if (*id == 0 || !key.is_string() || key.get_ref<const std::string&>() != std::to_string(*id))
                    return fail("student_entry_key_invalid");
            }
        }
        return Unit{};
    }

    Result<Unit> check_pupil_class() {
        const Json& values = (*mutations_)[pupil_index_].at("values");
        // class_id must be present in the pupil's values. Null means no class and leaves
        // pupil_class_ empty, which later forbids any class mutation.
        const Json* cls = member(values, "class_id");
        if (!cls) return fail("student_entry_line_scope_invalid");
        if (cls->is_null()) return Unit{};
        auto id = json_i64(*cls);
        if (!id) return fail("student_entry_reference_invalid");
        pupil_class_ = *id;
        return Unit{};
    }

    // The two numbers of a link key, the first of them this pupil's.
    Result<std::pair<int64_t, int64_t>> link_key(const Json& m) const {
        // Splits the key at each colon and parses every part, so "42:-5" gives {42, -5}. There
        // must be exactly two parts, and the first must be this pupil.
        auto key = text(m, "key");
        if (!key) return Error{key.error()};
        std::vector<int64_t> parts;
        std::string_view rest = key.value();
        for (;;) {
            const size_t colon = rest.find(':');
            auto n = parse_i64(rest.substr(0, colon));
            if (!n) return fail("student_entry_key_invalid");
            parts.push_back(*n);
            if (colon == std::string_view::npos) break;
            rest = rest.substr(colon + 1);
        }
        if (parts.size() != 2 || parts[0] != pupil_) return fail("student_entry_line_scope_invalid");
        return std::pair{parts[0], parts[1]};
    }

    Result<Unit> gather_linked_contacts() {
        // Linked contacts are the contact ids of parent baselines whose row names this pupil, plus
        // the second number of every parent or unlinked mutation key. Calling link_key here also
        // rejects any link mutation for another pupil before check_mutation runs.
        for (const Json& b : *baselines_) {
            if (!entity_is(b, "parent")) continue;
            const Json& row = member_or_null(b, "row");
            if (!row.is_object()) continue;
            auto student = json_i64(member_or_null(row, "student_id"));
            auto contact = json_i64(member_or_null(row, "contact_id"));
            if (student && *student == pupil_ && contact) linked_.insert(*contact);
        }
        for (const Json& m : *mutations_) {
            if (!entity_is(m, "parent") && !entity_is(m, "unlinked")) continue;
            auto parts = link_key(m);
            if (!parts) return Error{parts.error()};
            linked_.insert(parts.value().second);
        }
        return Unit{};
    }

    // A value that names a row of `entity` from mutation `index`.
    Result<Unit> reference(int64_t value, std::string_view entity, size_t index) const {
        // A positive value needs a baseline of `entity` under its decimal text. Zero is never
        // registered in provisional_ and so fails as student_entry_reference_invalid. A negative
        // value must have been created, as `entity`, by a strictly earlier mutation. For example,
        // class -2 at index 1 may be referenced from index 3, but not from index 0 or index 1.
        if (value > 0) {
            if (!has_baseline(entity, std::to_string(value))) return fail("student_entry_preimage_missing");
            return Unit{};
        }
        auto it = provisional_.find(value);
        if (it == provisional_.end()) return fail("student_entry_reference_invalid");
        if (it->second.entity != entity || it->second.index >= index) return fail("student_entry_reference_type_invalid");
        return Unit{};
    }

    static bool integer_equals(const Json& v, int64_t expected) {
        auto n = json_i64(v);
        return n && *n == expected;
    }

    Result<Unit> check_mutation(size_t i) {
        const Json& m = (*mutations_)[i];
        auto entity_text = text(m, "entity");
        if (!entity_text) return Error{entity_text.error()};
        const std::string_view entity = entity_text.value();
        auto id_value = json_i64(member_or_null(m, "id"));
        if (!id_value) return fail("student_entry_id_invalid");
        const int64_t id = *id_value;
        const Json& values = member_or_null(m, "values");

        if (entity == "class") {
            // Only the pupil's own class may be mutated. An existing class cannot have its name or
            // year changed here. A class created by this line must, at its creating mutation,
            // carry the payload's year by JSON equality. provisional_.at cannot throw, because
            // this mutation's own negative id was registered.
            if (!pupil_class_ || *pupil_class_ != id || !values.is_object()) return fail("student_entry_line_scope_invalid");
            if (*pupil_class_ > 0 && (values.contains("name") || values.contains("year")))
                return fail("student_entry_line_scope_invalid");
            if (*pupil_class_ < 0 && provisional_.at(*pupil_class_).index == i &&
                member_or_null(values, "year") != payload_.at("year"))
                return fail("student_entry_line_scope_invalid");
        } else if (entity == "contact") {
            // A contact may only be mutated when it is linked to this pupil.
            if (!linked_.count(id)) return fail("student_entry_line_scope_invalid");
        } else if (entity == "person") {
            // A person written here must name this pupil, and an existing person's baseline row,
            // unless null, must name this pupil too. The reference check also forces a pupil
            // created by this line to come before the person.
            if (values.is_object() && !integer_equals(member_or_null(values, "student_id"), pupil_))
                return fail("student_entry_line_scope_invalid");
            if (id > 0) {
                const Json* seen = find_baseline("person", std::to_string(id));
                if (!seen) return fail("student_entry_preimage_missing");
                const Json& row = member_or_null(*seen, "row");
                if (!row.is_null() && !integer_equals(member_or_null(row, "student_id"), pupil_))
                    return fail("student_entry_line_scope_invalid");
            }
            if (auto r = reference(pupil_, "student", i); !r) return r;
        } else if (entity == "parent" || entity == "unlinked") {
            // Both halves of the link key must resolve, and any written values must repeat the
            // same student and contact ids.
            auto parts = link_key(m);
            if (!parts) return Error{parts.error()};
            const auto [s, c] = parts.value();
            if (auto r = reference(s, "student", i); !r) return r;
            if (auto r = reference(c, "contact", i); !r) return r;
            if (values.is_object() && (!integer_equals(member_or_null(values, "student_id"), s) ||
                                       !integer_equals(member_or_null(values, "contact_id"), c)))
                return fail("student_entry_line_scope_invalid");
        }

        if (values.is_object()) {
            // Applies to written values of every entity, the pupil and its class included. Each
            // non-null reference column must resolve through reference, with the same ordering
            // rule for provisional ids.
            for (auto [column, target] : {std::pair{"class_id", "class"}, std::pair{"student_id", "student"},
                                          std::pair{"contact_id", "contact"}}) {
                const Json& v = member_or_null(values, column);
                if (v.is_null()) continue;
                auto ref = json_i64(v);
                if (!ref) return fail("student_entry_reference_invalid");
                if (auto r = reference(*ref, target, i); !r) return r;
            }
        }
        // Every existing row a mutation touches, including a deleted one, needs a baseline under
        // the mutation's own key.
        if (id > 0) {
            auto key = text(m, "key");
            if (!key || !has_baseline(entity, key.value())) return fail("student_entry_preimage_missing");
        }
        return Unit{};
    }

    // Held by reference; mutations_ and baselines_ also point into this payload, so a LinePlan
    // must not outlive the payload it was built from.
    const Json& payload_;
    const Json::array_t* mutations_ = nullptr;
    const Json::array_t* baselines_ = nullptr;
    int64_t pupil_ = 0;
    size_t pupil_index_ = 0;
    std::optional<int64_t> pupil_class_;
    std::map<int64_t, Provisional> provisional_;
    std::set<int64_t> linked_;
};

// --- Roster payloads -------------------------------------------------------------------------

// A roster baseline: the common form, an entity "class" or "student", and a canonical key.
bool roster_baseline(const Json& element) {
    // baseline_form runs first, and validate_roster has already checked that entity and key are
    // text, so the get_ref calls cannot throw. The round trip demands canonical keys: "7" passes,
    // while "07" and "+7" fail.
    if (!baseline_form(element)) return false;
    const auto& entity = element.at("entity").get_ref<const std::string&>();
    if (entity != "class" && entity != "student") return false;
    const auto& key = element.at("key").get_ref<const std::string&>();
    auto n = parse_i64(key);
    return n && *n >= 1 && *n <= kLargestId && std::to_string(*n) == key;
}

struct RosterKeys {
    std::vector<std::string> classes, students;
};

// Assumes every element has passed roster_baseline. Anything that is not a class is filed as a
// student, which holds because only those two entities pass.
RosterKeys keys_of(const Json::array_t& baselines) {
    RosterKeys keys;
    for (const Json& b : baselines) {
        const auto& key = b.at("key").get_ref<const std::string&>();
        (b.at("entity") == "class" ? keys.classes : keys.students).push_back(key);
    }
    return keys;
}

bool distinct(const std::vector<std::string>& keys) {
    return std::set<std::string>(keys.begin(), keys.end()).size() == keys.size();
}

// True only for a single key equal to the id's decimal text.
bool exactly(const std::vector<std::string>& keys, int64_t id) {
    return keys.size() == 1 && keys.front() == std::to_string(id);
}

// A class name: non-empty, no white space at either end, at most 200 characters.
Result<Unit> check_name(const Json& payload) {
    // The 200 limit counts code points via for_each_char, not bytes, and trim must leave the name
    // unchanged.
    auto name = text(payload, "name");
    if (!name) return Error{name.error()};
    size_t characters = 0;
    unicode::for_each_char(name.value(), [&](char32_t, std::string_view) { ++characters; });
    if (unicode::trim(name.value()) != name.value() || characters > 200) return fail("student_entry_payload_invalid");
    return Unit{};
}

// Absent, null, or a text of `shortest` to 100 bytes.
bool level_within(const Json& payload, std::string_view name, size_t shortest) {
    // Lengths are in bytes. Class levels use a shortest length of 1, while students_move's
    // class_level uses 0, so empty text is allowed there.
    const Json& level = member_or_null(payload, name);
    if (level.is_null()) return true;
    if (!level.is_string()) return false;
    const size_t n = level.get_ref<const std::string&>().size();
    return n >= shortest && n <= 100;
}

Result<int64_t> roster_target(const Json& payload, std::string_view name) {
    // Roster targets must be existing rows, so provisional negative ids are refused.
    auto id = identifier(member_or_null(payload, name));
    if (!id) return fail("student_entry_target_invalid");
    return *id;
}

}  // namespace

bool is_roster_kind(std::string_view kind) {
    return std::find(kRosterKinds.begin(), kRosterKinds.end(), kind) != kRosterKinds.end();
}

bool is_draft_kind(std::string_view kind) { return kind == kDraftPreserve || kind == kDraftRetire; }

// Accepts only 1 to kLargestId; zero and negative ids give nullopt.
std::optional<int64_t> identifier(const Json& value) {
    auto n = json_i64(value);
    if (!n || *n < 1 || *n > kLargestId) return std::nullopt;
    return n;
}

Result<Json> validate_context_and_payload(const WriteRequest& request) {
    if (auto context = check_context_rules(request); !context) return Error{context.error()};
    auto parsed = strict_json::parse(request.payloadJson);
    if (!parsed) return fail("student_entry_json_invalid");
    Json payload = std::move(*parsed);
    if (!payload.is_object()) return fail("student_entry_payload_invalid");
    const auto* allowed = allowed_members(request.kind);
    if (!allowed) return fail("student_entry_operation_invalid");
    // Any member outside the kind's list fails here; whether the required members are present is
    // left to the per-kind checks.
    for (const auto& [name, value] : payload.items())
        if (std::find(allowed->begin(), allowed->end(), name) == allowed->end()) return fail("student_entry_payload_invalid");
    auto row_id = text(payload, "row_id");
    if (!row_id) return Error{row_id.error()};
    // For example, row_id "r9" requires the objectId "student-entry:r9".
    if (request.operationContext->objectId != "student-entry:" + std::string(row_id.value()))
        return fail("student_entry_context_invalid");

    // Only the kind's own checker runs, and the parsed payload is returned only when it passes.
    Result<Unit> checked = Unit{};
    if (is_roster_kind(request.kind)) checked = validate_roster(request.kind, payload);
    else if (is_draft_kind(request.kind)) checked = check_drafts(request.kind, payload, request);
    else if (request.kind == kRowApply) checked = check_row_apply(payload);
    else checked = fail("student_entry_operation_invalid");
    if (!checked) return Error{checked.error()};
    return payload;
}

// The temporary plan is destroyed before payload, which satisfies LinePlan's lifetime rule.
Result<Unit> validate_row_plan(const Json& payload) { return LinePlan(payload).check(); }

Result<Unit> validate_roster(std::string_view kind, const Json& payload) {
    for (auto name : {"year", "year_revision"})
        if (auto t = text(payload, name); !t) return Error{t.error()};
    auto baselines = array(payload, "baselines");
    if (!baselines) return Error{baselines.error()};
    for (const Json& element : *baselines.value()) {
        if (auto e = text(element, "entity"); !e) return Error{e.error()};
        if (auto k = text(element, "key"); !k) return Error{k.error()};
        if (!roster_baseline(element)) return fail("student_entry_preimage_invalid");
    }
    const RosterKeys keys = keys_of(*baselines.value());
    auto preimages_fit = [](bool fit) -> Result<Unit> {
        if (!fit) return fail("student_entry_preimage_invalid");
        return Unit{};
    };

    // No student baselines and no repeated class keys are allowed. A rename must also include a
    // baseline for the class it renames. Only class_create checks level, which needs at least one
    // byte when present.
    if (kind == "class_create" || kind == "class_rename") {
        std::optional<int64_t> cls;
        if (kind == "class_rename") {
            auto id = roster_target(payload, "class_id");
            if (!id) return Error{id.error()};
            cls = id.value();
        }
        if (auto name = check_name(payload); !name) return name;
        if (kind == "class_create" && !level_within(payload, "level", 1)) return fail("student_entry_payload_invalid");
        const bool names_class =
            !cls || std::find(keys.classes.begin(), keys.classes.end(), std::to_string(*cls)) != keys.classes.end();
        return preimages_fit(keys.students.empty() && distinct(keys.classes) && names_class);
    }
    // Needs exactly one class baseline, for the target class. Any number of distinct student
    // baselines may come with it.
    if (kind == "class_levels_set") {
        auto id = roster_target(payload, "class_id");
        if (!id) return Error{id.error()};
        if (!level_within(payload, "level", 1)) return fail("student_entry_payload_invalid");
        return preimages_fit(exactly(keys.classes, id.value()) && distinct(keys.students));
    }
    // Needs exactly the target class's baseline and no student baselines.
    if (kind == "class_delete") {
        auto id = roster_target(payload, "class_id");
        if (!id) return Error{id.error()};
        return preimages_fit(exactly(keys.classes, id.value()) && keys.students.empty());
    }
    // student_ids must be non-empty, positive and distinct, and the student baselines must be
    // exactly that set. The comparison sorts both sides, so ids [5,3] match baselines "3" and "5",
    // while a repeated baseline key makes the sizes differ. Exactly one class baseline must name
    // the target class.
    if (kind == "students_move") {
        auto id = roster_target(payload, "class_id");
        if (!id) return Error{id.error()};
        auto students = array(payload, "student_ids");
        if (!students) return Error{students.error()};
        std::vector<std::string> wanted;
        for (const Json& s : *students.value()) {
            auto sid = identifier(s);
            if (!sid) return fail("student_entry_target_invalid");
            wanted.push_back(std::to_string(*sid));
        }
        if (wanted.empty() || !distinct(wanted)) return fail("student_entry_target_invalid");
        std::vector<std::string> seen = keys.students;
        std::sort(seen.begin(), seen.end());
        std::sort(wanted.begin(), wanted.end());
        if (seen != wanted || !exactly(keys.classes, id.value())) return fail("student_entry_preimage_invalid");
        if (!level_within(payload, "class_level", 0)) return fail("student_entry_payload_invalid");
        return Unit{};
    }
    // Needs exactly the target pupil's baseline and no class baselines.
    if (kind == "student_delete") {
        auto id = roster_target(payload, "student_id");
        if (!id) return Error{id.error()};
        return preimages_fit(exactly(keys.students, id.value()) && keys.classes.empty());
    }
    // Each of the six roster kinds returns above, so this is reached only when the function is
    // called with some other kind.
    return fail("student_entry_operation_invalid");
}

}  // namespace vantrel::student_entry
