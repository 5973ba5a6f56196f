/*
 * Runs statements on a loaded database. DbPool chooses its MySQL or SQLite pool and borrows one
 * connection per call. For SQLite, execute_on handles writes and sqlite_query handles fetches;
 * both walk every statement of the query text with one shared count of bare arguments. run_steps
 * runs transaction steps on a lent connection under savepoints, and DbPool::transaction wraps it
 * in BEGIN IMMEDIATE and COMMIT; lend() hands out a connection on which run_steps can also be
 * called directly.
 */
#include "sql_channel/wrapper.hpp"

#include <optional>

namespace vantrel::sql_channel {

namespace {

// Runs every statement of `query` on `lent`, as "execute" does.
Result<ExecuteOutcome> execute_on(PooledConnection& lent, const std::string& query, const std::vector<Argument>& args) {
    db::Connection& conn = lent.connection();
    ExecuteOutcome outcome;
    // Kept outside the callback so the count of bare arguments already bound carries from one
    // statement of `query` to the next.
    size_t bare_used = 0;
    auto ran = lent.run(query, [&](db::Statement& statement) -> Result<Unit> {
        if (auto bound = bind_arguments(statement, args, bare_used); !bound) return bound;
        // The connection's change count is only renewed by INSERT, UPDATE and DELETE; the
        // total tells whether this statement was one of them.
        const int64_t total_before = sqlite3_total_changes64(conn.get());
        if (auto done = statement.run(); !done) return done;
        // Example: in "UPDATE …; SELECT …", the UPDATE changes 3 rows. After the SELECT, changes()
        // still reports 3, but the total is unchanged, so the sum stays 3 rather than 6.
        if (sqlite3_total_changes64(conn.get()) != total_before) outcome.rows_affected += static_cast<uint64_t>(conn.changes());
        return Unit{};
    });
    if (!ran) return Error{ran.error()};
    // Read once after all statements; if none of them inserted, this is whatever id the connection
    // last produced.
    outcome.last_insert_id = conn.last_insert_rowid();
    return outcome;
}

}  // namespace

double elapsed_ms(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Result<ExecuteOutcome> DbPool::execute(const std::string& query, const std::vector<Argument>& args) {
    // Each constructor fills one of the two pools; the MySQL path reports its id as unsigned.
    if (mysql_) {
        auto lease = mysql_->acquire();
        if (!lease) return Error{lease.error()};
        auto done = lease.value()->execute(query, args);
        if (!done) return Error{done.error()};
        ExecuteOutcome outcome;
        outcome.rows_affected = done.value().rows_affected;
        outcome.last_insert_id_unsigned = done.value().last_insert_id;
        outcome.unsigned_id = true;
        return outcome;
    }
    auto lease = sqlite_->acquire();
    if (!lease) return Error{lease.error()};
    return execute_on(*lease.value(), query, args);
}

// Only for MySQL pools: mysql_ is dereferenced without a null check.
Result<Unit> DbPool::mysql_query(const std::string& query, const std::vector<Argument>& args, std::string& out) {
    auto lease = mysql_->acquire();
    if (!lease) return Error{lease.error()};
    return lease.value()->select(query, args, out);
}

Result<Unit> run_steps(PooledConnection& lent, const std::vector<TransactionStep>& steps,
                       std::vector<Result<ExecuteOutcome>>& outcomes) {
    db::Connection& conn = lent.connection();
    // `outcomes` may already hold entries; this call only appends to it.
    outcomes.reserve(outcomes.size() + steps.size());

    // One skippable step on its own: undone alone when it fails.
    auto run_alone = [&](const TransactionStep& step) -> Result<Unit> {
        if (auto marked = conn.exec("SAVEPOINT step"); !marked) return Error{marked.error()};
        auto done = execute_on(lent, step.query, step.values);
        if (!done) {
            // ROLLBACK TO leaves the savepoint open, so the RELEASE below runs in both cases, and
            // the failed step's error is kept as its outcome.
            if (auto undone = conn.exec("ROLLBACK TO step"); !undone) return Error{undone.error()};
        }
        if (auto released = conn.exec("RELEASE step"); !released) return Error{released.error()};
        outcomes.push_back(std::move(done));
        return Unit{};
    };
    // A run of skippable steps goes under one savepoint; when one of them fails, the run is
    // undone and done again step by step, so that only the failing steps are skipped.
    auto run_group = [&](size_t first, size_t last) -> Result<Unit> {
        if (auto marked = conn.exec("SAVEPOINT steps"); !marked) return Error{marked.error()};
        // Remembered so that a failed group drops exactly the outcomes it appended.
        const size_t before = outcomes.size();
        bool failed = false;
        for (size_t i = first; i < last && !failed; ++i) {
            auto done = execute_on(lent, steps[i].query, steps[i].values);
            failed = !done;
            if (!failed) outcomes.push_back(std::move(done));
        }
        if (failed) {
            // Example with skippable S1, S2, S3 where S2 fails: S1's outcome is dropped and the
            // group rolled back. Then S1, S2 and S3 run alone, giving S1's outcome, S2's error and
            // S3's outcome.
            outcomes.erase(outcomes.begin() + static_cast<std::ptrdiff_t>(before), outcomes.end());
            if (auto undone = conn.exec("ROLLBACK TO steps"); !undone) return Error{undone.error()};
            for (size_t i = first; i < last; ++i) {
                if (auto ran = run_alone(steps[i]); !ran) return ran;
            }
        }
        // Reached after success or after the step-by-step rerun, since ROLLBACK TO keeps "steps"
        // on the savepoint stack.
        if (auto released = conn.exec("RELEASE steps"); !released) return Error{released.error()};
        return Unit{};
    };

    for (size_t i = 0; i < steps.size();) {
        if (!steps[i].skippable) {
            auto done = execute_on(lent, steps[i].query, steps[i].values);
            // Returns at once; work done before this step stays in the open transaction for the
            // caller to commit or roll back.
            if (!done) return Error{done.error()};
            outcomes.push_back(std::move(done));
            ++i;
            continue;
        }
        size_t last = i;
        while (last < steps.size() && steps[last].skippable && last - i < kSkippableGroup) ++last;
        if (auto ran = run_group(i, last); !ran) return ran;
        i = last;
    }
    return Unit{};
}

Result<std::vector<Result<ExecuteOutcome>>> DbPool::transaction(const std::vector<TransactionStep>& steps) {
    // MySQL pools get the fixed error text.
    if (!sqlite_) return err(std::string(kSqliteOnlyTransactions));
    auto lease = sqlite_->acquire();
    if (!lease) return Error{lease.error()};
    db::Connection& conn = lease.value()->connection();
    // Whatever happens below, the lease's return rolls back a transaction left open.
    if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) return Error{begun.error()};
    std::vector<Result<ExecuteOutcome>> outcomes;
    if (auto ran = run_steps(*lease.value(), steps, outcomes); !ran) return Error{ran.error()};
    if (auto committed = conn.exec("COMMIT"); !committed) return Error{committed.error()};
    return outcomes;
}

Result<std::vector<RawRows>> DbPool::sqlite_query(const std::string& query, const std::vector<Argument>& args,
                                                  FetchTiming* timing) {
    const auto t1 = Clock::now();
    auto lease = sqlite_->acquire();
    if (!lease) return Error{lease.error()};
    const auto t2 = Clock::now();
    // pool_ms covers only the wait for a connection.
    if (timing) timing->pool_ms = std::chrono::duration<double, std::milli>(t2 - t1).count();

    std::vector<RawRows> results;
    size_t bare_used = 0;
    auto ran = lease.value()->run(query, [&](db::Statement& statement) -> Result<Unit> {
        if (auto bound = bind_arguments(statement, args, bare_used); !bound) return bound;
        // The columns are read once the first step has run: a statement whose schema changed
        // since it was prepared is prepared again inside that step.
        std::optional<RawRows> rows;
        for (;;) {
            auto step = statement.step();
            if (!step) return Error{step.error()};
            if (!step.value()) break;
            if (!rows) {
                std::vector<std::string> columns(statement.column_count());
                for (size_t c = 0; c < columns.size(); ++c) {
                    const char* name = statement.column_name(static_cast<int>(c));
                    // A null column name becomes an empty string.
                    columns[c] = name ? name : "";
                }
                rows.emplace(std::move(columns));
            }
            rows->read_row(statement);
        }
        // A statement that yields no row never builds `rows` and adds no entry, so results can
        // hold fewer entries than the query has statements.
        if (rows && !rows->columns().empty()) results.push_back(std::move(*rows));
        return Unit{};
    });
    // Set even when a statement failed; it covers the time from getting the lease to the end of
    // the run.
    if (timing) timing->read_ms = elapsed_ms(t2);
    if (!ran) return Error{ran.error()};
    return results;
}

}  // namespace vantrel::sql_channel
