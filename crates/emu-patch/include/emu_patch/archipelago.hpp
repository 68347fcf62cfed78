#pragma once
// Archipelago patch containers: a ZIP archive with a JSON manifest naming token edits and
// bsdiff4 patches.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emu_patch/patch.hpp"

namespace emu_patch::archipelago {

// One member of a ZIP archive, from its central directory.
struct Member {
    std::string name;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t compressed_size = 0;
    uint64_t size = 0;
    uint64_t local_offset = 0;
};

// A ZIP archive over bytes the caller keeps alive.
struct Archive {
    std::span<const uint8_t> bytes;
    std::vector<Member> members;

    // Any fault of the archive's structure is a damaged patch.
    static Result<Archive> open(std::span<const uint8_t> bytes);
};

struct Step {
    std::string name;
    std::vector<std::string> arguments;
};

// An opened container; it refers to the patch bytes, which must outlive it.
struct Patch {
    std::vector<Step> procedure;
    std::optional<std::string> base_checksum;       // lower case
    std::optional<std::string> result_file_ending;  // lower case
    Archive archive;

    static Result<Patch> open(std::span<const uint8_t> patch);
};

// A member's bytes, refused with TooBig when it holds more than `limit` bytes.
Result<Bytes> read(const Archive& archive, std::string_view name, uint64_t limit);
// A bzip2 stream's bytes, refused with TooBig when it holds more than `limit` bytes.
Result<Bytes> unpack(std::span<const uint8_t> bzip2, uint64_t limit);
// Applies a token list to the game buffer.
Result<void> tokens(std::span<const uint8_t> list, Bytes& game, uint64_t limit);
// Applies a BSDIFF40 patch to `old`.
Result<Bytes> bsdiff4(std::span<const uint8_t> patch, std::span<const uint8_t> old, uint64_t limit);
// The MD5 digest as 32 lower-case hexadecimal digits.
std::string md5_hex(std::span<const uint8_t> bytes);

}  // namespace emu_patch::archipelago
