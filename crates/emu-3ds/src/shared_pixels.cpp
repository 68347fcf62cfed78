/*
 * Creates and opens POSIX shared memory blocks of SIZE bytes and maps them read-write and shared,
 * so two processes see the same pixels. create() makes a fresh block under a name unique to this
 * process and returns both the name and the mapping. The other side calls take(), which opens the
 * name, unlinks it at once and maps it only if it holds at least SIZE bytes. A Mapping owns its
 * range and unmaps it when it is replaced or destroyed. The descriptor is closed right after
 * mapping, and the mapping stays in place.
 */
#include "emu_3ds/shared_pixels.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace emu_3ds::shared_pixels {

// Counts the blocks made so far; together with the process id it keeps the names distinct, e.g.
// "/kivrel3ds.<pid>.0", then ".1".
std::atomic<uint64_t> MADE{0};

Mapping& Mapping::operator=(Mapping&& o) noexcept {
    if (this != &o) {
        if (address_) ::munmap(address_, length_);
        address_ = o.address_;
        length_ = o.length_;
        o.address_ = nullptr;
        o.length_ = 0;
    }
    return *this;
}

Mapping::~Mapping() {
    if (address_) ::munmap(address_, length_);
}

void Name::remove() {
    if (text_.empty()) return;
    ::shm_unlink(text_.c_str());
    text_.clear();
}

IoResult<int> open(const std::string& name, int flags) {
    if (name.find('\0') != std::string::npos)
        return emu_core::err(IoError::with_text(EINVAL, "the name holds a NUL byte"));
    int fd = ::shm_open(name.c_str(), flags, 0600);
    if (fd < 0) return emu_core::err(IoError::last());
    return fd;
}

IoResult<Mapping> map(int fd) {
    void* at = ::mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) return emu_core::err(IoError::last());
    if (at == nullptr) return emu_core::err(IoError::with_text(EINVAL, "mapped at 0"));
    return Mapping(static_cast<uint8_t*>(at), SIZE);
}

std::optional<Made> create() {
    std::string text = fmt::format("/kivrel3ds.{}.{}", ::getpid(), MADE.fetch_add(1));
    // O_EXCL makes creation fail rather than reuse a block that already has this name.
    auto fd = open(text, O_RDWR | O_CREAT | O_EXCL);
    if (!fd) return std::nullopt;
    Name name(text);
    std::optional<Made> made;
    if (::ftruncate(*fd, static_cast<off_t>(SIZE)) == 0) {
        if (auto mapping = map(*fd)) made.emplace(Made{std::move(name), std::move(mapping).value()});
    }
    ::close(*fd);
    return made;  // without a block the name is removed as `name` goes
}

IoResult<Mapping> take(const std::string& name) {
    auto fd = open(name, O_RDWR);
    if (!fd) return emu_core::err(std::move(fd).error());
    ::shm_unlink(name.c_str());
    struct stat st {};
    if (::fstat(*fd, &st) != 0) {
        auto e = IoError::last();
        ::close(*fd);
        return emu_core::err(e);
    }
    if (static_cast<uint64_t>(st.st_size) < SIZE) {
        ::close(*fd);
        return emu_core::err(IoError::with_text(
            EINVAL, fmt::format("the shared memory holds {} bytes, not {}", st.st_size, SIZE)));
    }
    auto mapping = map(*fd);
    ::close(*fd);
    return mapping;
}

}  // namespace emu_3ds::shared_pixels
