/*
 * Checks the command dispatcher against a three-row sample table rather than the application's own
 * commands. Each Command row gives a name, a mode, an optional lock, the argument keys, a result
 * type name and a handler. The async handlers read their arguments first and pass the real work to
 * call.work, so argument errors appear before any work runs. The `call` helper waits on a promise
 * filled by the reply callback, which serves both immediate and async commands. It also reports,
 * through an out flag, whether dispatch recognised the name. The shared `runs` counter shows
 * whether a worker body ever executed.
 */
#include "bridge/commands.hpp"

#include <gtest/gtest.h>

#include <future>

using namespace vantrel;
using commands::Command;
using commands::CommandCall;
using commands::Json;

namespace {

// The first row stores this lock's address, so the lock has to outlive every Dispatcher built from
// the table.
blocking::NamedLock test_lock{"test::COMMAND_LOCK"};
// Counts worker executions across calls; the argument test resets it before it counts.
int runs = 0;

std::vector<Command> sample_table() {
    return {
        Command{"spaces_create", "test", commands::Mode::Async, &test_lock, {"name", "nameCustom"}, "SpaceEntry",
                [](CommandCall& call) -> Result<Json> {
                    // Arguments are read here, outside the worker, so a bad argument ends the call
                    // while `runs` stays unchanged.
                    auto name = call.arg<std::string>("name");
                    auto custom = call.optional_arg<bool>("nameCustom");
                    // [=] copies name and custom into the worker, which keeps them valid even if
                    // the worker runs after this handler has returned.
                    return call.work([=] {
                        ++runs;
                        return Json{{"name", name}, {"custom", custom.value_or(false)}};
                    });
                }},
        Command{"webview_proxy_bypass_args", "test", commands::Mode::Immediate, nullptr, {}, "null",
                [](CommandCall&) -> Result<Json> { return Json(); }},
        Command{"updater_stage_windows", "test", commands::Mode::Async, nullptr, {"rid"}, "error",
                [](CommandCall& call) -> Result<Json> {
                    // The value is read only to validate it. A negative rid fails here with the
                    // unsigned-integer message, before the handler's own error is returned.
                    call.arg<uint32_t>("rid");
                    return err("indisponible sur cette plate-forme");
                }},
    };
}

Result<Json> call(const commands::Dispatcher& d, std::string name, Json args, bool* known = nullptr) {
    std::promise<Result<Json>> answer;
    bridge::Invocation inv{std::move(name), std::move(args), {"main", true}};
    bridge::Reply reply = [&](Result<Json> r) { answer.set_value(std::move(r)); };
    bool k = d.dispatch(inv, reply);
    if (known) *known = k;
    // When dispatch does not recognise the name, the helper returns at once instead of waiting on
    // a reply.
    if (!k) return err("unknown");
    // get blocks until the reply callback has run, whether it ran inside dispatch or later.
    return answer.get_future().get();
}

}  // namespace

TEST(Commands, NamesMatchExactlyAndOnlyWithinTheLengthBounds) {
    auto rows = sample_table();
    commands::Dispatcher d(rows);
    // Near misses: changed case, a trailing space, a dropped letter, seven digits, thirty-four
    // letters, and the real name plus a NUL. The last is built with an explicit length so the NUL
    // is kept.
    const std::vector<std::string> unknown = {"Spaces_create", "spaces_create ", "spaces_creat", "1234567",
                                              std::string(34, 'a'), std::string("spaces_create\0", 14)};
    for (const auto& name : unknown) {
        bool known = true;
        (void)call(d, name, Json::object(), &known);
        EXPECT_FALSE(known) << name;
    }
    EXPECT_NE(d.find("spaces_create"), nullptr);
    EXPECT_NE(d.find("webview_proxy_bypass_args"), nullptr);
}

TEST(Commands, ArgumentErrorsNameTheKeyAndRunNothing) {
    auto rows = sample_table();
    commands::Dispatcher d(rows);
    runs = 0;
    struct Case {
        std::string command;
        Json args;
        std::string expected;
    } cases[] = {
        {"spaces_create", Json::object(), "invalid args `name` for command `spaces_create`: missing field `name`"},
        {"spaces_create", {{"name", nullptr}}, "invalid args `name` for command `spaces_create`: missing field `name`"},
        {"spaces_create", {{"name", 5}},
         "invalid args `name` for command `spaces_create`: invalid type: integer `5`, expected a string"},
        {"spaces_create", {{"name", "École"}, {"nameCustom", "oui"}},
         "invalid args `nameCustom` for command `spaces_create`: invalid type: string \"oui\", expected a boolean"},
        {"updater_stage_windows", {{"rid", -1}},
         "invalid args `rid` for command `updater_stage_windows`: invalid type: integer `-1`, expected an unsigned "
         "integer"},
    };
    for (const auto& c : cases) {
        auto r = call(d, c.command, c.args);
        // ASSERT stops at the first case that unexpectedly succeeds, since the following error()
        // call needs a failed result.
        ASSERT_FALSE(r.ok()) << c.args;
        EXPECT_EQ(r.error(), c.expected);
    }
    // Zero runs shows that every argument error was caught before any worker body ran.
    EXPECT_EQ(runs, 0);

    auto ok = call(d, "spaces_create", {{"name", "École des Tilleuls"}});
    ASSERT_TRUE(ok.ok()) << ok.error();
    // nameCustom was not sent, so optional_arg gives no value and the worker reports false.
    EXPECT_EQ(ok.value(), (Json{{"name", "École des Tilleuls"}, {"custom", false}}));
    EXPECT_EQ(runs, 1);
}

TEST(Commands, ImmediateCommandsAnswerBeforeDispatchReturns) {
    auto rows = sample_table();
    commands::Dispatcher d(rows);
    bool answered = false;
    bridge::Invocation inv{"webview_proxy_bypass_args", Json::object(), {"main", true}};
    // The flag is set inside the callback; reading it right after dispatch returns proves the
    // reply came synchronously.
    bridge::Reply reply = [&](Result<Json> r) { answered = r.ok() && r.value().is_null(); };
    ASSERT_TRUE(d.dispatch(inv, reply));
    EXPECT_TRUE(answered);
}

TEST(Commands, WorkerErrorsComeBackUnchanged) {
    auto rows = sample_table();
    commands::Dispatcher d(rows);
    // The handler's own error text comes back as is, without the invalid-args prefix used for
    // argument errors.
    auto r = call(d, "updater_stage_windows", {{"rid", 3}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "indisponible sur cette plate-forme");
}
