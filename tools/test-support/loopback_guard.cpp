// The tripwire of every test program (see kivrel_test/loopback.hpp): before the first test it listens
// on a loopback port and names it as curl's proxy for every host but loopback; a request that arrives
// there is answered "403 Forbidden" and fails the test that is running.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "kivrel_test/loopback.hpp"

namespace {

class Tripwire : public testing::Environment {
public:
    void SetUp() override {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener_, 0) << "the download tripwire has no socket: " << std::strerror(errno);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
        ASSERT_EQ(::listen(listener_, 64), 0) << std::strerror(errno);
        ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size), 0) << std::strerror(errno);
        ASSERT_EQ(::pipe2(wake_, O_CLOEXEC), 0) << std::strerror(errno);
        const std::string proxy = "http://127.0.0.1:" + std::to_string(ntohs(at.sin_port));
        for (const std::string& setting : kivrel_test::proxy_settings(proxy)) {
            const size_t eq = setting.find('=');
            ::setenv(setting.substr(0, eq).c_str(), setting.c_str() + eq + 1, 1);
        }
        thread_ = std::thread([this] { serve(); });
    }

    // A death test's child ends with exit() without the tear-down: its thread is left to end with it.
    ~Tripwire() override {
        if (thread_.joinable()) thread_.detach();
    }

    void TearDown() override {
        if (thread_.joinable()) {
            (void)!::write(wake_[1], "x", 1);
            thread_.join();
        }
        for (int* fd : {&listener_, &wake_[0], &wake_[1]}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

private:
    void serve() {
        for (;;) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            refuse(client);
            ::close(client);
        }
    }

    // Reads the request line ("CONNECT host:443 HTTP/1.1", or "GET http://host/… HTTP/1.1"), fails
    // the running test with it and refuses the request.
    static void refuse(int client) {
        std::string head;
        char buffer[512];
        while (head.find("\r\n") == std::string::npos && head.size() < 2048) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) break;
            const ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0) break;
            head.append(buffer, static_cast<size_t>(n));
        }
        const std::string line = head.substr(0, head.find("\r\n"));
        ADD_FAILURE() << "A download reached beyond loopback: \"" << line
                      << "\". Tests point downloads at a loopback fake (a background task of the test before may "
                         "have asked).";
        constexpr std::string_view answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    }

    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

[[maybe_unused]] testing::Environment* const tripwire = testing::AddGlobalTestEnvironment(new Tripwire);

}  // namespace
