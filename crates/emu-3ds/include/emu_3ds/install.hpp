#pragma once
// Installing the outside 3DS core (and a Vulkan library where one is pinned): downloaded on first
// use, checked against its pinned size and SHA-256 before anything is unpacked, placed in a folder
// of its own under the 3DS data folder, and patched where the pin gives a patch.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "emu_3ds/io.hpp"
#include "emu_os/fetch.hpp"

namespace emu_3ds::install {

// A fixed change of instruction words in a library, re-sealing each changed page's hash slot.
struct Patch {
    std::string before;              // SHA-256 the library must have before patching
    std::string after;               // and after
    std::vector<uint64_t> offsets;   // file offsets of the words to replace, in order
    uint64_t table = 0;              // file offset of the page-hash table (32 bytes per 4 KiB page)
    uint32_t expected = 0;           // the word expected at the offsets (little-endian)
    uint32_t replacement = 0;        // and its replacement
};

struct Download {
    std::string name;     // in messages
    std::string address;  // https
    std::string digest;   // SHA-256 of the downloaded file, 64 lower-case hexadecimal characters
    std::string folder;   // install folder under the 3DS data folder
    std::string library;  // the library's path inside the archive
    uint64_t size = 0;    // of the downloaded file
    std::optional<std::string> licence;
    std::optional<Patch> patch;
    bool tar = false;     // a tar archive, else ZIP

    // folder / this->folder / the library's file name.
    std::filesystem::path library_path(const std::filesystem::path& folder) const;
};

// The installed libraries the helper is started with.
struct Parts {
    std::filesystem::path core;
    std::optional<std::filesystem::path> moltenvk;
    bool operator==(const Parts&) const = default;
};

struct Pins {
    std::optional<Download> moltenvk;
    Download core;
    // False while the built-in table's sizes and digests are not checked against the release:
    // such pins are never downloaded.
    bool verified = true;

    // The parts when the pinned libraries are in place under the folder; else none.
    std::optional<Parts> installed(const std::filesystem::path& folder) const;
    // The summed pinned size of the downloads whose library is missing under the folder.
    uint64_t missing_bytes(const std::filesystem::path& folder) const;
};

// The pins in force: the TOML file named by KIVREL_3DS_PINS when set, else the built-in table.
// A file that cannot be read or lacks a field is an error text.
emu_core::Result<Pins, std::string> pins();
// Reads pins from TOML text ([core] and an optional [moltenvk], each with name, address, digest,
// folder, library, size, tar, an optional licence and an optional [*.patch]).
emu_core::Result<Pins, std::string> parse_pins(const std::string& toml);
// The built-in table (unverified).
Pins builtin();

struct InstallError {
    enum class Kind : uint8_t { Download, Digest, Unpack, Missing, Io, Unpinned };
    Kind kind = Kind::Io;
    std::string what;   // the download's name
    std::string why;    // Download, Unpack: the cause; Digest: the mismatch's text
    std::string file;   // Digest: the archive's name; Missing: the path inside
    IoError io;         // Io

    // "could not download {}: {}", "the download of {}, {}, is not the file expected, so it was
    // deleted ({})", "could not unpack {}: {}", "the download of {} has no {} in it",
    // "could not install the 3DS core: {}", or for pins not yet checked a sentence naming KIVREL_3DS_PINS.
    std::string message() const;
};

// The programs the install runs; tests point them elsewhere.
struct Programs {
    std::string tar = "/usr/bin/bsdtar";    // named "tar" in messages
    std::string ditto = "/usr/bin/bsdtar";  // unpacks ZIP archives; named "ditto" in messages
    emu_os::fetch::Allow allow = emu_os::fetch::Allow::HttpsOnly;
};

// Installs what is missing, then patches the core when its pin has a patch.
emu_core::Result<Parts, InstallError> ensure(const std::filesystem::path& folder, const Pins& pins,
                                             const Programs& programs = {});
// Downloads and places the missing libraries under the install lock.
emu_core::Result<Parts, InstallError> install(const std::filesystem::path& folder, const Pins& pins,
                                              const Programs& programs = {});
// Applies the patch to the library when it matches; a library that does not is left as it is.
emu_core::Result<void, InstallError> apply_patch(const std::filesystem::path& library, const Patch& patch,
                                                 const std::filesystem::path& folder);

// Downloads one file (https only, 128 MiB, 1,800 seconds); an error text.
emu_core::Result<void, std::string> curl(const std::string& address, const std::filesystem::path& path,
                                         emu_os::fetch::Allow allow = emu_os::fetch::Allow::HttpsOnly);
// Runs a program to its end; "could not run {}: {}", or its last line of errors, or its status.
emu_core::Result<void, std::string> run(const std::string& name, const emu_os::fetch::Command& command);

}  // namespace emu_3ds::install
