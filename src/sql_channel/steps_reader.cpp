/*
 * Reads a "steps" request in one pass through nlohmann's SAX interface. StepsSax tracks where it
 * stands in the one accepted shape (where_), which member's value comes next (key_) and which
 * members the current objects have named (seen_), and fills `request` and the step being built as
 * events arrive. Any event the shape does not allow returns false, which stops sax_parse.
 * read_steps_request then answers nothing; only a parse that reaches the closing brace of the top
 * object counts.
 */
#include "sql_channel/steps_reader.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace vantrel::sql_channel {

namespace {

// Follows the parser's events through the one shape it accepts; any other event stops it.
class StepsSax {
public:
    using Json = nlohmann::json;
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    StepsRequest request;

    bool complete() const { return where_ == Where::Done; }

    bool null() { return value(std::monostate{}); }
    // Inside "values" a JSON boolean is bound as the text "true" or "false", not as a number.
    bool boolean(bool b) {
        if (where_ == Where::Values) return value(std::string(b ? "true" : "false"));
        if (where_ == Where::Statement && key_ == Key::Skippable) {
            step_.skippable = b;
            return true;
        }
        return false;
    }
    bool number_integer(number_integer_t n) { return value(static_cast<double>(n)); }
    // The id is accepted and dropped. Only this handler takes top-level numbers, so a negative or
    // fractional "id", "transaction" or "seq" reaches value() outside "values" and stops the
    // parse.
    bool number_unsigned(number_unsigned_t n) {
        if (where_ == Where::Top && key_ == Key::Id) return true;
        if (where_ == Where::Top && key_ == Key::Transaction) {
            request.transaction = n;
            return true;
        }
        if (where_ == Where::Top && key_ == Key::Seq) {
            request.seq = n;
            return true;
        }
        return value(static_cast<double>(n));
    }
    bool number_float(number_float_t n, const string_t&) { return value(n); }
    bool string(string_t& s) {
        if (where_ == Where::Values) return value(std::move(s));
        // A "cmd" of any other text ends the parse.
        if (where_ == Where::Top && key_ == Key::Cmd) return s == "steps";
        if (where_ == Where::Statement && key_ == Key::Query) {
            step_.query = std::move(s);
            return true;
        }
        return false;
    }
    bool binary(binary_t&) { return false; }

    bool start_object(std::size_t) {
        if (where_ == Where::Start) return enter(Where::Top);
        if (where_ == Where::Statements) {
            // Each statement object starts from an empty step, so nothing of the previous
            // statement carries over.
            step_ = TransactionStep{};
            return enter(Where::Statement);
        }
        return false;
    }
    bool key(string_t& k) {
        if (where_ == Where::Top) {
            if (k == "id") return mark(Key::Id);
            if (k == "cmd") return mark(Key::Cmd);
            if (k == "transaction") return mark(Key::Transaction);
            if (k == "seq") return mark(Key::Seq);
            if (k == "statements") return mark(Key::Statements);
            return false;
        }
        if (where_ == Where::Statement) {
            if (k == "query") return mark(Key::Query);
            if (k == "values") return mark(Key::Values);
            if (k == "skippable") return mark(Key::Skippable);
        }
        return false;
    }
    bool end_object() {
        if (where_ == Where::Statement) {
            // "skippable" may be absent and then stays false; a statement without "query" or
            // "values" ends the parse.
            if (!seen(Key::Query) || !seen(Key::Values)) return false;
            request.steps.push_back(std::move(step_));
            return leave(Where::Statements, Key::Statements);
        }
        if (where_ == Where::Top) {
            // "id" and "seq" are optional; without "seq", request.seq stays empty.
            if (!seen(Key::Cmd) || !seen(Key::Transaction) || !seen(Key::Statements)) return false;
            where_ = Where::Done;
            return true;
        }
        return false;
    }
    bool start_array(std::size_t) {
        // Arrays are accepted only as the value of "statements" or of a statement's "values"; an
        // array nested inside values fails here.
        if (where_ == Where::Top && key_ == Key::Statements) return enter(Where::Statements);
        if (where_ == Where::Statement && key_ == Key::Values) return enter(Where::Values);
        return false;
    }
    bool end_array() {
        // After the list closes, the next event must be a key or the end of the top object, and
        // "statements" cannot be named again because mark refuses a second time.
        if (where_ == Where::Statements) return leave(Where::Top, Key::Statements);
        if (where_ == Where::Values) return leave(Where::Statement, Key::Values);
        return false;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    enum class Where { Start, Top, Statements, Statement, Values, Done };
    enum class Key : unsigned { None = 0, Id, Cmd, Transaction, Seq, Statements, Query, Values, Skippable };

    // Each Key owns one bit of seen_; with nine values the highest bit used is 1u << 8.
    static unsigned bit(Key k) { return 1u << static_cast<unsigned>(k); }
    bool seen(Key k) const { return (seen_ & bit(k)) != 0; }
    // A member named for the first time in its object.
    bool mark(Key k) {
        if (seen(k)) return false;
        seen_ |= bit(k);
        key_ = k;
        return true;
    }
    bool enter(Where w) {
        // Only the statement members are cleared on entering a statement, so the top-level bits
        // survive for the check when the top object closes.
        if (w == Where::Statement) seen_ &= ~(bit(Key::Query) | bit(Key::Values) | bit(Key::Skippable));
        where_ = w;
        key_ = Key::None;
        return true;
    }
    bool leave(Where w, Key k) {
        where_ = w;
        key_ = k;
        return true;
    }
    template <class V>
    bool value(V&& v) {
        // Any scalar outside "values" that the handlers above did not take lands here and ends the
        // parse.
        if (where_ != Where::Values) return false;
        step_.values.emplace_back(std::forward<V>(v));
        return true;
    }

    Where where_ = Where::Start;
    Key key_ = Key::None;
    unsigned seen_ = 0;
    TransactionStep step_;
};

}  // namespace

std::optional<StepsRequest> read_steps_request(std::string_view text) {
    StepsSax sax;
    try {
        // complete() also rejects input that stopped before the top object closed.
        if (!nlohmann::json::sax_parse(text.begin(), text.end(), &sax) || !sax.complete()) return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return std::move(sax.request);
}

}  // namespace vantrel::sql_channel
