#include "sql_channel/wrapper.hpp"

namespace vantrel::sql_channel {

double elapsed_ms(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Result<ExecuteOutcome> DbPool::execute(const std::string& query, const std::vector<Argument>& args) {
    auto lease = pool_->acquire();
    if (!lease) return Error{lease.error()};
    db::Connection& conn = lease.value()->connection();
    ExecuteOutcome outcome;
    size_t bare_used = 0;
    auto ran = lease.value()->run(query, [&](db::Statement& statement) -> Result<Unit> {
        if (auto bound = bind_arguments(statement, args, bare_used); !bound) return bound;
        // The connection's change count is only renewed by INSERT, UPDATE and DELETE; the
        // total tells whether this statement was one of them.
        const int64_t total_before = sqlite3_total_changes64(conn.get());
        if (auto done = statement.run(); !done) return done;
        if (sqlite3_total_changes64(conn.get()) != total_before) outcome.rows_affected += static_cast<uint64_t>(conn.changes());
        return Unit{};
    });
    if (!ran) return Error{ran.error()};
    outcome.last_insert_id = conn.last_insert_rowid();
    return outcome;
}

Result<std::vector<RawRows>> DbPool::sqlite_query(const std::string& query, const std::vector<Argument>& args,
                                                  FetchTiming* timing) {
    const auto t1 = Clock::now();
    auto lease = pool_->acquire();
    if (!lease) return Error{lease.error()};
    const auto t2 = Clock::now();
    if (timing) timing->pool_ms = std::chrono::duration<double, std::milli>(t2 - t1).count();

    std::vector<RawRows> results;
    size_t bare_used = 0;
    auto ran = lease.value()->run(query, [&](db::Statement& statement) -> Result<Unit> {
        if (auto bound = bind_arguments(statement, args, bare_used); !bound) return bound;
        RawRows rows;
        const int width = statement.column_count();
        rows.columns.reserve(width);
        for (int c = 0; c < width; ++c) {
            const char* name = statement.column_name(c);
            rows.columns.emplace_back(name ? name : "");
        }
        for (;;) {
            auto step = statement.step();
            if (!step) return Error{step.error()};
            if (!step.value()) break;
            for (int c = 0; c < width; ++c) rows.values.push_back(RawValue::read(statement, c));
        }
        if (width > 0) results.push_back(std::move(rows));
        return Unit{};
    });
    if (timing) timing->read_ms = elapsed_ms(t2);
    if (!ran) return Error{ran.error()};
    return results;
}

}  // namespace vantrel::sql_channel
