#pragma once
// Small pipe helpers shared by the curl runs.

#include <cstdint>
#include <span>
#include <string_view>

namespace emu_guide::pipes {

// Writes every byte to a pipe, repeating interrupted writes. A closed reader gives EPIPE, never
// the signal. Returns 0 or the errno; a write that takes nothing is EIO.
int write_all(int fd, std::span<const uint8_t> bytes);
inline int write_all(int fd, std::string_view text) {
    return write_all(fd, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

void set_blocking(int fd);
void close_fd(int& fd);

// Trims ASCII white space.
std::string_view trim(std::string_view s);

}  // namespace emu_guide::pipes
