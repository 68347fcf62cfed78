/*
 * Tests the key store's loading, saving and forgetting of the OpenRouter key file, and how API
 * replies become values or typed errors. It also covers the key-info summary fetched from the fake
 * server, and URL encoding and decoding. Store tests work in fresh temporary folders. API tests
 * queue replies on the fake's key route and read back the recorded request headers.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "emu_guide/api.hpp"
#include "emu_guide/key.hpp"
#include "emu_guide/url.hpp"
#include "fake_server.hpp"

using namespace emu_guide;
namespace fs = std::filesystem;

namespace {
// Permission bits of a path, with the file-type bits masked off by 07777; 0 when stat fails.
mode_t mode_of(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
// Builds a response from a status and body text, copying the text into the byte body.
curl::Response response(uint16_t status, std::string body) { return {status, {body.begin(), body.end()}}; }
}  // namespace

// The value passed to load_with takes part as shown: a blank one (spaces, an ideographic space, a
// tab) falls back to the file. A non-blank one is trimmed, wins and is marked from_env. No value
// and no file give nothing.
TEST(KeyStore, PrecedenceAndMalformedFiles) {
    key::KeyStore store{guide_test::temp_folder("keys") / "OpenRouter"};
    EXPECT_FALSE(store.load_with(std::nullopt));
    ASSERT_TRUE(store.save("sk-file"));
    auto from_file = store.load_with(std::string(" \u3000\t "));
    ASSERT_TRUE(from_file);
    EXPECT_EQ(from_file->text, "sk-file");
    EXPECT_FALSE(from_file->from_env);
    auto from_env = store.load_with(std::string("  sk-env\n"));
    ASSERT_TRUE(from_env);
    EXPECT_EQ(from_env->text, "sk-env");
    EXPECT_TRUE(from_env->from_env);

    // Each file content with the key it should yield: the key is trimmed, while an empty or
    // non-string key, a non-object, bad JSON, trailing text or a repeated key yield none.
    const std::pair<const char*, std::optional<std::string>> files[] = {
        {R"({"key":"  k  ","other":1})", "k"}, {R"({"key":""})", std::nullopt}, {R"({"key":5})", std::nullopt},
        {R"(["k"])", std::nullopt},          {"not json", std::nullopt},      {R"({"key":"a"} x)", std::nullopt},
        {R"({"key":"a","key":"b"})", std::nullopt},
    };
    for (const auto& [content, want] : files) {
        // Overwrites the key file directly, not through save, so only reading is tested.
        std::ofstream(store.file()) << content;
        auto k = store.load_with(std::nullopt);
        EXPECT_EQ(k ? std::optional<std::string>(k->text) : std::nullopt, want) << content;
    }
}

// Under umask 022, save still leaves the folder at 0700 and the file at 0600. Only one regular
// file is left, so nothing temporary stays beside the key file.
TEST(KeyStore, SaveModesAndForget) {
    fs::path folder = guide_test::temp_folder("modes") / "a" / "OpenRouter";
    key::KeyStore store{folder};
    ::umask(022);
    ASSERT_TRUE(store.save("sk-1"));
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(store.file()), 0600u);
    EXPECT_EQ(read(store.file()), R"({"key":"sk-1"})");
    size_t files = 0;
    for (auto& e : fs::directory_iterator(folder)) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
    // forget removes the file but keeps the folder, and succeeds again when the file is already
    // gone.
    ASSERT_TRUE(store.forget());
    EXPECT_FALSE(fs::exists(store.file()));
    EXPECT_TRUE(store.forget());
    EXPECT_TRUE(fs::exists(folder));
}

TEST(KeyStore, AKeyTooLongToReadBackIsNotSaved) {
    key::KeyStore store{guide_test::temp_folder("keys-cap") / "OpenRouter"};
    ASSERT_TRUE(store.save("sk-first"));
    // A key of exactly KEY_FILE_CAP bytes is refused because the JSON around it makes the file
    // larger than the cap; the key saved before stays readable.
    auto saved = store.save(std::string(key::KEY_FILE_CAP.bytes, 'k'));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "it would be larger than 64 KiB");
    auto kept = store.load_with(std::nullopt);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->text, "sk-first");
}

// tail keeps the last four characters counted as code points, so the two-byte é counts as one; a
// three-character key comes back whole.
TEST(KeyStore, Tail) {
    EXPECT_EQ((key::Key{"abc", false}.tail()), "abc");
    EXPECT_EQ((key::Key{"sk-or-v1-xyz\u00e9abc", false}.tail()), "\u00e9abc");
}

// answer gives JSON or an ApiError. A JSON error message becomes an HTTP error with that status,
// and a non-JSON error body falls back to "HTTP 500". An empty or trailing-text 200 body is
// Unreadable, while trailing white space is allowed.
TEST(Api, AnswerTable) {
    using AK = api::ApiError::Kind;
    auto a = api::answer(response(404, R"({"error":{"message":"No such key"}})"));
    EXPECT_EQ(a.error(), api::ApiError::http("No such key", 404));
    EXPECT_EQ(api::answer(response(500, "<html></html>")).error().message(), "HTTP 500");
    EXPECT_EQ(api::answer(response(200, "")).error().kind(), AK::Unreadable);
    EXPECT_EQ(api::answer(response(200, "{} \r\n\t")).value(), Json::object());
    EXPECT_EQ(api::answer(response(200, "{} x")).error().kind(), AK::Unreadable);
    EXPECT_EQ(api::ApiError::unreachable("x").message(), "couldn't reach OpenRouter (x)");
}

TEST(Api, KeyInfoAndSummary) {
    guide_test::FakeOpenRouter fake;
    api::Endpoints endpoints{fake.base()};
    // With no reply queued the fake gives its own answer; the recorded request shows the key sent
    // as a Bearer authorization header.
    auto info = endpoints.key_info("sk-good");
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->summary(), "$1.50 of $10.00 used");
    EXPECT_EQ(fake.requests().back()["headers"]["authorization"], "Bearer sk-good");
    EXPECT_EQ(endpoints.key_info("rejected").error().status(), 401);
    // A key holding a newline is reported as Unreadable, not as an HTTP error.
    EXPECT_EQ(endpoints.key_info("bad\nkey").error().kind(), api::ApiError::Kind::Unreadable);

    // summary rules: no usage gives none, the free tier wins over usage, a limit of 0 or null
    // shows usage alone, and 0.004 rounds to $0.00.
    const std::pair<const char*, std::optional<std::string>> replies[] = {
        {R"({"data":{}})", std::nullopt},
        {R"({"data":{"usage":5,"is_free_tier":true}})", "Free tier"},
        {R"({"data":{"usage":3,"limit":0}})", "$3.00 used"},
        {R"({"data":{"usage":0.004,"limit":null}})", "$0.00 used"},
    };
    for (const auto& [body, summary] : replies) {
        fake.queue("key", Json{{"status", 200}, {"body", body}});
        auto got = endpoints.key_info("sk");
        ASSERT_TRUE(got) << body;
        EXPECT_EQ(got->summary(), summary) << body;
    }
    // A data member that is missing or not an object makes the reply Unreadable.
    for (const char* body : {R"({"nodata":1})", R"({"data":[]})"}) {
        fake.queue("key", Json{{"status", 200}, {"body", body}});
        EXPECT_EQ(endpoints.key_info("sk").error().kind(), api::ApiError::Kind::Unreadable) << body;
    }
}

TEST(Url, EncodeAndDecode) {
    // encode keeps letters, digits and -._~ and percent-encodes every other UTF-8 byte, so ü
    // becomes %C3%BC and a space %20.
    EXPECT_EQ(url::encode("a b/\u00fc-._~"), "a%20b%2F%C3%BC-._~");
    // The flag turns + into a space. A truncated or non-hex escape stays as written, an escape
    // that gives invalid UTF-8 such as %FF becomes U+FFFD, and %2B decodes to + either way.
    EXPECT_EQ(url::decode_with("a+b%2", true), "a b%2");
    EXPECT_EQ(url::decode_with("%41%zz+", false), "A%zz+");
    EXPECT_EQ(url::decode_with("x%FFy", false), "x\uFFFDy");
    EXPECT_EQ(url::decode_with("%2B%2b", true), "++");
}
