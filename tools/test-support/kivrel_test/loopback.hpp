#pragma once
// Tests never download from beyond loopback. Every download goes through curl, and curl sends a
// request for any host but this machine's own to the proxy its environment names: in a test program
// that is a tripwire on 127.0.0.1 which refuses the request and fails the test that made it
// (loopback_guard.cpp, linked into every test program); a program a test starts is given a proxy
// where nothing listens, so to it the network is simply down.

#include <string>
#include <vector>

namespace kivrel_test {

// The hosts curl reaches without the proxy.
inline constexpr const char* LOOPBACK_HOSTS = "localhost,127.0.0.1,::1,127.0.0.0/8";

// The environment settings that send curl's requests for other hosts to `proxy` ("http://127.0.0.1:PORT").
inline std::vector<std::string> proxy_settings(const std::string& proxy) {
    std::vector<std::string> out;
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"})
        out.push_back(std::string(name) + "=" + proxy);
    for (const char* name : {"no_proxy", "NO_PROXY"}) out.push_back(std::string(name) + "=" + LOOPBACK_HOSTS);
    return out;
}

// For a program a test starts: a proxy on a loopback port where nothing listens (the discard port),
// so its downloads from other hosts fail at once as they do offline.
inline std::vector<std::string> offline_settings() { return proxy_settings("http://127.0.0.1:9"); }

}  // namespace kivrel_test
