#pragma once
// VCDIFF delta files as xdelta3 writes them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "emu_patch/patch.hpp"

namespace emu_patch::vcdiff {

enum Instruction : uint8_t { Noop = 0, Add = 1, Run = 2, Copy = 3 };

namespace detail {
constexpr std::array<std::array<uint8_t, 6>, 256> default_code_table() {
    std::array<std::array<uint8_t, 6>, 256> t{};
    size_t i = 0;
    t[i++] = {Run, 0, 0, Noop, 0, 0};
    t[i++] = {Add, 0, 0, Noop, 0, 0};
    for (uint8_t size = 1; size <= 17; ++size) t[i++] = {Add, size, 0, Noop, 0, 0};
    for (uint8_t mode = 0; mode <= 8; ++mode) {
        t[i++] = {Copy, 0, mode, Noop, 0, 0};
        for (uint8_t size = 4; size <= 18; ++size) t[i++] = {Copy, size, mode, Noop, 0, 0};
    }
    for (uint8_t mode = 0; mode <= 5; ++mode)
        for (uint8_t add = 1; add <= 4; ++add)
            for (uint8_t copy = 4; copy <= 6; ++copy) t[i++] = {Add, add, 0, Copy, copy, mode};
    for (uint8_t mode = 6; mode <= 8; ++mode)
        for (uint8_t add = 1; add <= 4; ++add) t[i++] = {Add, add, 0, Copy, 4, mode};
    for (uint8_t mode = 0; mode <= 8; ++mode) t[i++] = {Copy, 4, mode, Add, 1, 0};
    return t;
}
}  // namespace detail

// The default instruction code table: first type, size, mode; second type, size, mode.
inline constexpr std::array<std::array<uint8_t, 6>, 256> CODE_TABLE_ENTRIES = detail::default_code_table();

enum class SourceKind : uint8_t { None, Source, Target };

// One section of a window: a range of the patch, or a size taken from a decompressed stream.
struct Section {
    bool compressed = false;
    size_t offset = 0;  // into the patch: the raw bytes, or the compressed bytes after the size
    size_t length = 0;
    uint64_t decoded_size = 0;  // compressed sections only
};

// One parsed window header.
struct Window {
    bool has_checksum = false;
    uint32_t checksum = 0;
    SourceKind source_kind = SourceKind::None;
    uint64_t source_position = 0;
    uint64_t source_end = 0;
    uint64_t target_size = 0;
    std::array<Section, 3> sections{};  // data, instructions, addresses

    // Decodes the window and appends its target bytes to `out`, which holds the windows before it.
    static Result<void> make(const Window& window, std::array<std::span<const uint8_t>, 3> sections,
                             std::span<const uint8_t> source, Bytes& out);
};

}  // namespace emu_patch::vcdiff
