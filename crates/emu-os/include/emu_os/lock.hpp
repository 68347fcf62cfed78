#pragma once
#include <filesystem>

#include "emu_core/result.hpp"
#include "emu_os/error.hpp"
#include "emu_os/file.hpp"

namespace emu_os::lock {

// Opens the file for writing (created when missing, never truncated) and takes an exclusive
// advisory lock on it (flock), waiting until it is free. The lock lasts while the file is open.
emu_core::Result<file::File, IoError> lock(const std::filesystem::path& path);
// The same without waiting: a lock held elsewhere fails with EWOULDBLOCK.
emu_core::Result<file::File, IoError> try_lock(const std::filesystem::path& path);

}  // namespace emu_os::lock
