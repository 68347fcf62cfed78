/*
 * Tests the browser sign-in flow from its parts up to a full run. The checks cover the authorize
 * address and key label, the PKCE pair, the HTML pages the local callback answers with, and how
 * the callback listener filters requests. They also cover how a wait ends on timeout or cancel,
 * and binding when the IPv6 port is already taken. The full sign-in runs against a fake OpenRouter
 * server. `SignIn` runs `sign_in` on its own thread and forwards each event through a channel. The
 * test reads events in order with `next()`, and the destructor cancels and joins that thread.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "emu_core/channel.hpp"
#include "emu_guide/login.hpp"
#include "fake_server.hpp"

using namespace emu_guide;
using namespace emu_guide::login;
using namespace std::chrono_literals;
using guide_test::connect_to;
using guide_test::exchange_raw;

namespace {

// Each entry in `headers` must already end in CRLF. The final CRLF closes the header block.
std::string get(const std::string& target, const std::string& headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n";
}

// Everything before the first CRLF. If the answer has none, `find` gives npos and the whole answer
// comes back.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// The sign-in thread and the receiver of its events. The cancel flag is shared by `shared_ptr`, so
// the thread's copy stays valid whatever order teardown takes.
struct SignIn {
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;  // before `events`, which starts it
    emu_core::Receiver<Event> events;

    SignIn(key::KeyStore store, api::Endpoints endpoints) : events(make(store, std::move(endpoints))) {}
    // Setting the flag first makes `sign_in` stop waiting, so the join can return. Destroying a
    // thread that is still joinable would call `std::terminate`.
    ~SignIn() {
        cancel->store(true);
        if (thread.joinable()) thread.join();
    }
    // Gives nullopt if no event comes within 30 s, or once the channel has closed.
    std::optional<Event> next() { return events.recv_timeout(30s); }

private:
    // The sender is moved into the thread, and the event callback refers to that moved copy.
    // `store` and `endpoints` are copied into the lambda, so the caller's objects can go away.
    emu_core::Receiver<Event> make(key::KeyStore store, api::Endpoints endpoints) {
        auto [tx, rx] = emu_core::channel<Event>();
        thread = std::thread([store, endpoints, c = cancel, tx = std::move(tx)]() {
            sign_in(store, endpoints, c, [&](Event e) { tx.send(std::move(e)); });
        });
        return std::move(rx);
    }
};

// Reads the decimal port after the encoded "localhost:". `std::stoi` stops at the next `%`, so
// "...localhost%3A51234%2Fcallback" gives 51234. The 12 skips exactly "localhost%3A".
uint16_t port_of(const std::string& address) {
    auto at = address.find("localhost%3A");
    return static_cast<uint16_t>(std::stoi(address.substr(at + 12)));
}

}  // namespace

TEST(SignIn, AddressLabelAndPages) {
    api::Endpoints e{"https://or.example"};
    // 43 characters is the unpadded base64url length of a SHA-256 digest. The `-` and `_` must
    // pass through the query unescaped.
    std::string challenge(43, 'A');
    challenge[0] = '-';
    challenge[1] = '_';
    EXPECT_EQ(e.authorize_url(51234, challenge, key_label("My Mac")),
              "https://or.example/auth?callback_url=http%3A%2F%2Flocalhost%3A51234%2Fcallback&code_challenge=" +
                  challenge + "&code_challenge_method=S256&key_label=Corvane%20Emulator%20%C2%B7%20My%20Mac");
    // A blank device name leaves only the base label, with no separator.
    EXPECT_EQ(key_label("  "), "Corvane Emulator");
    auto pkce = make_pkce();
    ASSERT_TRUE(pkce);
    EXPECT_EQ(pkce->verifier.size(), 43u);
    EXPECT_EQ(pkce->challenge, challenge_of(pkce->verifier));
    // RFC 7636's example.
    EXPECT_EQ(challenge_of("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

    // The message is HTML-escaped, and a period plus the retry sentence are appended after it.
    std::string failed = http_answer("200 OK", CallbackPage::failed("The key couldn't be saved: <\"&>"));
    EXPECT_NE(failed.find("<p>The key couldn't be saved"), std::string::npos);
    EXPECT_NE(failed.find("saved: &lt;&quot;&amp;&gt;. Try again from Corvane Emulator's settings.</p>"), std::string::npos);
    // A message that already ends in a period gets no second one.
    std::string dotted = http_answer("200 OK", CallbackPage::failed("Access was declined on OpenRouter."));
    EXPECT_NE(dotted.find("OpenRouter. Try again"), std::string::npos);
    EXPECT_EQ(dotted.find(".."), std::string::npos);
    // The head must list its headers in exactly this order.
    std::string notfound = http_answer("404 Not Found", CallbackPage::not_found());
    EXPECT_EQ(notfound.rfind("HTTP/1.1 404 Not Found\r\ncontent-type: text/html; charset=utf-8\r\ncache-control: "
                             "no-store\r\ncontent-length: ",
                             0),
              0u);
    // `content-length` must equal the number of bytes after the blank line that ends the head.
    size_t body = notfound.find("\r\n\r\n") + 4;
    EXPECT_NE(notfound.find("content-length: " + std::to_string(notfound.size() - body) + "\r\nconnection: close\r\n"),
              std::string::npos);
}

TEST(SignIn, CallbackRequestsTable) {
    struct Case {
        const char* name;
        std::string request;
        const char* status;  // expected answer's status line ("" = accepted)
    };
    const Case rejected[] = {
        {"icon", get("/favicon.ico"), "HTTP/1.1 404 Not Found"},
        {"POST", "POST /callback?code=x HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"cors fetch", get("/callback?code=x", "Sec-Fetch-Mode: cors\r\n"), "HTTP/1.1 404 Not Found"},
        {"image dest", get("/callback?code=x", "sec-fetch-dest: image\r\n"), "HTTP/1.1 404 Not Found"},
        {"garbage", "\x01\x02\r\n\r\n", "HTTP/1.1 404 Not Found"},
    };
    // `bind` picks a free port, which the client thread reads through `port()`.
    auto cb = Callback::bind();
    ASSERT_TRUE(cb);
    uint16_t port = cb->port();
    std::atomic<bool> cancel{false};
    std::vector<std::string> answers;
    // Each rejected request is answered with a 404 while `wait` keeps listening. The accepted
    // request is sent last.
    std::thread client([&] {
        for (const auto& c : rejected) answers.push_back(exchange_raw(port, c.request));
        // A silent client does not hold the wait.
        int silent = connect_to(port);
        std::this_thread::sleep_for(100ms);
        // `code%20` is a different key from `code`. `code=a+b%2B` decodes `+` to a space and `%2B`
        // to a plus, giving "a b+". `error=x` does not count when a code is present. The header
        // names are matched regardless of case.
        answers.push_back(exchange_raw(
            port, get("/callback?code%20=no&code=a+b%2B&error=x", "SEC-FETCH-MODE: Navigate\r\nSec-Fetch-Dest: document\r\n")));
        ::close(silent);
    });
    // `wait` consumes the callback. On success it yields the held connection and the code, or
    // nullopt when no code came.
    auto got = std::move(*cb).wait(20s, cancel);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second, std::optional<std::string>("a b+"));
    // The client's exchange only finishes once this page is sent, so the join must come after it.
    respond(std::move(got->first), "200 OK", CallbackPage::connected());
    client.join();
    ASSERT_EQ(answers.size(), std::size(rejected) + 1);
    for (size_t i = 0; i < std::size(rejected); ++i) EXPECT_EQ(status_line(answers[i]), rejected[i].status) << rejected[i].name;
    EXPECT_EQ(status_line(answers.back()), "HTTP/1.1 200 OK");
    EXPECT_NE(answers.back().find("<h1>OpenRouter is connected</h1>"), std::string::npos);

    // Without a code, or with an empty one, the browser came back declining.
    for (const char* target : {"/callback?error=access_denied", "/callback?code=", "/callback"}) {
        auto again = Callback::bind();
        ASSERT_TRUE(again);
        std::thread c([&, p = again->port()] { exchange_raw(p, get(target)); });
        auto r = std::move(*again).wait(10s, cancel);
        ASSERT_TRUE(r) << target;
        EXPECT_EQ(r->second, std::nullopt) << target;
        // Assigning an empty `Connection` releases the held connection without sending a page,
        // before the client thread is joined.
        r->first = Connection();
        c.join();
    }
}

TEST(SignIn, WaitEndsOnCancelAndTimeout) {
    std::atomic<bool> cancel{false};
    auto cb = Callback::bind();
    ASSERT_TRUE(cb);
    // No client connects, so the 200 ms budget runs out.
    auto r = std::move(*cb).wait(200ms, cancel);
    EXPECT_EQ(r.error().kind(), LoginError::Kind::TimedOut);
    EXPECT_EQ(r.error().message(), "OpenRouter didn't send the browser back in time.");
    auto cb2 = Callback::bind();
    // The flag is set after 100 ms. The wait must notice it well within 1 s, even with a 60 s
    // budget.
    std::thread t([&] {
        std::this_thread::sleep_for(100ms);
        cancel = true;
    });
    auto start = std::chrono::steady_clock::now();
    auto r2 = std::move(*cb2).wait(60s, cancel);
    t.join();
    EXPECT_EQ(r2.error().message(), "Connecting was cancelled.");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(SignIn, WorksOverIpv4WhenTheIpv6PortIsTaken) {
    // The kernel picks a free ::1 port; the same number may be busy on IPv4 with another test's
    // socket, so a few ports are tried.
    int v6 = -1;
    uint16_t taken = 0;
    std::optional<Callback> cb;
    // Each attempt lets the kernel pick a new ::1 port, and stops as soon as `bind_at` succeeds on
    // that number.
    for (int attempt = 0; attempt < 20 && !cb; ++attempt) {
        v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_loopback;
        int one = 1;
        ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (v6 < 0 || ::bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0 || ::listen(v6, 1) != 0) {
            if (v6 >= 0) ::close(v6);
            GTEST_SKIP() << "no ::1 here; every other sign-in test runs on IPv4 alone";
        }
        socklen_t len = sizeof a6;
        ::getsockname(v6, reinterpret_cast<sockaddr*>(&a6), &len);
        taken = ntohs(a6.sin6_port);
        // Fails when the IPv4 side of the same port is busy too. In that case the ::1 socket is
        // closed and the loop retries.
        auto bound = Callback::bind_at(taken);
        if (bound) {
            cb.emplace(std::move(*bound));
        } else {
            ::close(v6);
            v6 = -1;
        }
    }
    ASSERT_TRUE(cb) << "no port free on both families";
    // Only the IPv4 listener could bind, since the ::1 port belongs to `v6`.
    EXPECT_EQ(cb->listeners(), 1u);
    std::atomic<bool> cancel{false};
    std::thread c([taken] { exchange_raw(taken, get("/callback?code=k")); });
    auto r = std::move(*cb).wait(10s, cancel);
    ::close(v6);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->second, std::optional<std::string>("k"));
    respond(std::move(r->first), "200 OK", CallbackPage::connected());
    c.join();
}

TEST(SignIn, FullSignInWithCurlAsTheBrowser) {
    guide_test::FakeOpenRouter fake;
    key::KeyStore store{guide_test::temp_folder("signin") / "OpenRouter"};
    SignIn s(store, api::Endpoints{fake.base()});
    auto first = s.next();
    // The first event is progress that carries the address the browser should open.
    ASSERT_TRUE(first && first->kind == Event::Kind::Progress && first->address);
    const std::string& address = *first->address;
    EXPECT_EQ(address.rfind(fake.base() + "/auth?callback_url=http%3A%2F%2Flocalhost%3A", 0), 0u);
    // Stray requests first: each gets a 404 page and the sign-in goes on.
    EXPECT_EQ(status_line(exchange_raw(port_of(address), get("/favicon.ico"))), "HTTP/1.1 404 Not Found");
    // `browse` follows the address as a browser would, through the fake's redirect back to the
    // callback, and returns the final page.
    std::string page = guide_test::browse(address);
    EXPECT_NE(page.find("<h1>OpenRouter is connected</h1>"), std::string::npos) << page;
    // After the browser comes back, there is one more progress event without an address, then Done
    // with no error.
    auto returned = s.next();
    ASSERT_TRUE(returned);
    EXPECT_EQ(returned->kind, Event::Kind::Progress);
    EXPECT_FALSE(returned->address);
    auto done = s.next();
    ASSERT_TRUE(done && done->kind == Event::Kind::Done);
    EXPECT_FALSE(done->error) << done->error->message();
    EXPECT_FALSE(s.next());  // the channel closes after Done
    // The key saved by the flow is the one the fake issued.
    auto saved = store.load_with(std::nullopt);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->text.rfind("sk-or-v1-fake-", 0), 0u);
    // The fake checked the verifier against the challenge; the exchange carried no key.
    auto requests = fake.requests();
    ASSERT_GE(requests.size(), 2u);
    // The last request must be the code exchange. It carries the S256 method and has no
    // authorization header.
    EXPECT_EQ(requests.back()["path"], "/api/v1/auth/keys");
    EXPECT_EQ(requests.back()["body"]["code_challenge_method"], "S256");
    EXPECT_FALSE(requests.back()["headers"].contains("authorization"));
}

TEST(SignIn, DeclinedNoKeyAndCancelled) {
    struct Case {
        const char* name;
        Json auth, keys;
        std::string message;
        std::string page;
    };
    const Case cases[] = {
        {"declined", {{"decline", true}}, nullptr, "Access was declined on OpenRouter.", "<h1>OpenRouter wasn't connected</h1><p>You declined access."},
        {"empty key", nullptr, {{"status", 200}, {"body", R"({"key":""})"}},
         "OpenRouter didn't issue a key: OpenRouter's reply couldn't be read", "read. Try again from"},
        {"403 with a message", nullptr, {{"status", 403}, {"body", R"({"error":{"message":"Code expired"}})"}},
         "OpenRouter didn't issue a key: Code expired", "Code expired. Try again"},
    };
    for (const auto& c : cases) {
        guide_test::FakeOpenRouter fake;
        // A null entry leaves that fake endpoint with its default behaviour.
        if (!c.auth.is_null()) fake.queue("auth", c.auth);
        if (!c.keys.is_null()) fake.queue("keys", c.keys);
        key::KeyStore store{guide_test::temp_folder("declined") / "OpenRouter"};
        SignIn s(store, api::Endpoints{fake.base()});
        auto first = s.next();
        ASSERT_TRUE(first && first->address) << c.name;
        std::string page = guide_test::browse(*first->address);
        EXPECT_NE(page.find(c.page), std::string::npos) << c.name << ": " << page;
        std::optional<Event> e;
        // Skips progress events until Done arrives, or until `next()` gives nullopt.
        while ((e = s.next()) && e->kind != Event::Kind::Done) {
        }
        ASSERT_TRUE(e && e->error) << c.name;
        EXPECT_EQ(e->error->message(), c.message) << c.name;
        // A failed sign-in must leave no key in the store.
        EXPECT_FALSE(store.load_with(std::nullopt)) << c.name;
    }

    key::KeyStore store{guide_test::temp_folder("cancel") / "OpenRouter"};
    // Nothing answers at port 1. The first event still arrives, and then the cancel flag ends the
    // flow with `Cancelled`.
    SignIn s(store, api::Endpoints{"https://127.0.0.1:1"});
    ASSERT_TRUE(s.next());
    s.cancel->store(true);
    auto done = s.next();
    ASSERT_TRUE(done && done->error);
    EXPECT_EQ(done->error->kind(), LoginError::Kind::Cancelled);
}
