// The Guide's JSON reader: text nested past the cap is refused before anything is built for it,
// so an answer line or a saved conversation of that kind costs no memory beyond its text (each
// case runs in a child whose address space may grow by a small margin only; brackets inside
// strings do not count), and nothing but white space may follow the value, a NUL byte included.

#include <gtest/gtest.h>

#include "emu_guide/chat.hpp"
#include "emu_guide/conversation.hpp"
#include "fake_server.hpp"
#include "kivrel_test/memory_cap.hpp"

using namespace emu_guide;
using guide_test::repeat;

namespace {

constexpr size_t LINE = size_t{8} << 20;  // one answer line at its cap
constexpr uint64_t MARGIN = uint64_t{32} << 20;

std::string strict(std::string_view text) { return parse_strict(text) ? "read" : "refused"; }

TEST(DeepJson, RefusedBeforeAnythingIsBuilt) {
    const std::string deep = std::to_string(MAX_DEPTH + 1);
    struct Case {
        std::string name, text, want;
    };
    const Case cases[] = {
        {"a line of open arrays", repeat("[", LINE), "refused"},
        {"a line of open objects", repeat("{\"a\":", LINE / 5), "refused"},
        {"arrays and objects in turn", repeat("[{\"a\":", LINE / 6), "refused"},
        {"deep and closed again", repeat("[", LINE / 2) + repeat("]", LINE / 2), "refused"},
        {"deep after a string that ends in a backslash",
         R"({"a":"x\\","b":)" + repeat("[", LINE - 16), "refused"},
        {"deep after an escaped quote", R"(["\"]",)" + repeat("{\"a\":", LINE / 5), "refused"},
        {deep + " arrays", repeat("[", MAX_DEPTH + 1) + repeat("]", MAX_DEPTH + 1), "refused"},
        {deep + " objects", repeat("{\"a\":", MAX_DEPTH + 1) + "1" + repeat("}", MAX_DEPTH + 1), "refused"},
        {"the cap in arrays", repeat("[", MAX_DEPTH) + repeat("]", MAX_DEPTH), "read"},
        {"the cap in objects and arrays", repeat("{\"a\":[", MAX_DEPTH / 2) + repeat("]}", MAX_DEPTH / 2), "read"},
        {"brackets in a string", "[\"" + repeat("[{", 4 * MAX_DEPTH) + "\"]", "read"},
        {"brackets after an escaped quote in a string", R"(["\")" + repeat("[{", 4 * MAX_DEPTH) + "\"]", "read"},
        {"brackets after escaped backslashes", R"(["\\\\\"[{[{)" + repeat("[{", 4 * MAX_DEPTH) + "\"]", "read"},
        {"a key of brackets", "{\"" + repeat("{", 4 * MAX_DEPTH) + "\":1}", "read"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kivrel_test::within_memory(MARGIN, [&] { return strict(c.text); }), c.want) << c.name;
}

TEST(DeepJson, AnswerLinesAndSavedConversationsAreRefusedTheSameWay) {
    const std::string line = R"(data: {"choices":[{"delta":{"reasoning_details":)" + repeat("[", LINE - 64);
    EXPECT_EQ(kivrel_test::within_memory(MARGIN, [&] {
                  chat::Reader reader;
                  size_t events = 0;
                  reader.line(line, [&](chat::Event) { ++events; });
                  return std::to_string(events) + (reader.started ? " started" : "");
              }),
              "0");
    const std::string saved = R"({"id":"c","turns":[)" + repeat("{\"a\":", LINE / 5);
    EXPECT_EQ(kivrel_test::within_memory(
                  MARGIN, [&] { return std::string(conversation::parse_chat(saved) ? "read" : "refused"); }),
              "refused");
}

TEST(StrictJson, ANulByteDoesNotEndTheText) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"after the value", "{}\0"s},
        {"before other text", "[1]\0 x"s},
        {"before nesting past the cap", "{}\0"s + repeat("[", 4 * MAX_DEPTH)},
        {"inside a string", "[\"a\0b\"]"s},
        {"alone", "\0"s},
    };
    for (const auto& c : cases) EXPECT_FALSE(parse_strict(c.text)) << c.name;
    EXPECT_TRUE(parse_strict("{} \t\r\n"));
}

}  // namespace

// The linear reader gives what the library's own reader gives: members in order, numbers of the
// same kinds; a repeated key is refused, or under LastWins keeps its place with the last value,
// as the library's reader leaves it.
TEST(StrictJson, ReadsWhatTheLibraryReads) {
    const char* texts[] = {
        R"({"b":1,"a":[true,false,null,-3,18446744073709551615,2.5e3,"s\u00e9"],"c":{"z":{},"y":[]}})",
        R"([[],[[]],{"k":{"k":{"k":1}}},"",0])",
        R"("just a string")",
        "12",
    };
    for (const char* t : texts) {
        auto ours = parse_strict(t);
        ASSERT_TRUE(ours) << t;
        EXPECT_EQ(ours->dump(), Json::parse(t).dump()) << t;
        EXPECT_EQ(ours->type(), Json::parse(t).type()) << t;
    }
    std::string error;
    EXPECT_FALSE(parse_ordered(R"({"a":1,"b":2,"a":3})", Repeated::Refuse, &error));
    EXPECT_EQ(error, "an object holds the key \"a\" twice");
    auto last = parse_ordered(R"({"a":1,"b":{"x":1,"x":[2]},"a":3})", Repeated::LastWins);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->dump(), Json::parse(R"({"a":1,"b":{"x":1,"x":[2]},"a":3})").dump());
    EXPECT_EQ(last->dump(), R"({"a":3,"b":{"x":[2]}})");
    EXPECT_FALSE(parse_ordered("[1,]", Repeated::LastWins, &error));
    EXPECT_NE(error.find("parse error"), std::string::npos) << error;
}
