#pragma once
// The shared-memory block both screens' pixels travel through between the app and the 3DS helper.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "emu_3ds/io.hpp"

namespace emu_3ds::shared_pixels {

// Both screens at render scale 4, four bytes a pixel: 4 × (1600 × 960 + 1280 × 960).
inline constexpr size_t SIZE = 11059200;

// A mapping of a block, unmapped when dropped.
class Mapping {
public:
    Mapping() = default;
    Mapping(uint8_t* address, size_t length) : address_(address), length_(length) {}
    Mapping(Mapping&& o) noexcept : address_(o.address_), length_(o.length_) { o.address_ = nullptr; o.length_ = 0; }
    Mapping& operator=(Mapping&& o) noexcept;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping();

    uint8_t* data() const { return address_; }
    size_t size() const { return length_; }

private:
    uint8_t* address_ = nullptr;
    size_t length_ = 0;
};

// A block's name, removed from the system when dropped (a name already gone is fine).
class Name {
public:
    explicit Name(std::string text) : text_(std::move(text)) {}
    Name(Name&& o) noexcept : text_(std::move(o.text_)) { o.text_.clear(); }
    Name& operator=(Name&&) = delete;
    Name(const Name&) = delete;
    ~Name() { remove(); }
    const std::string& text() const { return text_; }
    void remove();

private:
    std::string text_;
};

// The blocks this process made so far; the next block's number.
extern std::atomic<uint64_t> MADE;

// Opens the named object with the open flags and permission bits 0600. A name holding a NUL fails
// before anything is opened.
IoResult<int> open(const std::string& name, int flags);
// Maps SIZE bytes of the object readable, writable and shared.
IoResult<Mapping> map(int fd);

struct Made {
    Name name;
    Mapping mapping;
};
// Makes a new block "/kivrel3ds.<pid>.<n>" of SIZE bytes and maps it; none when that fails.
std::optional<Made> create();

// The helper's side: opens the named block without creating it, removes the name, checks its size
// and maps it.
IoResult<Mapping> take(const std::string& name);

}  // namespace emu_3ds::shared_pixels
