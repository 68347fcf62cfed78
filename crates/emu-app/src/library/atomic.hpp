#pragma once
// Whole-file replacement through a flushed temporary sibling.

#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace kivrel::library::detail {

// Creates the file's folder with its parents, then replaces the file atomically.
// Answers the operating system's error text on failure.
std::optional<std::string> replace_file(const std::filesystem::path& file, std::span<const uint8_t> bytes);

}  // namespace kivrel::library::detail
