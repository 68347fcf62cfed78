// Tree removal and measurement through descriptors, one level at a time.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "leftovers/leftovers.hpp"

namespace fs = std::filesystem;

namespace kivrel::leftovers {

namespace {

// Removes and measures folder trees through descriptors opened relative to a parent, never
// following links and never recursing. remove_folder opens the top folder and lists it in batches.
// It unlinks files in place and empties each subfolder one level at a time: that subfolder's files
// are unlinked, and its own subfolders are renamed up into the top folder as ".kivrel-removing-N"
// and queued. This way at most two listings are open at once, however deep the tree. Passes repeat
// until the top folder itself is gone, a pass changes nothing, the pass limit is reached or too
// many folders were opened. size walks the tree with a stack of paths and adds up the sizes of the
// entries that are not folders.
constexpr size_t kBatch = 1024;
// Caps the queue of renamed folders in remove_folder and the number of entries size counts.
constexpr size_t kStackMost = 1'000'000;
// Folder opens allowed across all passes; going past this abandons the removal.
constexpr uint64_t kOpenedMost = 10'000'000;
// The top folder is listed again on each pass because a rename may land behind the listing's
// position, or a removal may fail the first time.
constexpr int kPasses = 8;
// Each try takes the next counter value; a taken name (EEXIST, ENOTEMPTY and the like) moves on to
// the next number, and any other error gives up on that entry.
constexpr int kRenameTries = 1000;

struct Entry {
    std::string name;
    bool folder = false;
};

// An open folder listing (owns the descriptor it was made from).
class Listing {
public:
    // fdopendir owns the descriptor on success; on failure it is closed here, so the Listing owns
    // it either way.
    explicit Listing(int fd) : dir_(::fdopendir(fd)) {
        if (!dir_) ::close(fd);
    }
    ~Listing() {
        if (dir_) ::closedir(dir_);
    }
    Listing(const Listing&) = delete;
    bool ok() const { return dir_ != nullptr; }
    int fd() const { return ::dirfd(dir_); }
    void rewind() { ::rewinddir(dir_); }
    // Up to kBatch entries; empty at the end or on a read error.
    std::vector<Entry> batch() {
        std::vector<Entry> out;
        while (out.size() < kBatch) {
            errno = 0;
            dirent* d = ::readdir(dir_);
            if (!d) break;
            if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
            // When the type is unknown, it is looked up; an entry that cannot be looked up counts
            // as a file, so callers try to unlink it.
            bool folder = d->d_type == DT_DIR;
            if (d->d_type == DT_UNKNOWN) {
                struct stat st;
                folder = ::fstatat(fd(), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            }
            out.push_back({d->d_name, folder});
        }
        return out;
    }

private:
    DIR* dir_;
};

int open_dir_raw(int parent, const char* name) {
    int fd;
    // O_NOFOLLOW makes a link fail to open as a folder, so callers unlink it as a file instead;
    // EINTR retries.
    do fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

bool gone(int parent, const char* name, int flags) { return ::unlinkat(parent, name, flags) == 0; }

}  // namespace

int open_folder(int parent, const char* name) {
    int fd = open_dir_raw(parent, name);
    // A folder without read or search permission: it is made 0700 only after lstat confirms a real
    // folder, not a link.
    if (fd < 0 && errno == EACCES) {
        struct stat st;
        if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            ::fchmodat(parent, name, 0700, 0);
            fd = open_dir_raw(parent, name);
        }
    }
    if (fd < 0) return -1;
    struct stat st;
    // The owner needs full rights on the folder before its entries can be listed and unlinked.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 0700) != 0700) ::fchmod(fd, 0700);
    return fd;
}

void remove_folder(const fs::path& given) {
    fs::path path = given;
    while (path.has_relative_path() && path.filename().empty()) path = path.parent_path();  // trailing separators
    std::string last = path.filename().native();
    // Refuses a name that would stand for the current folder, its parent or the whole tree above.
    if (last.empty() || last == "." || last == ".." || last.find('\0') != std::string::npos) return;
    fs::path parent_path = path.parent_path();
    int parent;
    if (parent_path.empty()) parent = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    else parent = ::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return;
    int top = open_folder(parent, last.c_str());
    // Not an openable folder (a file, a link, or a folder that could not be opened), so it is
    // unlinked as a non-folder.
    if (top < 0) {
        ::unlinkat(parent, last.c_str(), 0);
        ::close(parent);
        return;
    }
    Listing t(top);
    if (!t.ok()) {
        ::close(parent);
        return;
    }
    uint64_t opened = 0;
    uint64_t counter = 0;
    bool abandoned = false;
    for (int pass = 0; pass < kPasses && !abandoned; ++pass) {
        bool progress = false;
        t.rewind();
        for (;;) {
            std::vector<Entry> batch = t.batch();
            if (batch.empty() || abandoned) break;
            for (const Entry& e : batch) {
                if (abandoned) break;
                // A failed unlink falls through and treats the entry as a folder.
                if (!e.folder && gone(t.fd(), e.name.c_str(), 0)) {
                    progress = true;
                    continue;
                }
                // Holds names inside the top folder; renamed folders join it and are emptied in
                // the same loop.
                std::vector<std::string> stack{e.name};
                while (!stack.empty()) {
                    std::string n = std::move(stack.back());
                    stack.pop_back();
                    if (++opened > kOpenedMost) {
                        abandoned = true;
                        break;
                    }
                    int nfd = open_folder(t.fd(), n.c_str());
                    if (nfd < 0) {
                        if (gone(t.fd(), n.c_str(), 0)) progress = true;
                        continue;
                    }
                    {
                        Listing nl(nfd);
                        if (nl.ok()) {
                            for (;;) {
                                std::vector<Entry> inner = nl.batch();
                                if (inner.empty()) break;
                                for (const Entry& x : inner) {
                                    if (!x.folder && gone(nl.fd(), x.name.c_str(), 0)) {
                                        progress = true;
                                        continue;
                                    }
                                    int xfd = open_folder(nl.fd(), x.name.c_str());
                                    if (xfd < 0) {
                                        if (gone(nl.fd(), x.name.c_str(), 0)) progress = true;
                                        continue;
                                    }
                                    ::close(xfd);
                                    // For example, with top/a/b/c: b is renamed to
                                    // top/.kivrel-removing-0 and a is removed. Emptying
                                    // .kivrel-removing-0 then moves c up as .kivrel-removing-1.
                                    for (int k = 0; k < kRenameTries; ++k) {
                                        std::string to = fmt::format(".kivrel-removing-{}", counter++);
                                        if (::renameat(nl.fd(), x.name.c_str(), t.fd(), to.c_str()) == 0) {
                                            progress = true;
                                            // Past the cap, a renamed folder stays in the top
                                            // folder for a later pass to find.
                                            if (stack.size() < kStackMost) stack.push_back(std::move(to));
                                            break;
                                        }
                                        if (errno != EEXIST && errno != ENOTDIR && errno != EISDIR &&
                                            errno != ENOTEMPTY)
                                            break;
                                    }
                                }
                            }
                        }
                    }
                    // Fails while anything is left inside; a later pass retries.
                    if (gone(t.fd(), n.c_str(), AT_REMOVEDIR)) progress = true;
                }
            }
        }
        if (abandoned) break;
        // The whole tree is gone.
        if (gone(parent, last.c_str(), AT_REMOVEDIR)) break;
        // A pass that removed and renamed nothing would repeat the same failures.
        if (!progress) break;
    }
    ::close(parent);
}

uint64_t size(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return 0;
    // A file or link counts as its own length.
    if (!S_ISDIR(st.st_mode)) return static_cast<uint64_t>(st.st_size);
    uint64_t total = 0, count = 0;
    std::vector<fs::path> stack{path};
    while (!stack.empty()) {
        fs::path folder = std::move(stack.back());
        stack.pop_back();
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        Listing l(fd);
        if (!l.ok()) continue;
        for (;;) {
            std::vector<Entry> batch = l.batch();
            if (batch.empty()) break;
            for (const Entry& e : batch) {
                // Past the cap, the total so far is returned.
                if (++count > kStackMost) return total;
                if (e.folder) {
                    stack.push_back(folder / e.name);
                    continue;
                }
                struct stat es;
                if (::fstatat(l.fd(), e.name.c_str(), &es, AT_SYMLINK_NOFOLLOW) == 0)
                    total += static_cast<uint64_t>(es.st_size);
            }
        }
    }
    return total;
}

}  // namespace kivrel::leftovers
