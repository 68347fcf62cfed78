#pragma once
// Runs part of a test in a child process whose address space may grow by a margin only, so that
// an input that makes the code under test allocate far past its size ends the child instead of
// passing unseen.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>

namespace kivrel_test {

// The text `body` returns in the child, or what it threw, or why the child did not finish.
inline std::string within_memory(uint64_t margin, const std::function<std::string()>& body) {
    int pipe[2];
    if (::pipe(pipe) != 0) return "no pipe";
    pid_t pid = ::fork();
    if (pid < 0) return "no child";
    if (pid == 0) {
        ::close(pipe[0]);
        long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        uint64_t now = static_cast<uint64_t>(pages) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
        rlimit r{now + margin, now + margin};
        ::setrlimit(RLIMIT_AS, &r);
        // An allocation refused by the limit throws: that ends the child here, not in the test
        // program's own handler, which would go on to run the rest of the tests in the child.
        std::string text;
        try {
            text = body();
        } catch (const std::exception& e) {
            text = std::string("the child failed: ") + e.what();
        } catch (...) {
            text = "the child failed";
        }
        for (size_t done = 0; done < text.size();) {
            ssize_t n = ::write(pipe[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child ended abnormally (it allocated too much)";
    return text;
}

}  // namespace kivrel_test
