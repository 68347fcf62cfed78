#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emu_core/system.hpp"

namespace emu_core::media {

enum class FileKind : uint8_t {
    GbBootRom = 0,
    GbcBootRom = 1,
    GbaBios = 2,
    NdsArm7Bios = 3,
    NdsArm9Bios = 4,
    NdsFirmware = 5,
};

struct AuxFile {
    std::span<const uint8_t> bytes;
    FileKind kind;
};

// What a core is built from. The buffers are borrowed for the constructor, which copies what it keeps.
struct Media {
    std::span<const uint8_t> rom;
    std::vector<AuxFile> files;
    std::optional<std::span<const uint8_t>> save;
    int64_t clock = 0;  // local wall-clock seconds since 1970-01-01
    std::optional<std::span<const uint8_t>> second_rom;
    std::optional<std::span<const uint8_t>> second_save;
    uint8_t gb_colours[2] = {0, 0};

    // The first auxiliary file of a kind, if any.
    std::optional<std::span<const uint8_t>> file(FileKind kind) const {
        for (const auto& f : files)
            if (f.kind == kind) return f.bytes;
        return std::nullopt;
    }
};

// The failure of building a core.
struct LoadError {
    enum class Kind : uint8_t { InvalidRom, Unsupported };
    Kind kind = Kind::Unsupported;
    System system = System::Gb;  // InvalidRom only
    const char* text = "";       // the reason (InvalidRom) or what is unsupported

    static LoadError invalid_rom(System s, const char* reason) { return {Kind::InvalidRom, s, reason}; }
    static LoadError unsupported(const char* what) { return {Kind::Unsupported, System::Gb, what}; }

    // "not a valid {} rom: {}" or "unsupported: {}".
    std::string message() const;
    // The variant with its fields, e.g. InvalidRom { system: Gba, reason: "..." }.
    std::string debug() const;
    bool operator==(const LoadError& o) const;
};

}  // namespace emu_core::media

namespace emu_core {
using media::FileKind;
using media::LoadError;
using media::Media;
}
