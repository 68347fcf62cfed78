// A player stand-in in C++: speaks the bridge's side of the link as fast as it can, with a screen
// of KIVREL_FAKE_SIZE ("640x480" unless set). STEP answers a picture, SAVE a refusal, LOAD is taken.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The one link socket that send_all and read_all use, connected in main.
int link_fd = -1;

// Loops over partial sends. MSG_NOSIGNAL makes a closed peer fail the call instead of raising
// SIGPIPE, and any result of zero or less ends with false.
bool send_all(const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::send(link_fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}
// recv gives 0 once the peer closes, and that ends the loop with false.
bool read_all(void* data, size_t n) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
        ssize_t r = ::recv(link_fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}
// Writes values little-endian, so put32(s, 0x12345678) appends 78 56 34 12.
void put16(std::string& s, uint32_t v) { s += static_cast<char>(v), s += static_cast<char>(v >> 8); }
void put32(std::string& s, uint32_t v) { put16(s, v & 0xFFFF), put16(s, v >> 16); }

}  // namespace

int main() {
    const char* path = std::getenv("KIVREL_LINK");
    const char* token = std::getenv("KIVREL_TOKEN");
    if (!path || !token) return 2;
    unsigned width = 640, height = 480;
    // If only the width parses, as with "800", the height stays 480.
    if (const char* size = std::getenv("KIVREL_FAKE_SIZE")) std::sscanf(size, "%ux%u", &width, &height);
    link_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    if (::connect(link_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 3;
    int buffer = 4 << 20;
    ::setsockopt(link_fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    // The greeting is the token, "KVRL", four 16-bit values, the 32-bit process id and a final
    // 16-bit zero.
    std::string hello = token;
    hello += "KVRL";
    put16(hello, 3), put16(hello, width), put16(hello, height), put16(hello, 60), put32(hello, ::getpid());
    put16(hello, 0);
    if (!send_all(hello.data(), hello.size())) return 0;
    // A screen no core should take: said, and then nothing until the core closes the link.
    if (static_cast<uint64_t>(width) * height * 4 > (64u << 20)) {
        char c;
        while (::recv(link_fd, &c, 1, 0) > 0) {
        }
        return 0;
    }
    std::vector<uint8_t> picture(static_cast<size_t>(width) * height * 4);
    // Each byte is i*7 cut to 8 bits, giving 0, 7, 14 and so on.
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 7);
    if (!send_all(picture.data(), picture.size())) return 0;
    for (;;) {
        uint8_t command[4];
        if (!read_all(command, 4)) return 0;
        // Only the first of the four command bytes is looked at, and unknown commands are ignored.
        if (command[0] == 0) {
            if (!send_all(picture.data(), picture.size())) return 0;
        } else if (command[0] == 1) {
            std::string refusal;
            // A SAVE refusal is 0xFFFFFFFF, a length of 4 and the text "fake".
            put32(refusal, 0xFFFFFFFF);
            put32(refusal, 4);
            refusal += "fake";
            if (!send_all(refusal.data(), refusal.size())) return 0;
        } else if (command[0] == 2) {
            uint32_t n = 0;
            // The LOAD length is read in host byte order, and that many bytes are discarded in
            // chunks of at most 64 KiB.
            if (!read_all(&n, 4)) return 0;
            static uint8_t sink[1 << 16];
            for (uint32_t left = n; left > 0;) {
                uint32_t part = left < sizeof sink ? left : sizeof sink;
                if (!read_all(sink, part)) return 0;
                left -= part;
            }
        }
    }
}
