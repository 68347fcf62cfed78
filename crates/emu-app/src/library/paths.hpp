#pragma once
// Game paths compared component by component: repeated separators, inner "." components and a
// trailing separator do not count; letter case does. Only the standard library is used here.

#include <filesystem>
#include <string>

namespace kivrel::library {

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// A text that is equal for exactly the paths `same_path` calls equal.
std::string path_key(const std::filesystem::path& p);

}  // namespace kivrel::library
