/*
 * Tests the chat stream code at three levels: the Reader that turns server-sent lines into Events,
 * error_from that maps an HTTP status and error JSON to a ChatError, and ask run end to end
 * through curl against a fake OpenRouter server. show renders each Event as a short string, so
 * expected sequences compare as plain string vectors. read_lines feeds every line into one Reader,
 * so its state carries from line to line. The ask tests queue scripted replies on the fake, then
 * check the last events, how many requests the fake saw, and the elapsed time, which shows whether
 * the pause before a retry happened.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "emu_guide/chat.hpp"
#include "fake_server.hpp"

using namespace emu_guide;
using namespace emu_guide::chat;
using guide_test::data;
using K = Event::Kind;

namespace {

// Events in a short readable form.
std::string show(const Event& e) {
    // Each case returns its own string; control falls through to "?" only for a kind outside the
    // enum.
    switch (e.kind) {
        case K::Started: return "Started(" + e.model + "," + e.provider + ")";
        case K::KeepAlive: return "KeepAlive";
        case K::Reasoning: return "Reasoning(" + e.text + ")";
        // The details are written back as compact JSON, so whole arrays compare as one string.
        case K::ReasoningDetails: return "Details(" + compact(Json(e.details)) + ")";
        case K::Text: return "Text(" + e.text + ")";
        // Fields are joined with "|", so a citation with an empty url and title shows as
        // "Citation(||)".
        case K::Citation: return "Citation(" + e.citation.url + "|" + e.citation.title + "|" + e.citation.excerpt + ")";
        case K::Usage:
            // std::to_string prints a double with six decimals, so a cost of 1 reads "1.000000"; a
            // missing cost shows as "-".
            return "Usage(" + std::to_string(e.usage.prompt) + "," + std::to_string(e.usage.completion) + "," +
                   std::to_string(e.usage.reasoning) + "," + (e.usage.cost ? std::to_string(*e.usage.cost) : "-") +
                   "," + std::to_string(e.usage.searches) + ")";
        case K::Finished:
            switch (e.finish.kind) {
                case Finish::Kind::Complete: return "Finished(Complete)";
                case Finish::Kind::Length: return "Finished(Length)";
                case Finish::Kind::ContentFilter: return "Finished(ContentFilter)";
                case Finish::Kind::Other: return "Finished(Other:" + e.finish.text + ")";
            }
            // Reached only when finish.kind matches none of the four cases; it then ends in "?".
            break;
        case K::Failed: return "Failed(" + e.error->message() + ")";
        case K::Stopped: return "Stopped";
    }
    return "?";
}

std::vector<std::string> read_lines(Reader& reader, const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    // Events from each line are appended in the order the Reader emits them.
    for (const auto& l : lines) reader.line(l, [&](Event e) { out.push_back(show(e)); });
    return out;
}

}  // namespace

TEST(ChatStream, LinesGiveExactEvents) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"comments and a first chunk without model",
         {": OPENROUTER PROCESSING", ":", R"(data: {"choices":[{"delta":{"content":"Hi"}}]})",
          R"(data:{"model":"m","choices":[{"delta":{"content":" there"}}]})"},
         {"KeepAlive", "KeepAlive", "Started(,)", "Text(Hi)", "Text( there)"}},
        {"CRLF lines, empty and non-JSON payloads ignored",
         {"data: {\"model\":\"m\",\"provider\":\"P\"}\r\r", "data:", "data: not json", "\r", "data: [DONE]  "},
         {"Started(m,P)"}},
        {"reasoning text from both places, then the details",
         {R"(data: {"choices":[{"delta":{"reasoning":"think","reasoning_details":[{"type":"t","text":"think"},{"text":null,"summary":"sum"},{"summary":"only"}]}}]})"},
         {"Started(,)", "Reasoning(think)", "Reasoning(think)", "Reasoning(only)",
          R"(Details([{"type":"t","text":"think"},{"text":null,"summary":"sum"},{"summary":"only"}]))"}},
        {"annotations: wrapped, bare, empty url kept, numeric url skipped",
         {R"(data: {"choices":[{"delta":{"annotations":[{"type":"url_citation","url_citation":{"url":"https://a","title":"A","content":"  one\n two\u3000three "}},{"url":"","title":5},{"url":7}],"content":"x"}}]})"},
         {"Started(,)", "Citation(https://a|A|one two three)", "Citation(||)", "Text(x)"}},
        {"usage null gives zero counts",
         {R"(data: {"usage":null})", R"(data: {"usage":{"prompt_tokens":3,"completion_tokens":4,"completion_tokens_details":{"reasoning_tokens":2},"cost":1,"server_tool_use_details":{"web_search_requests":1}}})",
          R"(data: {"usage":{"prompt_tokens":-3,"cost":"1"}})"},
         {"Started(,)", "Usage(0,0,0,-,0)", "Usage(3,4,2,1.000000,1)", "Usage(0,0,0,-,0)"}},
    };
    // A fresh Reader for each case keeps the started state of one case from hiding the Started
    // event of the next.
    for (const auto& c : cases) {
        Reader reader;
        EXPECT_EQ(read_lines(reader, c.lines), c.events) << c.name;
    }
}

TEST(ChatStream, ReaderStateAndFinish) {
    Reader r;
    // "[DONE]" comes first here, and the lines after it still go through the same Reader.
    read_lines(r, {"data: [DONE]", "<html>oops</html>", R"(data: {"choices":[{"finish_reason":"tool_calls"}]})",
                   R"(data: {"choices":[{"finish_reason":"length"}]})", "   ", "200"});
    EXPECT_TRUE(r.done);
    EXPECT_TRUE(r.started);
    // The later finish reasons leave finish at its default, though started has become true.
    EXPECT_EQ(r.finish, Finish{});
    // Only lines that are neither data, comment nor blank are kept: the HTML and the bare "200",
    // not "   ".
    EXPECT_EQ(r.lines, (std::vector<std::string>{"<html>oops</html>", "200"}));
    // A later error chunk replaces an earlier one and emits nothing.
    auto events = read_lines(r, {R"(data: {"error":{"code":502,"message":"a"}})", R"(data: {"error":{"code":429}})"});
    EXPECT_TRUE(events.empty());
    // Code 429 gives TooManyRequests and replaces the earlier 502 error.
    EXPECT_EQ(r.error->kind(), ChatError::Kind::TooManyRequests);
}

TEST(ChatStream, ExcerptIsCutTo280Characters) {
    std::string content;
    // Each piece, "wérd" plus two spaces, is 6 characters; 300 pieces make 1800, far over the cap.
    for (int i = 0; i < 300; ++i) content += "w\u00e9rd  ";
    Reader r;
    std::vector<Event> events;
    r.line("data: " + compact(Json{{"choices", {{{"delta", {{"annotations", {{{"url", "u"}, {"content", content}}}}}}}}}}),
           [&](Event e) { events.push_back(e); });
    // A Started event comes first, then the Citation.
    ASSERT_EQ(events.size(), 2u);
    const std::string& ex = events[1].citation.excerpt;
    size_t chars = 0;
    // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so the two-byte "é"
    // counts once.
    for (char c : ex) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    EXPECT_EQ(chars, 280u);
    // No double space is left, so the whitespace is collapsed before the cut is counted.
    EXPECT_EQ(ex.find("  "), std::string::npos);
}

TEST(ChatErrors, ErrorFromTable) {
    using CK = ChatError::Kind;
    struct Case {
        uint16_t status;
        const char* error;
        std::optional<std::string> body;
        CK kind;
        std::string message;
        uint16_t out_status;
    };
    // The rows show the precedence: a 402 code in the body means out of credits only with HTTP
    // 200, and with 500 the status wins. On 403, the message is matched without regard to case,
    // and "limit" is checked before "credit". With no error JSON, the trimmed body becomes the
    // message, and an empty body gives the generic HTTP text.
    const Case cases[] = {
        {200, R"({"code":402,"message":"no money"})", std::nullopt, CK::OutOfCredits, "Your OpenRouter account is out of credits", 0},
        {500, R"({"code":402})", std::nullopt, CK::Other, "OpenRouter answered with HTTP 500", 500},
        {200, R"({"code":70000})", std::nullopt, CK::Other, "OpenRouter answered with HTTP 200", 200},
        {403, R"({"message":"Key LIMIT exceeded"})", std::nullopt, CK::SpendingLimit, "This key has reached its spending limit", 0},
        {403, R"({"message":"input was FlAgGeD"})", std::nullopt, CK::Declined, "The model's provider declined this question", 0},
        {403, R"({"message":"no","metadata":{"reasons":["moderation"]}})", std::nullopt, CK::Declined, "The model's provider declined this question", 0},
        {403, R"({"message":"limit and credit"})", std::nullopt, CK::SpendingLimit, "This key has reached its spending limit", 0},
        {403, R"({"message":"no credits"})", std::nullopt, CK::OutOfCredits, "Your OpenRouter account is out of credits", 0},
        {403, R"({"message":"Forbidden"})", std::nullopt, CK::Other, "Forbidden", 403},
        {429, R"({"metadata":{"retry_after":12}})", std::nullopt, CK::TooManyRequests, "Too many requests — try again in a moment", 0},
        {502, "null", std::string("  <html>bad gateway</html>\n"), CK::Other, "<html>bad gateway</html>", 502},
        {404, "null", std::string(""), CK::Other, "OpenRouter answered with HTTP 404", 404},
        {401, "null", std::nullopt, CK::KeyRejected, "OpenRouter no longer accepts this key — connect again", 0},
    };
    for (const auto& c : cases) {
        ChatError e = error_from(c.status, Json::parse(c.error), c.body);
        EXPECT_EQ(e.kind(), c.kind) << c.error;
        EXPECT_EQ(e.message(), c.message) << c.error;
        // The status is compared only for Other; the rows for the named kinds carry 0, which is
        // not checked.
        if (c.kind == CK::Other) {
            EXPECT_EQ(e.status(), c.out_status) << c.error;
        }
    }
    EXPECT_EQ(error_from(429, Json::parse(R"({"metadata":{"retry_after":12}})"), {}).retry_after(), 12u);
    // retry_after is taken only as a non-negative integer; 1.5, -1 or a missing value give none.
    for (const char* bad : {R"({"metadata":{"retry_after":1.5}})", R"({"metadata":{"retry_after":-1}})", "{}"})
        EXPECT_EQ(error_from(429, Json::parse(bad), {}).retry_after(), std::nullopt) << bad;
    EXPECT_EQ(ChatError::unreachable("no answer").message(), "Couldn't reach OpenRouter (no answer)");
}

// ---- Through curl and the fake ----------------------------------------------------------------

namespace {

struct Run {
    std::vector<std::string> events;
    double seconds = 0;
};

// Times the whole ask call on the steady clock, so tests can check for the pause before a retry;
// the program argument lets a test point to another curl.
Run ask_fake(const std::string& base, const Request& request, const Stop& stop = Stop(),
             std::string_view program = emu_os::fetch::CURL, std::string_view key = "sk-test") {
    Run run;
    auto start = std::chrono::steady_clock::now();
    ask(base, key, request, stop, [&](Event e) { run.events.push_back(show(e)); }, program);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

Request question(std::string text) {
    Request r;
    r.model = GUIDE_MODEL;
    // The session id is checked later in the body the fake received.
    r.session_id = "kivrel-1";
    r.messages.push_back({Role::User, std::move(text), {}, {}});
    return r;
}

// The shape the fake is given for one reply: an HTTP status and the parts of its body.
Json stream(std::vector<Json> parts, int status = 200) { return Json{{"status", status}, {"parts", parts}}; }

}  // namespace

TEST(ChatAsk, DefaultAnswerCarriesTheKeyOnlyOnStandardInput) {
    guide_test::FakeOpenRouter fake;
    // Nothing is queued, so the fake gives its default answer.
    auto run = ask_fake(fake.base(), question("Hello?"));
    EXPECT_EQ(run.events, (std::vector<std::string>{"KeepAlive", "Started(openai/gpt-6-luna,FakeProvider)",
                                                     "Text(You sent n)", "Text(o pictures.)",
                                                     "Usage(10,5,0,0.000100,0)", "Finished(Complete)"}));
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer sk-test");
    EXPECT_EQ(requests[0]["headers"]["x-openrouter-title"], "Corvane Emulator");
    EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
    EXPECT_EQ(requests[0]["body"]["session_id"], "kivrel-1");
}

TEST(ChatAsk, ScreenshotOfSeveralHundredKiBArrivesIntact) {
    guide_test::FakeOpenRouter fake;
    // 600 KiB plus 1 is 614401 bytes, in a varying pattern, so a cut or a shifted copy shows in
    // the sizes and the body.
    std::vector<uint8_t> big(600 * 1024 + 1);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    Request r = question("What is on screen? \u0085");
    r.messages[0].shots = {std::make_shared<const std::vector<uint8_t>>(big),
                           std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 2})};
    auto run = ask_fake(fake.base(), r);
    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(run.events.back(), "Finished(Complete)");
    std::string text;
    for (const auto& e : run.events)
        if (e.rfind("Text(", 0) == 0) text += e.substr(5, e.size() - 6);
    EXPECT_EQ(text, "You sent 2 pictures of 614401, 2 bytes.");
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The body must match r.body() exactly, including U+0085 in the question and both pictures.
    EXPECT_EQ(requests[0]["body"], r.body());
}

TEST(ChatAsk, EndsAndRetries) {
    struct Case {
        const char* name;
        std::vector<Json> scripts;
        std::vector<std::string> tail;  // the last events
        size_t runs;
        bool paused;
    };
    // hello carries a model, so it starts the answer and yields Text(hi).
    Json hello = {{"model", "m"}, {"choices", {{{"delta", {{"content", "hi"}}}}}}};
    Json error502 = {{"error", {{"code", 502}, {"message", "Provider down"}}}};
    const Case cases[] = {
        {"DONE without a finish reason", {stream({data(hello), "data: [DONE]\n"})}, {"Text(hi)", "Finished(Complete)"}, 1, false},
        {"cut short", {stream({data(hello)})}, {"Text(hi)", "Finished(Other:the stream was cut short)"}, 1, false},
        {"401 not retried", {stream({R"({"error":{"code":401,"message":"User not found."}})"}, 401)},
         {"Failed(OpenRouter no longer accepts this key — connect again)"}, 1, false},
        {"503 retried once, then 200", {stream({"{}"}, 503), stream({data(hello)})},
         {"Text(hi)", "Finished(Other:the stream was cut short)"}, 2, true},
        {"503 twice", {stream({R"({"error":{"message":"busy"}})"}, 503), stream({R"({"error":{"message":"still busy"}})"}, 503)},
         {"Failed(still busy)"}, 2, true},
        {"502 chunk after text not retried", {stream({data(hello), data(error502)})}, {"Text(hi)", "Failed(Provider down)"}, 1, false},
        {"502 chunk before text retried", {stream({": hi\n", data(error502)}), stream({data(error502)})},
         {"Failed(Provider down)"}, 2, true},
        {"200 without chunks is an error reply", {stream({"\n"})}, {"Failed(OpenRouter answered with HTTP 200)"}, 1, false},
        {"cut mid-transfer after text: curl fails, the answer had started",
         {Json{{"status", 200}, {"length", 100000}, {"parts", {data(hello)}}}},
         {"Text(hi)", "Finished(Other:the stream was cut short)"}, 1, false},
    };
    for (const auto& c : cases) {
        guide_test::FakeOpenRouter fake;
        // Scripts are queued in order, and each request takes the next one.
        for (const auto& s : c.scripts) fake.queue("chat", s);
        auto run = ask_fake(fake.base(), question("q"));
        ASSERT_GE(run.events.size(), c.tail.size()) << c.name;
        // Only the tail is compared, since the events before it (KeepAlive, Started) differ
        // between cases.
        EXPECT_EQ(std::vector<std::string>(run.events.end() - static_cast<long>(c.tail.size()), run.events.end()), c.tail)
            << c.name;
        // Two requests mean one retry: a 503, or a 502 chunk before any text, is retried once; a
        // 401, or an error after text, is not.
        EXPECT_EQ(fake.requests().size(), c.runs) << c.name;
        if (c.paused) {
            // The retried cases take at least 0.8 s, the pause before the second request.
            EXPECT_GE(run.seconds, 0.8) << c.name;
        }
    }
}

TEST(ChatAsk, UnreachableIsRetriedOnceAfterThePause) {
    // A port nobody listens on: curl fails to connect, twice.
    Request r = question("q");
    // Nothing listens on port 1, so each connect fails and ask retries once.
    auto run = ask_fake("https://127.0.0.1:1", r);
    ASSERT_EQ(run.events.size(), 1u);
    // curl's reason in the parentheses, without its own "(7) ".
    EXPECT_EQ(run.events[0].rfind("Failed(Couldn't reach OpenRouter (Failed to connect to 127.0.0.1 port 1 ", 0), 0u)
        << run.events[0];
    EXPECT_GE(run.seconds, 0.8);
    auto refused = ask_fake("http://example.org", r);
    EXPECT_EQ(refused.events, (std::vector<std::string>{"Failed(Couldn't reach OpenRouter (its address is not an https:// one))"}));
    auto missing = ask_fake("https://127.0.0.1:1", r, Stop(), "/nonexistent/curl");
    // A curl path that does not exist is reported as curl not being installed.
    EXPECT_EQ(missing.events, (std::vector<std::string>{"Failed(Couldn't reach OpenRouter (curl isn't installed))"}));
}

TEST(ChatAsk, StopEndsTheQuestion) {
    guide_test::FakeOpenRouter fake;
    Json hello = {{"choices", {{{"delta", {{"content", "hi"}}}}}}};
    // Stopped mid-stream from another thread.
    fake.queue("chat", stream({data(hello), Json{{"sleep", 30}}, data(hello)}));
    Stop stop;
    std::vector<std::string> events;
    auto start = std::chrono::steady_clock::now();
    ask(fake.base(), "k", question("q"), stop, [&](Event e) {
        events.push_back(show(e));
        // The stop is called from a detached thread holding a copy of stop, so the copy must reach
        // the same question that ask is running.
        if (e.kind == K::Text) std::thread([stop] { stop.stop(); }).detach();
    });
    // Well under the fake's 30-second sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(events.back(), "Stopped");
    // Stopped comes exactly once, even if more events race with the stop.
    EXPECT_EQ(std::count(events.begin(), events.end(), "Stopped"), 1);

    // Stopped before curl is registered: killed at once.
    Stop early;
    // Stopped before ask begins, so only Stopped should come out.
    early.stop();
    auto run = ask_fake(fake.base(), question("q"), early);
    EXPECT_EQ(run.events, (std::vector<std::string>{"Stopped"}));
    EXPECT_LT(run.seconds, 5);

    // Stopped during the pause before the retry: no second run.
    guide_test::FakeOpenRouter second;
    second.queue("chat", stream({"{}"}, 503));
    Stop pausing;
    std::thread t([pausing, &second] {
        // The first run has been answered: the stop falls into the pause.
        while (second.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pausing.stop();
    });
    auto paused = ask_fake(second.base(), question("q"), pausing);
    t.join();
    EXPECT_EQ(paused.events, (std::vector<std::string>{"Stopped"}));
    // The pause still takes at least 0.8 s before the stop ends the question.
    EXPECT_GE(paused.seconds, 0.8);
    // A single request shows no second run started after the stop.
    EXPECT_EQ(second.requests().size(), 1u);
}

TEST(ChatAsk, StallReportedByCurlStopsAnswering) {
    auto dir = guide_test::temp_folder("stall");
    // Stands in for curl after its 60 seconds: some output, then curl's own "too slow" error.
    auto fake_curl = guide_test::write_script(
        dir / "curl",
        "cat >/dev/null\n"
        "printf 'data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\\n'\n"
        "echo 'curl: (28) Operation too slow. Less than 1 bytes/sec transferred the last 60 seconds' >&2\n"
        "exit 28");
    // The fake curl ignores the address. Exit 28 after some text gives Failed("OpenRouter stopped
    // answering") instead of a finish that the stream was cut short.
    auto run = ask_fake("https://127.0.0.1:9", question("q"), Stop(), fake_curl.string());
    EXPECT_EQ(run.events, (std::vector<std::string>{"Started(,)", "Text(hi)", "Failed(OpenRouter stopped answering)"}));
}
