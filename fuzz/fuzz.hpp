#pragma once
// Shared bits of the fuzz targets.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

namespace fuzz {

inline std::span<const uint8_t> bytes(const uint8_t* data, size_t size) { return {data, size}; }

// A file of the shared test ROMs, read whole (empty when missing).
inline std::vector<uint8_t> shared_file(const std::string& relative) {
    std::ifstream in(std::string(KIVREL_SHARED_DIR) + "/" + relative, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A folder of this process for the files a target reads through the file system; removed when
// the process ends normally.
inline std::filesystem::path scratch(const std::string& name) {
    struct Folders {
        std::vector<std::filesystem::path> made;
        ~Folders() {
            std::error_code ec;
            for (const auto& p : made) std::filesystem::remove_all(p, ec);
        }
    };
    static Folders folders;
    std::string tmpl = (std::filesystem::temp_directory_path() / ("kivrel-fuzz-" + name + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) std::abort();
    folders.made.emplace_back(tmpl);
    return tmpl;
}

// Writes the bytes as the whole file.
inline void write(const std::filesystem::path& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace fuzz
