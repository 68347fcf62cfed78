/*
 * Tests the conversation records: how Chat ids and start times come from the clock, that ids stay
 * unique across threads, how Answer::cite drops repeated URLs, and how write_chat and parse_chat
 * lay out, round-trip, accept or refuse chat files. write_chat's exact text is pinned, and a table
 * of cases sets parse_chat's rules for missing, unknown, mistyped or out-of-range members.
 */
#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "emu_guide/conversation.hpp"

using namespace emu_guide;
using namespace emu_guide::conversation;
using namespace std::chrono;

TEST(ChatRecords, NewChatClockAndIds) {
    // A time before the epoch gives id "0" and start 0, never a negative number.
    EXPECT_EQ(Chat::at(system_clock::time_point(seconds(-5))), (Chat{"0", 0, {}}));
    // 1,700,000,001,500 ms gives the millisecond id "1700000001500" and a start in whole seconds,
    // 1,700,000,001.
    Chat c = Chat::at(system_clock::time_point(milliseconds(1'700'000'001'500)));
    EXPECT_EQ(c.id, "1700000001500");
    EXPECT_EQ(c.started, 1'700'000'001u);
    EXPECT_TRUE(c.turns.empty());
}

TEST(ChatRecords, NewChatNeverRepeatsAnId) {
    // Chats made within one millisecond used to share an id, and so one file.
    std::vector<Chat> chats;
    std::mutex m;
    std::vector<std::thread> threads;
    // Four threads make 250 chats each. The mutex guards only the shared vector, so any repeated
    // id would come from new_chat itself.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i) {
                Chat c = Chat::new_chat();
                std::lock_guard l(m);
                chats.push_back(c);
            }
        });
    for (auto& t : threads) t.join();
    std::set<std::string> ids;
    for (const auto& c : chats) {
        ids.insert(c.id);
        // Each id, read as milliseconds, still falls within the second recorded as started.
        EXPECT_EQ(std::stoull(c.id) / 1000, c.started) << c.id;
    }
    EXPECT_EQ(ids.size(), chats.size());
}

TEST(ChatRecords, CiteKeepsTheFirstOfAUrl) {
    Answer a;
    a.cite({"https://a", "T1", ""});
    a.cite({"https://a", "T2", "x"});
    a.cite({"https://A", "", ""});
    a.cite({"https://a/", "", ""});
    ASSERT_EQ(a.citations.size(), 3u);
    EXPECT_EQ(a.citations[0].title, "T1");
}

TEST(ChatFile, WriterLayout) {
    EXPECT_EQ(write_chat(Chat{"42", 7, {}}), "{\n  \"id\": \"42\",\n  \"started\": 7,\n  \"turns\": []\n}");
    Chat c{"1", 0, {Turn{"Q \"ü\"\n", {}, {}}}};
    EXPECT_EQ(write_chat(c),
              "{\n  \"id\": \"1\",\n  \"started\": 0,\n  \"turns\": [\n    {\n      \"question\": \"Q \\\"ü\\\"\\n\",\n"
              "      \"shots\": [],\n      \"answer\": {\n        \"text\": \"\",\n        \"reasoning_details\": [],\n"
              "        \"thinking\": \"\",\n        \"citations\": [],\n        \"thought_for\": null,\n"
              "        \"usage\": null,\n        \"model\": null,\n        \"ending\": {\n"
              "          \"state\": \"streaming\"\n        }\n      }\n    }\n  ]\n}");
    Answer a;
    a.thought_for = 1.1f;
    // 0.1 + 0.2 is 0.30000000000000004 as a double, so the cost check below shows the writer keeps
    // full precision.
    a.usage = chat::Usage{1, 2, 3, 0.1 + 0.2, 4};
    a.ending = Ending::failed("Boom");
    a.citations = {{"u", "t", "e"}};
    std::string text = write_chat(Chat{"1", 0, {Turn{"q", {"1.png"}, a}}});
    EXPECT_NE(text.find("\"thought_for\": 1.1,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"cost\": 0.30000000000000004,"), std::string::npos);
    EXPECT_NE(text.find("\"ending\": {\n          \"state\": \"failed\",\n          \"why\": \"Boom\"\n        }"),
              std::string::npos);
    // An infinite thought_for does not survive: after a write and a read it has no value.
    a.thought_for = std::numeric_limits<float>::infinity();
    auto back = parse_chat(write_chat(Chat{"1", 0, {Turn{"q", {}, a}}}));
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->turns[0].answer.thought_for);
}

