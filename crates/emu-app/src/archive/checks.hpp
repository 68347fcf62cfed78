#pragma once
// The checks an archive carries that libarchive leaves unread: the CRC-32 of each RAR 4 file, and
// the sums of a gzip or LZ4 stream around an archive.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivrel::archive::checks {

// A file header of a RAR 4 archive, in the order of the archive.
struct RarFile {
    std::string name;  // as stored, with '/' between folders; empty when stored in RAR's Unicode form
    uint64_t size = 0;
    uint32_t crc = 0;
    bool folder = false;
    bool checked = false;  // a whole file whose CRC-32 is that of its data
};
// The file headers of the RAR 4 archive the descriptor reads from its start; none for anything
// else, and for archives whose headers cannot all be read (encrypted, in volumes, damaged).
std::optional<std::vector<RarFile>> rar_files(int fd);

// Reads the whole stream from the descriptor's start as gzip (`lz4` false) or LZ4 frames,
// checking each member's sums: why it fails, or none.
std::optional<std::string> stream_damage(int fd, bool lz4);

}  // namespace kivrel::archive::checks
