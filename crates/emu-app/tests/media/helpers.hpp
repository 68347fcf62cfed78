/*
 * Test support. TempDir gives each fixture test a fresh folder and removes it afterwards. be reads
 * big-endian numbers for both the PNG chunk walk and the atom reader. atoms walks nested movie
 * atoms along a slash path, and run and have spawn child programs through one pipe.
 */
#pragma once
// Temporary folders, a movie atom reader and a child-program runner for the media tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawnp so that children inherit the test's environment.
extern char** environ;

namespace media_test {

using Bytes = std::vector<uint8_t>;

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kivrel-media-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place and creates a folder with a unique name; if it
        // fails, SetUp stops the test.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // Permissions are restored first so that folders a test made unreadable or unwritable can
        // still be removed; failures only fill ec.
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(dir, ec);
    }
    // Names are sorted so that tests can compare them with a fixed list.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::filesystem::path dir;
};

inline Bytes read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Reads the whole file as bytes; a missing file gives an empty vector.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// b.at throws past the end, so truncated data fails the test instead of reading beyond the buffer;
// bytes 00 01 02 read as 258.
inline uint64_t be(const Bytes& b, size_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | b.at(at + i);
    return v;
}

// One atom found in a movie: where its payload starts and how long it is.
struct Found {
    size_t start = 0;  // payload
    // Stored as header-less length plus 8, so payload() is the payload length even for a 16-byte
    // header.
    size_t size = 0;   // whole atom
    size_t payload() const { return size - 8; }
    size_t end() const { return start + payload(); }
};

// Only these types are searched into when the path goes deeper.
inline bool container(std::string_view t) {
    return t == "moov" || t == "trak" || t == "mdia" || t == "minf" || t == "stbl" || t == "dinf";
}

// Every atom at `path` ("moov/trak/mdia"), in order, from the top level of `b`.
inline std::vector<Found> atoms(const Bytes& b, std::string_view path, size_t from = 0, size_t to = SIZE_MAX) {
    std::vector<Found> out;
    if (to == SIZE_MAX) to = b.size();
    std::string_view head = path.substr(0, path.find('/'));
    // rest is the part after the first slash; it is empty at the last component.
    std::string_view rest = path.size() > head.size() ? path.substr(head.size() + 1) : std::string_view();
    size_t at = from;
    while (at + 8 <= to) {
        uint64_t size = be(b, at, 4);
        size_t header = 8;
        // A size of 1 means a 64-bit size follows the type, which makes the header 16 bytes.
        if (size == 1) {
            size = be(b, at + 8, 8);
            header = 16;
        }
        // A size smaller than its own header, or one that runs past `to`, ends the walk; this also
        // keeps a size of 0 from looping forever.
        if (size < header || at + size > to) break;
        std::string type(b.begin() + at + 4, b.begin() + at + 8);
        if (type == head) {
            if (rest.empty())
                out.push_back({at + header, static_cast<size_t>(size) - header + 8});
            else if (container(type)) {
                auto inner = atoms(b, rest, at + header, at + size);
                out.insert(out.end(), inner.begin(), inner.end());
            }
        }
        at += size;
    }
    return out;
}

struct Ran {
    int status = -1;
    std::string out;
};

// Runs a program with its arguments and collects its standard output and error.
inline std::optional<Ran> run(std::vector<std::string> argv) {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard output and error both go to the pipe's write end, and the child closes the read
    // end.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid;
    // posix_spawnp searches PATH for args[0].
    int r = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes its write end so that read sees end of file once the child closes its
    // copies.
    close(fds[1]);
    if (r != 0) {
        close(fds[0]);
        return std::nullopt;
    }
    Ran ran;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) ran.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The status is -1 when the child did not exit normally, for example when a signal killed it.
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

inline bool have(const char* program) {
    // command -v succeeds only when the shell can find the program.
    auto r = run({"sh", "-c", std::string("command -v ") + program});
    return r && r->status == 0;
}

}  // namespace media_test
