#pragma once
// ROM patches: IPS, UPS, BPS, VCDIFF (xdelta3) and Archipelago containers, applied in memory.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emu_core/result.hpp"

namespace emu_patch {

// The patch kinds, recognised by their first bytes.
class Format {
public:
    enum Value : uint8_t { Ips, Ups, Bps, Vcdiff, Archipelago };
    constexpr Format(Value v) : v_(v) {}
    constexpr operator Value() const { return v_; }

    // The kind of a patch, or none when its first bytes name no kind.
    static std::optional<Format> of(std::span<const uint8_t> patch);

private:
    Value v_;
};

// Why a patch cannot be applied.
struct PatchError {
    enum class Kind : uint8_t {
        NotAPatch,
        Damaged,
        WrongSourceChecksum,
        WrongSourceMd5,
        AlreadyPatched,
        CameOutWrong,
        TooBig,
        Unsupported,
    };
    Kind kind = Kind::Damaged;
    uint32_t expected_crc = 0;  // WrongSourceChecksum
    uint32_t actual_crc = 0;    // WrongSourceChecksum
    std::string expected_md5;   // WrongSourceMd5
    std::string actual_md5;     // WrongSourceMd5
    uint64_t limit = 0;         // TooBig
    const char* feature = "";   // Unsupported: a fixed text

    static PatchError not_a_patch() { return make(Kind::NotAPatch); }
    static PatchError damaged() { return make(Kind::Damaged); }
    static PatchError wrong_source_checksum(uint32_t expected, uint32_t actual);
    static PatchError wrong_source_md5(std::string expected, std::string actual);
    static PatchError already_patched() { return make(Kind::AlreadyPatched); }
    static PatchError came_out_wrong() { return make(Kind::CameOutWrong); }
    static PatchError too_big(uint64_t limit);
    static PatchError unsupported(const char* feature);

    // The lower-case English sentence shown to the user.
    std::string message() const;
    bool operator==(const PatchError& o) const;

private:
    static PatchError make(Kind k) {
        PatchError e;
        e.kind = k;
        return e;
    }
};

using Bytes = std::vector<uint8_t>;
template <class T>
using Result = emu_core::Result<T, PatchError>;

// The patched game as a new buffer; `limit` bounds its size (and, for each kind, what the
// patch may make the decoder allocate).
Result<Bytes> apply(std::span<const uint8_t> patch, std::span<const uint8_t> rom, uint64_t limit);

// Kind-specific entry points, each expecting a patch of its kind.
Result<Bytes> apply_ips(std::span<const uint8_t> patch, std::span<const uint8_t> rom, uint64_t limit);
Result<Bytes> apply_ups(std::span<const uint8_t> patch, std::span<const uint8_t> rom, uint64_t limit);
Result<Bytes> apply_bps(std::span<const uint8_t> patch, std::span<const uint8_t> rom, uint64_t limit);
Result<Bytes> apply_vcdiff(std::span<const uint8_t> patch, std::span<const uint8_t> rom, uint64_t limit);
Result<Bytes> apply_archipelago(std::span<const uint8_t> patch, std::span<const uint8_t> rom, uint64_t limit);

// The lower-case MD5 that an Archipelago patch names for its base game; none for other kinds.
std::optional<std::string> source_md5(std::span<const uint8_t> patch);
// The extension (without dots, lower case) an Archipelago patch names for the patched game.
std::optional<std::string> target_extension(std::span<const uint8_t> patch);

// The IEEE CRC-32 of a buffer.
uint32_t crc32(std::span<const uint8_t> bytes);

}  // namespace emu_patch
