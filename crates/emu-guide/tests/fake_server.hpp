#pragma once
// The fake OpenRouter for the tests: started per test, ended with it.

#include <filesystem>
#include <string>
#include <vector>

#include "emu_guide/json.hpp"
#include "emu_os/fetch.hpp"
#include "kivrel_test/text.hpp"

namespace guide_test {

class FakeOpenRouter {
public:
    // Starts the fake and points curl at its certificate (CURL_CA_BUNDLE).
    FakeOpenRouter();
    ~FakeOpenRouter();
    const std::string& base() const { return base_; }
    const std::filesystem::path& state() const { return state_; }
    // Queues a scripted reply for a route ("chat", "auth", "keys", "key").
    void queue(const std::string& route, const emu_guide::Json& script);
    // The recorded requests, oldest first.
    std::vector<emu_guide::Json> requests() const;

private:
    emu_os::fetch::Child child_;
    std::string base_;
    std::filesystem::path state_;
    int queued_ = 0;
};

// A fresh empty folder under the test's temporary folder.
std::filesystem::path temp_folder(const std::string& name);

// Writes an executable shell script.
std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body);

// curl playing the browser: follows the sign-in page's redirect to the callback; the page it gets.
std::string browse(const std::string& address);

// An SSE data line for a JSON chunk.
std::string data(const emu_guide::Json& chunk);

using kivrel_test::repeat;

// A TCP connection to the IPv4 loopback port; -1 when it is refused.
int connect_to(uint16_t port);
// Sends raw bytes to the loopback port; what came back until the server closed.
std::string exchange_raw(uint16_t port, const std::string& request);

}  // namespace guide_test
