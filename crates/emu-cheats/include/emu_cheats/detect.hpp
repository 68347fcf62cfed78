#pragma once
// How plausible decrypted 16-digit codes look for each GBA device family.

#include <cstdint>
#include <span>

namespace emu_cheats::detect {

int64_t gsa_score(std::span<const uint64_t> codes);
int64_t par3_score(std::span<const uint64_t> codes);

}  // namespace emu_cheats::detect
