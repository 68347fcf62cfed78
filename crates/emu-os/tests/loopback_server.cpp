#include "loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

LoopbackServer::LoopbackServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port zero asks the kernel for any free port; getsockname below reads which one it picked.
    addr.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, so serve() sees a bound listening socket and a set port.
    thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
    // Checked by serve() at least every 100 ms, so join returns soon after.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
}

void LoopbackServer::on(const std::string& path, Reply reply) {
    std::lock_guard l(mutex_);
    replies_[path] = std::move(reply);
}

// The path is appended as given, so it should begin with a slash.
std::string LoopbackServer::url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

std::string LoopbackServer::last_agent() {
    std::lock_guard l(mutex_);
    return last_agent_;
}

void LoopbackServer::serve() {
    // The 100 ms poll timeout keeps the loop rechecking stopping_ instead of blocking in accept.
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        answer(fd);
        ::close(fd);
    }
}

void LoopbackServer::answer(int fd) {
    std::string request;
    char buf[4096];
    // Reads until the blank line ending the headers; a request body is never read, and a closed or
    // failed connection gets no reply.
    while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        request.append(buf, static_cast<size_t>(n));
    }
    // The path is the text between the first two spaces of the request line, e.g. "/x" in "GET /x
    // HTTP/1.1".
    size_t sp1 = request.find(' ');
    size_t sp2 = request.find(' ', sp1 + 1);
    std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
    // Fields are status, body and whether to send Content-Length; unknown paths get this 404.
    Reply reply{404, "no such thing", true};
    {
        std::lock_guard l(mutex_);
        if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
        size_t ua = request.find("User-Agent: ");
        // Twelve is the length of "User-Agent: ", so the value runs from there to the end of that
        // line.
        if (ua != std::string::npos) last_agent_ = request.substr(ua + 12, request.find("\r\n", ua) - ua - 12);
    }
    std::string head = fmt::format("HTTP/1.1 {} Whatever\r\nConnection: close\r\n", reply.status);
    // Without Content-Length the client can only find the body's end by the connection closing,
    // which Connection: close provides.
    if (reply.content_length) head += fmt::format("Content-Length: {}\r\n", reply.body.size());
    head += "\r\n";
    std::string all = head + reply.body;
    size_t done = 0;
    while (done < all.size()) {
        // MSG_NOSIGNAL keeps a client that has gone from raising SIGPIPE in the test process; a
        // failed send drops the reply.
        ssize_t n = ::send(fd, all.data() + done, all.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    // After the write side is shut, reading until the client closes avoids closing with unread
    // data, which would reset the connection and could cost the client the reply.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}
