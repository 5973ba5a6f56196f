// The SQL channel's commands as the unit tests call them: on a registry of their own, with the
// answer parsed back from its JSON text and a failure or an unexpected answer reported.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "sql_channel/commands.hpp"

namespace vantrel::test_support {

struct SqlChannelClient {
    using OJson = sql_channel::OJson;

    Result<OJson> call(std::string_view command, OJson args) {
        auto answer = *sql_channel::run_command(registry, command, args);
        if (!answer) return Error{answer.error()};
        return OJson::parse(answer.value());
    }

    OJson ok(std::string_view command, OJson args) {
        auto r = call(command, args);
        EXPECT_TRUE(r.ok()) << command << " " << args.dump() << ": " << r.error();
        return r.ok() ? r.value() : OJson();
    }

    std::string failure(std::string_view command, OJson args) {
        auto r = call(command, args);
        EXPECT_FALSE(r.ok()) << command << " " << args.dump() << " answered " << (r.ok() ? r.value().dump() : "");
        return r.ok() ? "" : r.error();
    }

    sql_channel::DbInstances registry;
};

}  // namespace vantrel::test_support
