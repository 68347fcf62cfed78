// Browser connections are read side by side, each within its own short deadline: a client that
// says nothing, or sends half a request a byte at a time, never holds up the real callback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "emu_guide/login.hpp"
#include "fake_server.hpp"

using namespace emu_guide::login;
using namespace std::chrono_literals;
using guide_test::connect_to;
using guide_test::exchange_raw;

TEST(CallbackStalls, SilentAndTricklingClientsDoNotHoldTheCallback) {
    auto cb = Callback::bind();
    ASSERT_TRUE(cb);
    const uint16_t port = cb->port();
    std::atomic<bool> cancel{false}, over{false};

    int silent = connect_to(port);
    ASSERT_GE(silent, 0);
    // Half a request, a byte every quarter second, for longer than the wait may take.
    std::thread trickle([&] {
        int fd = connect_to(port);
        const std::string half = "GET /callback?code=trickled HTTP/1.1\r\nHost: localhost\r\n";
        for (size_t i = 0; !over && i < 80; ++i) {
            ::send(fd, half.data() + i % half.size(), 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(250ms);
        }
        ::close(fd);
    });
    std::string page;
    std::thread browser([&] {
        std::this_thread::sleep_for(500ms);
        page = exchange_raw(port, "GET /callback?code=real HTTP/1.1\r\nHost: localhost\r\n\r\n");
    });

    auto got = std::move(*cb).wait(10s, cancel);
    over = true;
    // The clients end before anything is checked: a failed check must not leave their threads running.
    if (got) respond(std::move(got->first), "200 OK", CallbackPage::connected());
    browser.join();
    trickle.join();
    ::close(silent);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->second, std::optional<std::string>("real"));
    EXPECT_EQ(page.substr(0, page.find("\r\n")), "HTTP/1.1 200 OK");
}
