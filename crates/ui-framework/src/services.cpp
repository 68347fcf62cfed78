// Child programs, the file manager and file prompts (xdg-desktop-portal over sd-bus, zenity).

#include "services.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include "emu_os/process.hpp"

extern char** environ;

namespace uifw::detail {

namespace {
// What is kept of each output of a captured program: far more than a chooser's list of paths.
constexpr size_t kCaptureKeep = 8u << 20;

// Builds the null-terminated pointer array that posix_spawnp takes. The pointers point into the
// strings of `argv`, so the result is usable only while `argv` is alive and unchanged. For
// example, {"zenity", "--file-selection"} gives three entries, the last one nullptr.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> v;
    for (auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

// The captured programs still running. A pid is taken off under the lock as it is reaped, so the
// end at quit only ever signals children not yet reaped.
struct Captured {
    // Guards `running`. Every reader and writer of the set takes this lock, including the
    // signalling done at quit.
    std::mutex mutex;
    // Notified each time a pid is erased from `running`, so a waiter at quit can stop waiting as
    // soon as the set is empty.
    std::condition_variable gone;
    std::set<pid_t> running;
};

Captured& captured() {
    static Captured* c = new Captured;  // never destroyed: detached readers may outlive main
    return *c;
}

// Waits up to `limit` for the captured programs to be reaped; whether they all were.
bool wait_for_captured(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit) {
    // The caller must hold the lock on `captured().mutex`. wait_for releases it while sleeping, so
    // a reaping thread can erase pids in the meantime. It returns true as soon as the set is empty
    // and false when `limit` runs out.
    return captured().gone.wait_for(lock, limit, [] { return captured().running.empty(); });
}
}  // namespace

void end_captured_programs() {
    auto& c = captured();
    std::unique_lock lock(c.mutex);
    // With nothing running there is nothing to signal and no reason to wait.
    if (c.running.empty()) return;
    // The signals are sent while the lock is held. Reaping also takes this lock, so none of these
    // pids can be reaped, and reused by another process, between this check and the kill.
    for (pid_t pid : c.running) ::kill(pid, SIGTERM);
    // The wait hands the lock to the reaping threads and ends early once every child has left the
    // set.
    if (wait_for_captured(lock, std::chrono::seconds(1))) return;
    // Only the pids still listed after the first second get SIGKILL.
    for (pid_t pid : c.running) ::kill(pid, SIGKILL);
    // The result is ignored: the function returns after this second wait either way.
    wait_for_captured(lock, std::chrono::seconds(1));
}

bool spawn_detached(const std::vector<std::string>& argv) {
    auto v = c_argv(argv);
    pid_t pid;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard input is /dev/null. Its standard output and error are inherited from
    // this process.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // posix_spawnp searches PATH for v[0]. It returns an error number directly rather than setting
    // errno.
    int rc = posix_spawnp(&pid, v[0], &fa, nullptr, v.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    // The pid never enters the `captured()` set, so end_captured_programs never signals it. This
    // thread only reaps the child so it does not linger as a zombie; the exit status is discarded.
    std::thread([pid] {
        int st;
        waitpid(pid, &st, 0);
    }).detach();
    return true;
}

std::optional<ProcessOutput> run_capture(const std::vector<std::string>& argv, int* spawn_error) {
    int out[2], err[2];
    // Both pipes are O_CLOEXEC so their ends do not leak into other children started meanwhile.
    // The dup2 file actions give the child plain copies on 1 and 2, without the flag.
    if (pipe2(out, O_CLOEXEC) != 0) {
        if (spawn_error) *spawn_error = errno;
        return std::nullopt;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        if (spawn_error) *spawn_error = errno;
        // The first pipe is closed when the second cannot be made, so a failed call leaves no
        // descriptors open.
        close(out[0]);
        close(out[1]);
        return std::nullopt;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    auto v = c_argv(argv);
    pid_t pid;
    int rc;
    {
        // Spawning and listing happen under one lock. end_captured_programs, which signals while
        // holding it, therefore sees the child either not yet started or already listed.
        std::lock_guard lock(captured().mutex);
        rc = posix_spawnp(&pid, v[0], &fa, nullptr, v.data(), environ);
        if (rc == 0) captured().running.insert(pid);
    }
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops its write ends. Otherwise the read ends would never reach end-of-file after
    // the child exits.
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        // Here `rc` is posix_spawnp's error number, for example ENOENT when the program is not on
        // PATH.
        if (spawn_error) *spawn_error = rc;
        return std::nullopt;
    }
    // Reaps the child under the list's lock and takes it off the list: once it has ended, or killed.
    // A failed check (waitpid's error, ECHILD for a child reaped elsewhere) takes it off too, as
    // lost: its pid may name another process by then, so it is never signalled again.
    bool lost = false;
    // With `killing` false, reap only polls (WNOHANG). It returns a status once the child is
    // reaped, an empty optional while it still runs, or an error. With `killing` true it sends
    // SIGKILL and blocks until the child is reaped.
    auto reap = [pid, &lost](bool killing) -> emu_core::Result<std::optional<int>, emu_os::IoError> {
        auto& c = captured();
        std::lock_guard lock(c.mutex);
        auto gone = [&] {
            c.running.erase(pid);
            c.gone.notify_all();
        };
        // SIGKILL is sent under the lock while the pid is still listed and unreaped, so the signal
        // can only reach this child.
        if (killing) ::kill(pid, SIGKILL);
        for (;;) {
            int status = 0;
            pid_t r = ::waitpid(pid, &status, killing ? 0 : WNOHANG);
            if (r == pid) {
                gone();
                return std::optional<int>(status);
            }
            // waitpid returns 0 only under WNOHANG, for a child still running. The pid then stays
            // listed.
            if (r == 0) return std::optional<int>();
            // An interrupted waitpid is retried. Any other failure ends the wait as lost.
            if (errno == EINTR) continue;
            // errno is captured as the error before `gone()` makes further calls.
            auto failed = emu_os::IoError::last();
            lost = true;
            gone();
            return emu_core::err(std::move(failed));
        }
    };
    // Read by the one reader of children's output: bounded, and not held up past its grace by a
    // program the child left behind with the pipes (a D-Bus daemon that GTK started, for one).
    emu_os::process::Keep keep;
    // This bound applies to each of the two outputs: 8 MiB of standard output and 8 MiB of
    // standard error.
    keep.bytes = kCaptureKeep;
    std::optional<int> seen;
    // collect reads both pipes and calls the lambda to check on the child. Once the child is
    // reaped, its raw wait status is stored in `seen`, which later tells whether it still has to
    // be killed.
    auto got = emu_os::process::collect(out[0], err[0], [&] {
        auto e = reap(false);
        // `e` holds a value, and that value holds a status, only when waitpid returned this pid.
        if (e && *e) seen = **e;
        return e;
    }, keep);
    ProcessOutput r;
    if (!got) {
        // The child is killed and reaped unless it already was, or was lost.
        if (!seen && !lost) {
            (void)reap(true);
            r.signal = SIGKILL;
        }
        r.err = got.error().message();
        return r;
    }
    r.out.assign(got->out.begin(), got->out.end());
    r.err.assign(got->err.begin(), got->err.end());
    // The raw wait status is decoded. For example, exit code 1 gives status 1 and signal 0, while
    // death by SIGTERM gives status -1 and signal 15.
    r.status = WIFEXITED(got->status) ? WEXITSTATUS(got->status) : -1;
    r.signal = WIFSIGNALED(got->status) ? WTERMSIG(got->status) : 0;
    return r;
}

std::string file_uri_to_path(const std::string& uri) {
    std::string s = uri.rfind("file://", 0) == 0 ? uri.substr(7) : uri;
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Only a '%' followed by two hex digits is decoded, so "a%20b" becomes "a b". A bare '%',
        // as in "50%", is kept as it is.
        if (s[i] == '%' && i + 2 < s.size() && isxdigit((unsigned char)s[i + 1]) && isxdigit((unsigned char)s[i + 2])) {
            out.push_back((char)std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else out.push_back(s[i]);
    }
    return out;
}

namespace {
std::string path_to_uri(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : path) {
        if (isalnum(c) || strchr("/-._~", c)) out.push_back((char)c);
        else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}
}  // namespace

void reveal_in_file_manager(const std::string& path) {
    std::string p = path;
    // The path is copied into a detached thread, so the bus call and the fallback never block the
    // caller.
    std::thread([p] {
        sd_bus* bus = nullptr;
        bool done = false;
        if (sd_bus_open_user(&bus) >= 0) {
            sd_bus_error err = SD_BUS_ERROR_NULL;
            sd_bus_message* msg = nullptr;
            std::string uri = path_to_uri(p);
            // ShowItems takes an array of URIs and a startup id: here one URI and an empty id.
            int r = sd_bus_call_method(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                       "org.freedesktop.FileManager1", "ShowItems", &err, &msg, "ass", 1, uri.c_str(), "");
            // Both a failure to reach the session bus and an error reply lead to the fallback
            // below.
            done = r >= 0;
            sd_bus_error_free(&err);
            sd_bus_message_unref(msg);
            sd_bus_unref(bus);
        }
        if (!done) {
            auto slash = p.find_last_of('/');
            // The parent folder is opened instead, without selecting the item. "/a/b" gives "/a",
            // "/x" gives "/", and "x" gives ".".
            std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
            spawn_detached({"xdg-open", dir});
        }
    }).detach();
}

namespace {

// A chooser's pattern for an extension, either case of each letter matching: "gb" gives "*.[gG][bB]".
std::string extension_pattern(const std::string& extension) {
    std::string p = "*.";
    for (char c : extension) {
        char lower = (char)tolower((unsigned char)c), upper = (char)toupper((unsigned char)c);
        // Characters without case, such as digits, are copied unchanged, so "7z" gives "*.7[zZ]".
        if (lower == upper) p.push_back(c);
        else p += std::string{'[', lower, upper, ']'};
    }
    return p;
}

std::vector<std::string> filter_patterns(const FileFilter& f) {
    std::vector<std::string> out;
    for (const auto& e : f.extensions) out.push_back(extension_pattern(e));
    // A filter that lists no extensions matches every file.
    if (out.empty()) out.push_back("*");
    return out;
}

struct PortalWait {
    bool done = false;
    // Stays 2 unless the Response signal carries another code. ask_portal treats anything other
    // than 0 or 1 as a failure.
    uint32_t response = 2;
    std::vector<std::string> uris;
};

int on_response(sd_bus_message* m, void* user, sd_bus_error*) {
    auto* w = static_cast<PortalWait*>(user);
    // `done` is set before any parsing, so even a Response that cannot be parsed ends the wait.
    // `response` then stays 2 and the result is an error.
    w->done = true;
    if (sd_bus_message_read(m, "u", &w->response) < 0) return 0;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read(m, "s", &key);
        if (key && strcmp(key, "uris") == 0) {
            // The "uris" variant is entered as an array of strings, and each string is collected.
            // Every other key's value is skipped.
            sd_bus_message_enter_container(m, 'v', "as");
            sd_bus_message_enter_container(m, 'a', "s");
            const char* s;
            while (sd_bus_message_read(m, "s", &s) > 0) w->uris.push_back(s);
            sd_bus_message_exit_container(m);
            sd_bus_message_exit_container(m);
        } else {
            sd_bus_message_skip(m, "v");
        }
        sd_bus_message_exit_container(m);
    }
    return 0;
}

// Nullopt with an error text when no portal answers.
std::optional<PromptAnswer> ask_portal(const PathPromptOptions& o, const std::optional<std::string>& parent,
                                       std::string& error) {
    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    if (r < 0) {
        error = std::string("no session bus: ") + strerror(-r);
        return std::nullopt;
    }
    const char* unique = nullptr;
    sd_bus_get_unique_name(bus, &unique);
    // The bus name ":1.42" becomes "1_42", the form the request path is built from.
    std::string sender = unique ? unique + 1 : "";
    for (auto& c : sender)
        if (c == '.') c = '_';
    std::string token = "kivrel" + std::to_string(getpid()) + "_" + std::to_string(rand());
    std::string request = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
    PortalWait wait;
    sd_bus_slot* slot = nullptr;
    // The request path is predicted from the sender name and `handle_token`, and the match is
    // added before OpenFile is called, so a Response that comes at once is not missed.
    sd_bus_match_signal(bus, &slot, "org.freedesktop.portal.Desktop", request.c_str(), "org.freedesktop.portal.Request",
                        "Response", on_response, &wait);
    sd_bus_message* call = nullptr;
    sd_bus_message_new_method_call(bus, &call, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                   "org.freedesktop.portal.FileChooser", "OpenFile");
    // The portal's parent window is written "x11:" followed by the window id, or left empty when
    // there is none.
    std::string parent_window = parent ? "x11:" + *parent : "";
    // The second string is the dialog title, left empty.
    sd_bus_message_append(call, "ss", parent_window.c_str(), "");
    sd_bus_message_open_container(call, 'a', "{sv}");
    sd_bus_message_append(call, "{sv}", "handle_token", "s", token.c_str());
    sd_bus_message_append(call, "{sv}", "multiple", "b", (int)o.multiple);
    // The portal chooses folders only when folders are asked for and files are not.
    sd_bus_message_append(call, "{sv}", "directory", "b", (int)(o.directories && !o.files));
    if (o.button_label) sd_bus_message_append(call, "{sv}", "accept_label", "s", o.button_label->c_str());
    // Filters are sent only when files can be chosen.
    if (!o.filters.empty() && o.files) {
        // filters: a(sa(us)), each pattern a glob (0).
        sd_bus_message_open_container(call, 'e', "sv");
        sd_bus_message_append(call, "s", "filters");
        sd_bus_message_open_container(call, 'v', "a(sa(us))");
        sd_bus_message_open_container(call, 'a', "(sa(us))");
        for (const auto& f : o.filters) {
            sd_bus_message_open_container(call, 'r', "sa(us)");
            sd_bus_message_append(call, "s", f.name.c_str());
            sd_bus_message_open_container(call, 'a', "(us)");
            for (const auto& p : filter_patterns(f)) sd_bus_message_append(call, "(us)", 0u, p.c_str());
            sd_bus_message_close_container(call);
            sd_bus_message_close_container(call);
        }
        sd_bus_message_close_container(call);
        sd_bus_message_close_container(call);
        sd_bus_message_close_container(call);
    }
    sd_bus_message_close_container(call);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // A timeout of 0 selects sd-bus's default. The reply's request handle is not read, since the
    // request path was already predicted.
    r = sd_bus_call(bus, call, 0, &err, &reply);
    std::optional<PromptAnswer> answer;
    if (r < 0) {
        error = err.message ? err.message : strerror(-r);
    } else {
        // Pending messages are handled until on_response has run. sd_bus_wait sleeps with no
        // timeout when nothing is queued, and a bus error ends the loop without an answer.
        while (!wait.done) {
            int p = sd_bus_process(bus, nullptr);
            if (p < 0) break;
            if (p > 0) continue;
            if (sd_bus_wait(bus, (uint64_t)-1) < 0) break;
        }
        PromptAnswer a;
        if (!wait.done) {
            a.kind = PromptAnswer::Kind::Error;
            a.error = Error("the file chooser stopped answering");
        } else if (wait.response == 0) {
            a.kind = PromptAnswer::Kind::Paths;
            for (auto& u : wait.uris) a.paths.push_back(file_uri_to_path(u));
        } else if (wait.response == 1) {
            a.kind = PromptAnswer::Kind::Cancelled;
        } else {
            a.kind = PromptAnswer::Kind::Error;
            a.error = Error("the file chooser failed");
        }
        // Once the portal has accepted the call, an answer is always returned, even an error, so
        // zenity is tried only when the call itself failed.
        answer = a;
    }
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_slot_unref(slot);
    sd_bus_unref(bus);
    return answer;
}

std::vector<std::string> zenity_argv(const PathPromptOptions& o) {
    std::vector<std::string> argv{"zenity", "--file-selection"};
    // Its file chooser refuses --ok-label (Debian 12's zenity fails with status 255): the button's word
    // goes in the title.
    if (o.button_label) argv.push_back("--title=" + *o.button_label);
    // Folder mode only when folders are asked for and files are not, matching the portal's
    // "directory" option.
    if (o.directories && !o.files) argv.push_back("--directory");
    if (o.multiple) {
        argv.push_back("--multiple");
        // A newline separator lets zenity_answer split the chosen paths on newlines.
        argv.push_back("--separator=\n");
    }
    // "NAME | PATTERN PATTERN…", the first filter chosen at first.
    if (o.files)
        for (const auto& f : o.filters) {
            // For example: "--file-filter=Games | *.[gG][bB] *.[gG][bB][cC]".
            std::string arg = "--file-filter=" + f.name + " |";
            for (const auto& p : filter_patterns(f)) arg += " " + p;
            argv.push_back(arg);
        }
    return argv;
}

PromptAnswer zenity_answer(const std::optional<ProcessOutput>& r, int spawn_error, const std::string& portal_error) {
    PromptAnswer a;
    a.kind = PromptAnswer::Kind::Error;
    if (!r) {
        // ENOENT from spawning means zenity is not on PATH. The portal's error is then reported
        // alongside it.
        if (spawn_error == ENOENT)
            a.error = Error("no file chooser", {"xdg-desktop-portal: " + portal_error, "zenity is not installed"});
        else
            a.error = Error("the file chooser failed", {std::string("zenity cannot start: ") + strerror(spawn_error)});
        return a;
    }
    if (r->status == 0) {
        a.kind = PromptAnswer::Kind::Paths;
        size_t i = 0;
        // Empty pieces are skipped, so "/a\n/b\n" gives exactly two paths.
        while (i < r->out.size()) {
            auto j = r->out.find('\n', i);
            if (j == std::string::npos) j = r->out.size();
            if (j > i) a.paths.push_back(r->out.substr(i, j - i));
            i = j + 1;
        }
        return a;
    }
    if (r->status == 1) {
        a.kind = PromptAnswer::Kind::Cancelled;
        return a;
    }
    // zenity's own message is its last line; GTK's warnings may come before it.
    std::string said = r->err.substr(0, r->err.find_last_not_of(" \n") + 1);
    // Only the last line is kept: "Gtk-WARNING …\nno display\n" gives "no display". With a single
    // line, rfind gives npos, and npos + 1 keeps it whole.
    said.erase(0, said.rfind('\n') + 1);
    if (said.empty())
        said = r->signal ? fmt::format("zenity was stopped by signal {}", r->signal)
                         : fmt::format("zenity ended with status {}", r->status);
    a.error = Error("the file chooser failed", {said});
    return a;
}

}  // namespace

void prompt_paths_async(const PathPromptOptions& o, std::optional<std::string> parent,
                        std::function<void(PromptAnswer)> done) {
    // `o`, `parent` and `done` are copied into the thread, and `done` runs on that background
    // thread. zenity is tried only when ask_portal returns nullopt, and the portal's reason is
    // passed along for the "no file chooser" message.
    std::thread([o, parent, done] {
        std::string portal_error;
        if (auto a = ask_portal(o, parent, portal_error)) {
            done(std::move(*a));
            return;
        }
        int spawn_error = 0;
        auto r = run_capture(zenity_argv(o), &spawn_error);
        done(zenity_answer(r, spawn_error, portal_error));
    }).detach();
}

}  // namespace uifw::detail
