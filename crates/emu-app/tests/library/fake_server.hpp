/*
 * Answers the box-art module's downloads from an in-memory table keyed by full address, and
 * records every address asked so tests can count requests. Tests script answers with set,
 * set_bytes and cut_off, then call install, which routes the module's transport into a lambda over
 * this object; the destructor puts the default endpoints back. One mutex guards answers, asked and
 * unreachable for both the transport and the test's own calls. The transport checks unreachable
 * prefixes before the table, so a cut-off host fails even for an address that has an answer.
 */
#pragma once
// An in-process stand-in for the download layer: answers by address and records what was asked.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "boxart/boxart.hpp"

namespace library_test {

struct FakeServer {
    struct Answer {
        int status = 200;  // 0: the host cannot be reached
        std::vector<uint8_t> body;
    };
    std::mutex mutex;
    std::map<std::string, Answer> answers;  // unknown addresses answer 404
    std::vector<std::string> asked;
    std::vector<std::string> unreachable;  // address beginnings that find no network, as curl's exit 6 tells

    // Replaces any earlier answer for the same address; the text becomes the body byte for byte.
    void set(const std::string& address, int status, const std::string& body = "") {
        std::lock_guard l(mutex);
        answers[address] = Answer{status, std::vector<uint8_t>(body.begin(), body.end())};
    }
    void set_bytes(const std::string& address, std::vector<uint8_t> body) {
        std::lock_guard l(mutex);
        answers[address] = Answer{200, std::move(body)};
    }
    size_t count(const std::string& address) {
        std::lock_guard l(mutex);
        size_t n = 0;
        for (const auto& a : asked) n += a == address;
        return n;
    }
    void cut_off(const std::string& prefix) {
        std::lock_guard l(mutex);
        unreachable.push_back(prefix);
    }
    size_t count_prefix(const std::string& prefix) {
        std::lock_guard l(mutex);
        size_t n = 0;
        // rfind with position 0 can only match at the start, so this counts the addresses that
        // begin with the prefix.
        for (const auto& a : asked) n += a.rfind(prefix, 0) == 0;
        return n;
    }

    // Points the box-art module at this server ("fake://db", "fake://thumbs", "fake://mirror").
    void install() {
        kivrel::boxart::Endpoints e;
        e.database = "fake://db/metadat/no-intro";
        e.thumbnails = "fake://thumbs";
        e.mirror = "fake://mirror/libretro-thumbnails";
        // The two numeric arguments are ignored, and the address is recorded before any check, so
        // failed requests are counted too.
        e.transport = [this](const std::string& address, uint32_t, uint64_t)
            -> emu_core::Result<std::vector<uint8_t>, kivrel::boxart::DownloadFailure> {
            using F = kivrel::boxart::DownloadFailure;
            std::lock_guard l(mutex);
            asked.push_back(address);
            for (const auto& prefix : unreachable)
                if (address.rfind(prefix, 0) == 0)
                    return emu_core::err(F{F::Kind::Offline, "", "curl: (6) Could not resolve host"});
            auto it = answers.find(address);
            if (it == answers.end()) return emu_core::err(F{F::Kind::Status, "404", "the server answered with HTTP status 404"});
            // A status of 0 fails as Kind::Other, unlike a cut-off prefix, which fails as Offline.
            if (it->second.status == 0) return emu_core::err(F{F::Kind::Other, "", "Could not resolve host"});
            if (it->second.status != 200) {
                std::string s = std::to_string(it->second.status);
                return emu_core::err(F{F::Kind::Status, s, "the server answered with HTTP status " + s});
            }
            return it->second.body;
        };
        kivrel::boxart::set_endpoints(e);
    }
    // The transport captures this, so the module must stop calling it before the object goes away.
    ~FakeServer() { kivrel::boxart::set_endpoints(kivrel::boxart::default_endpoints()); }
};

// Eight fixed leading bytes and then the tag, so tests can tell one image body from another.
inline std::vector<uint8_t> png_bytes(uint8_t tag) {
    return {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, tag};
}

}  // namespace library_test
