/*
 * Recognises a patch format from its leading bytes and sends it to the matching applier. It also
 * builds the error values those appliers return, with their messages and equality, and reads
 * fields from Archipelago patches without applying them. crc32 is the checksum the UPS and BPS
 * footers are compared against.
 */
#include "emu_patch/patch.hpp"

#include <cstring>

#include <fmt/format.h>
#include <zlib.h>

#include "emu_patch/archipelago.hpp"

namespace emu_patch {

std::optional<Format> Format::of(std::span<const uint8_t> patch) {
    if (patch.size() < 4) return std::nullopt;
    // IPS is tested first because its magic is five bytes; the four-byte magics only need the four
    // bytes already known to exist.
    if (patch.size() >= 5 && std::memcmp(patch.data(), "PATCH", 5) == 0) return Format(Ips);
    if (std::memcmp(patch.data(), "UPS1", 4) == 0) return Format(Ups);
    if (std::memcmp(patch.data(), "BPS1", 4) == 0) return Format(Bps);
    static constexpr uint8_t vcdiff[4] = {0xD6, 0xC3, 0xC4, 0x00};
    if (std::memcmp(patch.data(), vcdiff, 4) == 0) return Format(Vcdiff);
    static constexpr uint8_t zip[4] = {0x50, 0x4B, 0x03, 0x04};
    if (std::memcmp(patch.data(), zip, 4) == 0) return Format(Archipelago);
    return std::nullopt;
}

PatchError PatchError::wrong_source_checksum(uint32_t expected, uint32_t actual) {
    // Each factory starts from make for its kind and fills only the fields that message and
    // operator== read for that kind.
    PatchError e = make(Kind::WrongSourceChecksum);
    e.expected_crc = expected;
    e.actual_crc = actual;
    return e;
}

PatchError PatchError::wrong_source_md5(std::string expected, std::string actual) {
    PatchError e = make(Kind::WrongSourceMd5);
    e.expected_md5 = std::move(expected);
    e.actual_md5 = std::move(actual);
    return e;
}

PatchError PatchError::too_big(uint64_t limit) {
    PatchError e = make(Kind::TooBig);
    e.limit = limit;
    return e;
}

PatchError PatchError::unsupported(const char* feature) {
    PatchError e = make(Kind::Unsupported);
    e.feature = feature;
    return e;
}

std::string PatchError::message() const {
    switch (kind) {
        case Kind::NotAPatch: return "it is not an IPS, UPS, BPS, xdelta or Archipelago patch";
        case Kind::Damaged: return "the patch is damaged";
        case Kind::WrongSourceChecksum:
            return fmt::format("the patch is for a different ROM: one with checksum {:08X}, not {:08X}", expected_crc,
                               actual_crc);
        case Kind::WrongSourceMd5:
            return fmt::format("the patch is for a different ROM: one with MD5 {}, not {}", expected_md5, actual_md5);
        case Kind::AlreadyPatched: return "the game is already patched";
        case Kind::CameOutWrong: return "the patched game came out wrong, so the patch was made from a different ROM";
        case Kind::TooBig: return fmt::format("the patched game would be bigger than {} bytes", limit);
        case Kind::Unsupported: return fmt::format("the patch uses {}, which is not supported", feature);
    }
    // Reached only for a kind value outside the listed enumerators.
    return "the patch is damaged";
}

bool PatchError::operator==(const PatchError& o) const {
    if (kind != o.kind) return false;
    switch (kind) {
        case Kind::WrongSourceChecksum: return expected_crc == o.expected_crc && actual_crc == o.actual_crc;
        case Kind::WrongSourceMd5: return expected_md5 == o.expected_md5 && actual_md5 == o.actual_md5;
        case Kind::TooBig: return limit == o.limit;
        // Feature texts are compared with strcmp, so errors built from different pointers to equal
        // strings are equal.
        case Kind::Unsupported: return std::strcmp(feature, o.feature) == 0;
        default: return true;
    }
}

uint32_t crc32(std::span<const uint8_t> bytes) {
    // zlib's crc32_z with a starting value of 0 returns the plain CRC-32 of the span.
    return static_cast<uint32_t>(::crc32_z(0, bytes.data(), bytes.size()));
}

Result<Bytes> apply(std::span<const uint8_t> patch, std::span<const uint8_t> rom, uint64_t limit) {
    auto format = Format::of(patch);
    if (!format) return emu_core::err(PatchError::not_a_patch());
    switch (*format) {
        case Format::Ips: return apply_ips(patch, rom, limit);
        case Format::Ups: return apply_ups(patch, rom, limit);
        case Format::Bps: return apply_bps(patch, rom, limit);
        case Format::Vcdiff: return apply_vcdiff(patch, rom, limit);
        case Format::Archipelago: return apply_archipelago(patch, rom, limit);
    }
    // Reached only if format holds a value outside the listed cases.
    return emu_core::err(PatchError::not_a_patch());
}

std::optional<std::string> source_md5(std::span<const uint8_t> patch) {
    auto format = Format::of(patch);
    // Only Archipelago patches carry an MD5 of their base ROM; any other format, or one that fails
    // to open, gives nullopt.
    if (!format || *format != Format::Archipelago) return std::nullopt;
    auto opened = archipelago::Patch::open(patch);
    if (!opened) return std::nullopt;
    return opened->base_checksum;
}

std::optional<std::string> target_extension(std::span<const uint8_t> patch) {
    auto format = Format::of(patch);
    if (!format || *format != Format::Archipelago) return std::nullopt;
    auto opened = archipelago::Patch::open(patch);
    if (!opened || !opened->result_file_ending) return std::nullopt;
    const std::string& ending = *opened->result_file_ending;
    size_t dots = 0;
    while (dots < ending.size() && ending[dots] == '.') ++dots;
    if (dots == ending.size()) return std::nullopt;
    return ending.substr(dots);
}

}  // namespace emu_patch
