// A process killed in the middle of a write leaves a temporary file; the next start removes every
// such file, wherever the program writes: the Guide's conversations and screenshots, the caches,
// and the probe that tells whether a game's folder can be written.

#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "../import/fixtures.hpp"
#include "emu_os/file.hpp"
#include "emulator/open.hpp"
#include "leftovers/leftovers.hpp"

using namespace import_test;

namespace {

class KilledWrites : public Sandbox {
protected:
    fs::path data() const { return dir / "home/Library/Application Support/kivrel"; }
    fs::path cache() const { return dir / "home/Library/Caches/kivrel"; }
};

// Runs `body` in a child process that then ends without cleaning up, as a killed one would.
void in_a_killed_process(const std::function<void()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
}

TEST_F(KilledWrites, TheNextStartRemovesWhatTheyLeftInTheGuideAndTheCaches) {
    const fs::path targets[] = {
        data() / "Guide/Pokemon Emerald/2024-05-01-1.json",
        data() / "Guide/Pokemon Emerald/2024-05-01-1/shot-1.png",
        cache() / "Guide pictures/bulbapedia/page.json",
        cache() / "boxart/Nintendo - Game Boy Advance/Pokemon Emerald.png",
        cache() / "store/pictures/hh/offer.png",
    };
    std::vector<fs::path> leftovers;
    for (const fs::path& t : targets) fs::create_directories(t.parent_path());
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    in_a_killed_process([&] {
        for (const fs::path& t : targets) {
            fs::path tmp = emu_os::file::temporary_name(t);
            std::ofstream(tmp) << "half";
            std::string line = tmp.native() + "\n";
            (void)!::write(pipe[1], line.data(), line.size());
        }
    });
    ::close(pipe[1]);
    std::string names;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe[0], buf, sizeof buf)) > 0;) names.append(buf, static_cast<size_t>(n));
    ::close(pipe[0]);
    for (size_t at = 0, nl; (nl = names.find('\n', at)) != std::string::npos; at = nl + 1)
        leftovers.emplace_back(names.substr(at, nl - at));
    ASSERT_EQ(leftovers.size(), std::size(targets));
    for (const fs::path& p : leftovers) ASSERT_TRUE(fs::exists(p)) << p;

    kivrel::leftovers::startup_cleanup({data() / "Games"});
    for (const fs::path& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
}

TEST_F(KilledWrites, AWriteProbeCutShortIsCleanedLikeAnyWrite) {
    fs::path folder = put("in/games/Game.gb", rom(1024, 1)).parent_path();
    // The names the probe creates, seen as it creates them.
    int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE), 0);
    in_a_killed_process([&] { (void)kivrel::emulator::unwritable_folder_warning({folder / "Game.gb"}); });
    std::vector<std::string> created;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
        for (char* p = buf; p < buf + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            if (e->len) created.emplace_back(e->name);
            p += sizeof(inotify_event) + e->len;
        }
    ::close(watch);
    ASSERT_FALSE(created.empty());

    // Killed between making its file and removing it: the file stays until the next opening.
    for (const std::string& name : created) std::ofstream(folder / name) << "";
    emu_os::file::remove_stale_temporaries(folder);
    for (const std::string& name : created) EXPECT_FALSE(fs::exists(folder / name)) << name;
    EXPECT_TRUE(fs::exists(folder / "Game.gb"));
}

}  // namespace
