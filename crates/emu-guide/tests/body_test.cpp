/*
 * Checks the JSON body that Request::body() builds for a chat: byte for byte against a fixture
 * file, then key order and which optional keys appear for which model, the effort words, and how
 * wire_body and config_text handle control characters. keys() lists an object's member names in
 * the order items() yields them, and that order is what the key-order cases compare.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "emu_guide/chat.hpp"

using namespace emu_guide;
using namespace emu_guide::chat;

namespace {

// Builds a Shot by moving the bytes into a shared const vector.
Shot shot(std::vector<uint8_t> bytes) { return std::make_shared<const std::vector<uint8_t>>(std::move(bytes)); }

std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
}

}  // namespace

TEST(ChatBody, MatchesTheCheckedInBodyByteForByte) {
    Request r;
    r.model = GUIDE_MODEL;
    r.system = "";
    r.session_id = "kivrel-1700000000000";
    r.effort = Effort::Off;
    r.allowed_domains = std::vector<std::string>{"bulbapedia.bulbagarden.net", "serebii.net"};
    r.messages.push_back({Role::User, "Where is the key?", {}, {}});
    Json detail = Json::parse(R"({"type":"reasoning.summary","summary":"s","format":"x","index":0})");
    r.messages.push_back({Role::Assistant, "In the cave.", {shot({9})}, {detail}});
    r.messages.push_back({Role::User, "And \u0085 this?", {shot({1, 2, 3, 4}), shot({0xFF, 0xFE})}, {}});
    std::ifstream in(std::string(GUIDE_FIXTURES) + "/chat_body.json");
    std::stringstream expected;
    expected << in.rdbuf();
    std::string want = expected.str();
    while (!want.empty() && want.back() == '\n') want.pop_back();
    EXPECT_EQ(compact(r.body()), want);
    // The wire form escapes U+0085 as JSON and is otherwise the same text.
    auto wire = wire_body(r);
    ASSERT_TRUE(wire);
    EXPECT_NE(wire->find("And \\u0085 this?"), std::string::npos);
    // Parsed values are compared rather than strings, so the escaped and raw forms of U+0085 count
    // as equal.
    EXPECT_EQ(parse_strict(*wire), parse_strict(want));
}

TEST(ChatBody, KeyOrderAndConditions) {
    struct Case {
        const char* model;
        bool domains;
        std::vector<std::string> keys;
    };
    const std::vector<std::string> base = {"model", "stream", "max_tokens", "session_id", "reasoning", "verbosity",
                                           "usage", "messages"};
    auto with = [&](std::vector<std::string> more) {
        auto k = base;
        k.insert(k.end(), more.begin(), more.end());
        return k;
    };
    // Per these cases, "models" and "provider" appear only for the exact lower-case
    // "openai/gpt-6-luna", and "tools" appears whenever allowed_domains is set.
    const Case cases[] = {
        {"openai/gpt-6-luna", false, with({"models", "provider"})},
        {"openai/gpt-6-luna", true, with({"models", "provider", "tools"})},
        {"OpenAI/gpt-6-luna", false, base},
        {"openai/gpt-6-luna-mini", true, with({"tools"})},
        {"openai/gpt-5.6-luna", false, base},
    };
    for (const auto& c : cases) {
        Request r;
        r.model = c.model;
        // An empty list still counts as set: the tools appear with an empty allowed_domains array.
        if (c.domains) r.allowed_domains = std::vector<std::string>{};
        Json body = r.body();
        EXPECT_EQ(keys(body), c.keys) << c.model;
        if (c.domains) {
            ASSERT_EQ(body["tools"].size(), 2u);
            EXPECT_EQ(body["tools"][0]["parameters"]["allowed_domains"], Json::array());
            EXPECT_EQ(keys(body["tools"][1]["parameters"]),
                      (std::vector<std::string>{"engine", "max_uses", "max_content_tokens", "allowed_domains"}));
        }
        // An empty system prompt still makes the first message.
        EXPECT_EQ(compact(body["messages"][0]), R"({"role":"system","content":""})");
        EXPECT_EQ(compact(body["reasoning"]), R"({"effort":"none"})");
    }
}

TEST(ChatBody, EffortWords) {
    const std::pair<Effort, const char*> cases[] = {
        {Effort::Off, "none"}, {Effort::Low, "low"}, {Effort::Medium, "medium"}, {Effort::High, "high"}};
    for (auto [e, word] : cases) {
        Request r;
        r.effort = e;
        EXPECT_EQ(r.body()["reasoning"]["effort"], word);
        // Also checks that setting_word and effort_from_setting round-trip each effort.
        EXPECT_EQ(effort_from_setting(setting_word(e)), e);
    }
}

TEST(ChatBody, RawControlCharactersCannotBeSent) {
    // JSON writing escapes them, so a body never holds one raw; the config line is the guard.
    Request r;
    r.messages.push_back({Role::User, "tab\tnewline\n", {}, {}});
    EXPECT_TRUE(wire_body(r));
    // config_text returns nothing for a key holding a line feed or the UTF-8 bytes of U+0085,
    // since either would break its one header line.
    EXPECT_FALSE(config_text("sk-abc\ndef"));
    EXPECT_FALSE(config_text("sk-\xC2\x85"));
    EXPECT_EQ(*config_text("sk-1"), "header = \"Authorization: Bearer sk-1\"\n");
}
