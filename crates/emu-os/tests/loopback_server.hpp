#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for download tests; it answers each path with a fixed reply.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

struct Reply {
    int status = 200;
    std::string body;
    bool content_length = true;  // false: the body ends when the connection closes
};

class LoopbackServer {
public:
    LoopbackServer();
    ~LoopbackServer();
    void on(const std::string& path, Reply reply);
    uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;
    // The User-Agent header of the last request.
    std::string last_agent();

private:
    void serve();
    void answer(int fd);
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::map<std::string, Reply> replies_;
    std::string last_agent_;
    std::thread thread_;
};
