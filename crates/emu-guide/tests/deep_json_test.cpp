// JSON nested past the cap is refused before anything is built for it: an answer line or a saved
// conversation of that kind costs no memory beyond its text. Each case runs in a child whose
// address space may grow by a small margin only. Brackets inside strings do not count.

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

}  // namespace