TEST(ChatFile, RoundTripKeepsReasoningDetailsInOrder) {
    Answer a;
    a.text = "**Answer**";
    a.reasoning_details = {Json::parse(R"({"z":1,"a":[true,null,{"y":"x","b":2.5}],"m":"é"})"), Json(3), Json("s")};
    a.thinking = "hmm";
    a.thought_for = 2.75f;
    a.usage = chat::Usage{10, 20, 5, std::nullopt, 1};
    a.model = "openai/gpt-6-luna";
    a.ending = Ending{Ending::Kind::Done, {}};
    a.citations = {{"https://x", "X", "excerpt"}};
    Chat c{"1700000000000", 1700000000, {Turn{"Where?", {"1.png", "2.png"}, a}, Turn{"And?", {}, {}}}};
    std::string text = write_chat(c);
    auto back = parse_chat(text);
    ASSERT_TRUE(back);
    // Equality covers every field, and a second write matching the first shows the layout is
    // stable across the round trip.
    EXPECT_EQ(*back, c);
    EXPECT_EQ(compact(back->turns[0].answer.reasoning_details[0]), R"({"z":1,"a":[true,null,{"y":"x","b":2.5}],"m":"é"})");
    EXPECT_EQ(write_chat(*back), text);
}

TEST(ChatFile, ReaderTable) {
    // Puts an answer object inside a minimal one-turn chat, so each case varies only the answer.
    auto wrap_answer = [](std::string answer) { return R"({"id":"1","started":1,"turns":[{"answer":)" + answer + "}]}"; };
    struct Case {
        std::string text;
        bool readable;
    };
    // Missing members take defaults and unknown ones are skipped. ending's "why" must be a string
    // for "failed" and absent or null otherwise. A citation needs an excerpt. started must be a
    // non-negative integer that fits in 64 bits and has no exponent. Duplicate keys, trailing
    // non-space text and a wrong type anywhere fail the whole file.
    const Case cases[] = {
        {"{}", true},
        {R"({"turns":[{}]})", true},
        {wrap_answer(R"({"usage":{}})"), true},
        {wrap_answer(R"({"usage":null,"model":null,"thought_for":3})"), true},
        {wrap_answer(R"({"ending":{"state":"done","why":null}})"), true},
        {wrap_answer(R"({"ending":{"why":"x","state":"failed"}})"), true},
        {wrap_answer(R"({"ending":{"state":"done","why":"x"}})"), false},
        {wrap_answer(R"({"ending":{"state":"failed"}})"), false},
        {wrap_answer(R"({"ending":{"state":"Done"}})"), false},
        {wrap_answer(R"({"ending":{"state":"finished"}})"), false},
        {wrap_answer(R"({"ending":{}})"), false},
        {R"({"started":1.5})", false},
        {R"({"started":-1})", false},
        {R"({"started":1e3})", false},
        {R"({"started":18446744073709551616})", false},
        {R"({"started":18446744073709551615})", true},
        {wrap_answer(R"({"citations":[{"url":"u","title":"t"}]})"), false},
        {wrap_answer(R"({"citations":[{"url":"u","title":"t","excerpt":"e","extra":[1]}]})"), true},
        {wrap_answer(R"({"text":null})"), false},
        {R"({"id":"1","id":"2"})", false},
        {R"({"unknown":{"deep":[1,2]},"turns":[{"x":1,"answer":{"y":2,"usage":{"z":3}}}]})", true},
        {"{} \n\t\r ", true},
        {"{} x", false},
        {"[]", false},
        {R"({"turns":{}})", false},
        {wrap_answer(R"({"reasoning_details":{}})"), false},
        {wrap_answer(R"({"usage":{"cost":"1"}})"), false},
        {R"({"turns":[{"shots":[1]}]})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_chat(c.text).has_value(), c.readable) << c.text;

    // A file without id or started takes both from the clock when it is read, so started is at
    // least the time taken just before.
    auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    auto empty = parse_chat("{}");
    ASSERT_TRUE(empty);
    EXPECT_GE(static_cast<int64_t>(empty->started), before);
    EXPECT_EQ(std::stoull(empty->id) / 1000, empty->started);
    auto turn = parse_chat(R"({"turns":[{}]})");
    EXPECT_EQ(turn->turns.at(0), Turn{});
    auto usage = parse_chat(wrap_answer(R"({"usage":{}, "thought_for": 3})"));
    EXPECT_EQ(usage->turns[0].answer.usage, chat::Usage{});
    EXPECT_EQ(usage->turns[0].answer.thought_for, 3.0f);
    // Unknown members are dropped when written back.
    auto unknown = parse_chat(R"({"id":"5","started":5,"extra":true,"turns":[]})");
    EXPECT_EQ(write_chat(*unknown), write_chat(Chat{"5", 5, {}}));
}
