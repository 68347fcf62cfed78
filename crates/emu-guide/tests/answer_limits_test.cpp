// An answer stream past any real size: lines are cut as they arrive with only the unfinished line
// kept, a line or a whole answer past its cap fails the question with its message, values nested
// past the JSON cap are ignored, and curl has a limit for the whole answer.

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "emu_guide/chat.hpp"
#include "fake_server.hpp"
#include "kivrel_test/text.hpp"

using namespace emu_guide;
using namespace emu_guide::chat;
using guide_test::repeat;

namespace {

Request question() {
    Request r;
    r.model = GUIDE_MODEL;
    r.session_id = "kivrel-1";
    r.messages.push_back({Role::User, "q", {}, {}});
    return r;
}

std::vector<Event> ask_at(const std::string& base, std::string_view program = emu_os::fetch::CURL) {
    std::vector<Event> events;
    ask(base, "sk-test", question(), Stop(), [&](Event e) { events.push_back(std::move(e)); }, program);
    return events;
}

}  // namespace

TEST(AnswerLimits, LinesAreCutAsTheyArriveWithinTheCaps) {
    struct Case {
        const char* name;
        std::vector<std::string> blocks;
        size_t max_line;
        uint64_t max_total;
        std::vector<std::string> lines;
        bool refused;
    };
    const Case cases[] = {
        {"lines across blocks, the last one at the end", {"da", "ta: 1\nda", "ta: 2\r\n\n", "", "tail"}, 16, 100,
         {"data: 1", "data: 2\r", "", "tail"}, false},
        {"a line of exactly the cap, over two blocks", {"1234", "5678\n"}, 8, 100, {"12345678"}, false},
        {"a line one byte over the cap", {"1234", "56789"}, 8, 100, {}, true},
        {"an over-long line after a good one in one block", {"ab\n123456789\nc\n"}, 8, 100, {"ab"}, true},
        {"an unfinished line over the cap", {"ab\n123456789"}, 8, 100, {"ab"}, true},
        {"exactly the whole answer's cap", {"a\nb\n", "c"}, 8, 5, {"a", "b", "c"}, false},
        {"one byte over the whole answer's cap", {"a\nb\n", "c\n"}, 8, 5, {"a", "b"}, true},
    };
    for (const auto& c : cases) {
        LineBuffer buffer(c.max_line, c.max_total);
        std::vector<std::string> got;
        auto take = [&](std::string_view l) { got.emplace_back(l); };
        bool refused = false;
        for (const auto& b : c.blocks)
            if (!buffer.add(b, take)) {
                refused = true;
                break;
            }
        buffer.finish(take);
        EXPECT_EQ(got, c.lines) << c.name;
        EXPECT_EQ(refused, c.refused) << c.name;
        // Once refused, nothing more is taken.
        if (refused) {
            EXPECT_FALSE(buffer.add("\n", take)) << c.name;
        }
    }
}

TEST(AnswerLimits, AnEndlessLineHoldsNoMoreThanItsCap) {
    const std::string block(8192, 'x');
    // A cap that is no power of two too: the buffer must not round its growth up past it.
    for (size_t cap : {size_t{1} << 20, size_t{1'000'000}}) {
        LineBuffer buffer(cap, UINT64_MAX);
        size_t taken = 0, most = 0;
        while (buffer.add(block, [](std::string_view) { ADD_FAILURE() << "a line without a line feed"; })) {
            most = std::max(most, buffer.held());
            ASSERT_LT(++taken, 1000u);
        }
        EXPECT_EQ(taken, cap / block.size()) << cap;
        EXPECT_LE(most, cap) << cap;
        EXPECT_LT(buffer.held(), block.size()) << cap;  // given back once refused
    }
}

TEST(AnswerLimits, OversizedAnswersFailWithTheirMessage) {
    struct Case {
        const char* name;
        Json parts;
    };
    const Case cases[] = {
        {"an endless line", Json::array({Json{{"repeat", std::string(65536, 'x')}, {"times", MAX_LINE / 65536 + 16}}})},
        {"lines adding up past the whole answer",
         Json::array({Json{{"repeat", "data:" + std::string(65530, ' ') + "\n"}, {"times", MAX_ANSWER / 65536 + 16}}})},
    };
    for (const auto& c : cases) {
        guide_test::FakeOpenRouter fake;
        Json hello = {{"choices", {{{"delta", {{"content", "hi"}}}}}}};
        Json parts = Json::array({guide_test::data(hello)});
        for (const auto& p : c.parts) parts.push_back(p);
        fake.queue("chat", Json{{"status", 200}, {"parts", parts}});
        auto events = ask_at(fake.base());
        // Started, the text, then the failure.
        ASSERT_GE(events.size(), 3u) << c.name;
        EXPECT_EQ(events[1].kind, Event::Kind::Text) << c.name;
        ASSERT_EQ(events.back().kind, Event::Kind::Failed) << c.name;
        EXPECT_EQ(events.back().error->message(), TOO_BIG) << c.name;
        EXPECT_EQ(fake.requests().size(), 1u) << c.name;  // not asked again
    }
}

TEST(AnswerLimits, ValuesNestedPastTheCapAreIgnored) {
    // Copying or writing such a value would recurse once per level.
    const size_t deep = 1'000'000;
    Reader reader;
    std::vector<Event> events;
    auto keep = [&](Event e) { events.push_back(std::move(e)); };
    reader.line(R"(data: {"choices":[{"delta":{"reasoning_details":)" + repeat("[", deep) + repeat("]", deep) + "}}]}",
                keep);
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(reader.started);
    reader.line(R"(data: {"error":{"metadata":)" + repeat("{\"a\":", deep) + "1" + repeat("}", deep) + "}}", keep);
    EXPECT_FALSE(reader.error);

    // Real nesting is far below the cap.
    std::string fine = repeat("[", 64) + repeat("]", 64);
    reader.line(R"(data: {"choices":[{"delta":{"reasoning_details":[)" + fine + "]}}]}", keep);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, Event::Kind::ReasoningDetails);
    EXPECT_EQ(compact(Json(events[1].details)), "[" + fine + "]");
}

TEST(AnswerLimits, CurlHasATimeLimitForTheWholeAnswer) {
    auto dir = guide_test::temp_folder("time-limit");
    auto args = dir / "args";
    auto fake_curl = guide_test::write_script(dir / "curl", "printf '%s\\n' \"$@\" > '" + args.string() +
                                                                "'\ncat >/dev/null\nexit 7");
    ask_at("https://127.0.0.1:9", fake_curl.string());
    std::ifstream in(args);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    auto at = std::find(lines.begin(), lines.end(), "--max-time");
    ASSERT_NE(at, lines.end());
    ASSERT_NE(at + 1, lines.end());
    // Far above a long answer: a stall is the speed limit's to catch.
    auto seconds = kivrel_test::number_in<int>(*(at + 1));
    ASSERT_TRUE(seconds) << "--max-time \"" << *(at + 1) << "\"";
    EXPECT_GE(*seconds, 600);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "--speed-time"), lines.end());
}
