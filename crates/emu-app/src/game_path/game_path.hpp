#pragma once
// What a path names, told from its name: its extension, and whether it is an archive or a patch.

#include <filesystem>
#include <optional>
#include <string>

namespace kivrel::game_path {

// The text after the last dot of the last component (none for "..", a leading-dot-only or dotless
// name, or an extension that is not UTF-8).
std::optional<std::string> extension(const std::filesystem::path& path);
// Whether the name's extension is zip, 7z or rar (ASCII case ignored).
bool is_archive(const std::filesystem::path& path);
// Whether the name's extension is a patch's: ips, ups, bps, xdelta, vcdiff or an Archipelago kind.
bool is_patch(const std::filesystem::path& path);

}  // namespace kivrel::game_path
