// The direct reader of a held transaction's batches: what it accepts it reads exactly as the
// request's JSON tree would be read; everything else it leaves to the ordinary reading.
#include <gtest/gtest.h>

#include <string>

#include "sql_channel/arguments.hpp"
#include "sql_channel/steps_reader.hpp"

using namespace vantrel::sql_channel;
using OJson = nlohmann::ordered_json;

namespace {

// The statements as the command reads them from the JSON tree.
std::vector<TransactionStep> through_the_tree(const std::string& text) {
    OJson request = OJson::parse(text);
    std::vector<TransactionStep> steps;
    for (OJson& item : request["statements"])
        steps.push_back({item["query"].get<std::string>(), take_arguments(item["values"]), item.value("skippable", false)});
    return steps;
}

}  // namespace

TEST(StepsReader, ReadsThePlainShapeAsTheTreeWould) {
    const std::string accepted[] = {
        R"J({"id":12,"cmd":"steps","transaction":3,"seq":7,"statements":[]})J",
        R"J({"cmd":"steps","transaction":3,"statements":[{"query":"INSERT INTO t VALUES ($1, $2, $3, $4)","values":[1,-2,2.5,1e300],"skippable":true}]})J",
        R"J({"statements":[{"values":[null,true,false,"é\u00e9\"\\\n",""],"query":"SELECT $1"}],"transaction":18446744073709551615,"cmd":"steps"})J",
        R"J( {"id":1,"cmd":"steps","transaction":0,"statements":[{"query":"a","values":[],"skippable":false},{"query":"b","values":[9007199254740993]}]} )J",
    };
    for (const std::string& text : accepted) {
        auto read = read_steps_request(text);
        ASSERT_TRUE(read.has_value()) << text;
        const OJson tree = OJson::parse(text);
        EXPECT_EQ(read->transaction, tree["transaction"].get<uint64_t>()) << text;
        EXPECT_EQ(read->seq, tree.contains("seq") ? std::optional<uint64_t>(tree["seq"].get<uint64_t>()) : std::nullopt) << text;
        const auto expected = through_the_tree(text);
        ASSERT_EQ(read->steps.size(), expected.size()) << text;
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(read->steps[i].query, expected[i].query) << text;
            EXPECT_EQ(read->steps[i].values, expected[i].values) << text;
            EXPECT_EQ(read->steps[i].skippable, expected[i].skippable) << text;
        }
    }
}

TEST(StepsReader, LeavesEveryOtherTextToTheOrdinaryReading) {
    const char* refused[] = {
        R"J({"cmd":"select","transaction":3,"statements":[]})J",                                  // another command
        R"J({"cmd":"steps","statements":[]})J",                                                   // no handle
        R"J({"cmd":"steps","transaction":"3","statements":[]})J",                                 // a handle of another type
        R"J({"cmd":"steps","transaction":-3,"statements":[]})J",
        R"J({"cmd":"steps","transaction":3,"transaction":4,"statements":[]})J",                   // a member twice
        R"J({"cmd":"steps","transaction":3,"seq":-1,"statements":[]})J",
        R"J({"cmd":"steps","transaction":3,"statements":[],"extra":1})J",                         // a member of another name
        R"J({"cmd":"steps","transaction":3,"statements":[{"query":"a","values":[[1]]}]})J",       // a list among the values
        R"J({"cmd":"steps","transaction":3,"statements":[{"query":"a","values":[{"a":1}]}]})J",   // an object among them
        R"J({"cmd":"steps","transaction":3,"statements":[{"query":"a"}]})J",                      // no values
        R"J({"cmd":"steps","transaction":3,"statements":[{"values":[]}]})J",                      // no query
        R"J({"cmd":"steps","transaction":3,"statements":[{"query":"a","values":[],"skippable":1}]})J",
        R"J({"cmd":"steps","transaction":3,"statements":[{"query":"a","values":[],"query":"b"}]})J",
        R"J({"cmd":"steps","transaction":3,"statements":[{"query":"a","values":[1e999]}]})J",   // out of range
        R"J({"cmd":"steps","transaction":3,"statements":[]} x)J",                                 // text after the value
        R"J({"cmd":"steps","transaction":3,"statements":[{"query":"a","values":[]})J",          // cut short
        "{\"cmd\":\"steps\",\"transaction\":3,\"statements\":[{\"query\":\"\xff\",\"values\":[]}]}",  // not UTF-8
        R"J([{"cmd":"steps"}])J",
    };
    for (const char* text : refused) EXPECT_FALSE(read_steps_request(text).has_value()) << text;
}
