// Reading outside JSON within the depth bound: the nesting count that picks the fast reading,
// and the same value or the same error whichever way the text is read.
#include <gtest/gtest.h>

#include <string>

#include "util/strict_json.hpp"

using namespace vantrel;

namespace {

std::string nested(int depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

}  // namespace

TEST(StrictJson, NestingIsCountedOutsideStringsOnly) {
    struct Case {
        std::string text;
        int limit;
        bool within;
    };
    const Case cases[] = {
        {"", 0, true},
        {"1", 0, true},
        {"[]", 0, false},
        {"[]", 1, true},
        {R"({"a":[{"b":[]}]})", 4, true},
        {R"({"a":[{"b":[]}]})", 3, false},
        {R"(["[[[[", "{{{{"])", 1, true},
        {R"(["a\"[[[[", "\\", [1]])", 2, true},
        {R"(["a\"[[[[", "\\", [1]])", 1, false},
        {"]]]][", 1, true},
        {R"(["unterminated [[[[)", 1, true},
    };
    for (const auto& c : cases) EXPECT_EQ(strict_json::nesting_within(c.text, c.limit), c.within) << c.text << " / " << c.limit;
}

TEST(StrictJson, BoundedReadingGivesTheSameValuesAndErrorsOnEitherSideOfTheBound) {
    const int bound = strict_json::kMaxDepth;
    auto deepest = strict_json::parse_bounded(nested(bound));
    ASSERT_TRUE(deepest.ok()) << deepest.error();
    auto too_deep = strict_json::parse_bounded(nested(bound + 1));
    ASSERT_FALSE(too_deep.ok());
    EXPECT_EQ(too_deep.error(), strict_json::too_deep_text());
    // A fault before the deep part is the parser's, as it always was.
    auto broken = strict_json::parse_bounded("[1,,]" + nested(bound + 10));
    ASSERT_FALSE(broken.ok());
    EXPECT_NE(broken.error(), strict_json::too_deep_text());
    EXPECT_EQ(broken.error(), strict_json::parse_bounded(std::string("[1,,]")).error());
    // A key given twice keeps its last value; ordered objects keep their order.
    auto repeated = strict_json::parse_bounded<nlohmann::ordered_json>(R"({"b":1,"a":"[x","b":3})");
    ASSERT_TRUE(repeated.ok());
    EXPECT_EQ(repeated.value().dump(), R"({"b":3,"a":"[x"})");
    auto brackets_in_text = strict_json::parse_bounded("[\"" + std::string(2000, '[') + "\"]");
    ASSERT_TRUE(brackets_in_text.ok());
    EXPECT_EQ(brackets_in_text.value()[0].get<std::string>().size(), 2000u);
}
