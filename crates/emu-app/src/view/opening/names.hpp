#pragma once
// Small helpers of game opening: the name a list of paths is shown under, absolute paths,
// and the keys of the battery saves that paths would use.

#include <filesystem>
#include <string>
#include <vector>

namespace kivrel::view::opening {

// Each path's last component (the whole path when it has no plain last component), joined
// with " + ".
std::string display_name(const std::vector<std::filesystem::path>& paths);
// Each path made absolute against the current folder without resolving links; kept as given
// when that fails.
std::vector<std::filesystem::path> absolute_paths(const std::vector<std::string>& paths);
// Same length and equal component by component at each place.
bool same_paths(const std::vector<std::filesystem::path>& a, const std::vector<std::filesystem::path>& b);
// The comparison key of each path's battery save (an RPG Maker game's folder save included).
std::vector<std::string> save_keys(const std::vector<std::filesystem::path>& paths);
// The non-empty parts joined with " · ".
std::string join(const std::vector<std::string>& parts);

}  // namespace kivrel::view::opening
