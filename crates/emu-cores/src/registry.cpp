/*
 * Maps game files to systems and builds cores. system_for_path takes the last '/'-separated path
 * component and its text after the final dot. It matches that text against a fixed extension
 * table, ignoring ASCII case. create and create_linked dispatch on the system to whichever cores
 * the EMU_CORES_HAVE_* macros compiled in, and return each core as a CoreBox. Cores left out of
 * the build, RPG Maker and 3DS give Unsupported errors with fixed messages. built answers the same
 * compile-time question for each system.
 */
#include <array>

#include "emu_cores/emu_cores.hpp"
#include "emu_core/utf8.hpp"

#ifdef EMU_CORES_HAVE_GB
#include "emu_gb/gb.hpp"
#include "emu_gb/link.hpp"
#endif
#ifdef EMU_CORES_HAVE_GBA
#include "emu_gba/gba.hpp"
#include "emu_gba/link.hpp"
#endif
#ifdef EMU_CORES_HAVE_NDS
#include "emu_nds/link.hpp"
#include "emu_nds/nds.hpp"
#endif

namespace emu_cores {

using emu_core::LoadError;
using emu_core::Media;
using emu_core::System;

namespace {

struct Row {
    std::string_view extension;
    System system;
};
// All extensions are lower-case ASCII, because the match lowers only the input's letters.
constexpr std::array<Row, 15> kExtensions = {{
    {"gb", System::Gb}, {"gbc", System::Gb}, {"cgb", System::Gb}, {"gba", System::Gba}, {"agb", System::Gba},
    {"nds", System::Nds}, {"srl", System::Nds}, {"3ds", System::N3ds}, {"cci", System::N3ds},
    {"cxi", System::N3ds}, {"3dsx", System::N3ds}, {"zcci", System::N3ds}, {"zcxi", System::N3ds},
    {"z3dsx", System::N3ds}, {"cia", System::N3ds},
}};

// Lowers only A to Z; every other byte, including those of non-ASCII letters, is left as is.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Turns a specific core's Result into a CoreBox Result. An error passes through unchanged; a value
// is moved into the box.
template <class T>
emu_core::Result<CoreBox, LoadError> boxed(emu_core::Result<std::unique_ptr<T>, LoadError> r) {
    if (!r) return emu_core::err(r.error());
    return CoreBox(std::move(r).value());
}

constexpr const char* kRpgMaker = "an RPG Maker game starts from its folder, not a ROM";
constexpr const char* kN3ds = "a 3DS game starts from its file, not a ROM in memory";

std::optional<System> system_of_name(std::string_view path) {
    // The last component, skipping trailing separators and "." components.
    std::string_view name;
    // Walks components from the end. For example, "games/pong.gb//./" passes "", ".", "" and ""
    // before reaching "pong.gb".
    while (!path.empty()) {
        size_t slash = path.find_last_of('/');
        std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
        if (last.empty() || last == ".") continue;
        name = last;
        break;
    }
    // An empty name comes from "" or "/"; ".." names no file.
    if (name.empty() || name == "..") return std::nullopt;
    size_t dot = name.find_last_of('.');
    // A dot at 0 means a name like ".nds" has no extension.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    // A name ending in a dot, such as "pong.", gives an empty extension, which no table row
    // matches.
    std::string_view ext = name.substr(dot + 1);
    // Invalid UTF-8, such as "x.g\xff", matches nothing.
    if (!emu_core::utf8::valid(ext)) return std::nullopt;
    for (const auto& row : kExtensions) {
        // Lengths must agree first, so "x.gb " with a trailing space fails, and the byte loop
        // never reads past either string.
        if (row.extension.size() != ext.size()) continue;
        bool same = true;
        for (size_t i = 0; i < ext.size() && same; ++i) same = fold(ext[i]) == row.extension[i];
        if (same) return row.system;
    }
    return std::nullopt;
}

}  // namespace

std::optional<System> system_for_path(const std::filesystem::path& path) {
    return system_of_name(std::string_view(path.native()));
}

// True only for the three cores the build includes; RPG Maker and 3DS always give false.
bool built(System system) {
    switch (system) {
        case System::Gb:
#ifdef EMU_CORES_HAVE_GB
            return true;
#else
            return false;
#endif
        case System::Gba:
#ifdef EMU_CORES_HAVE_GBA
            return true;
#else
            return false;
#endif
        case System::Nds:
#ifdef EMU_CORES_HAVE_NDS
            return true;
#else
            return false;
#endif
        default: return false;
    }
}

emu_core::Result<CoreBox, LoadError> create(System system, const Media& media) {
    switch (system) {
        case System::Gb:
#ifdef EMU_CORES_HAVE_GB
            return boxed(emu_gb::Gb::create(media));
#else
            return emu_core::err(LoadError::unsupported("the Game Boy core is not part of this build"));
#endif
        case System::Gba:
#ifdef EMU_CORES_HAVE_GBA
            return boxed(emu_gba::Gba::create(media));
#else
            return emu_core::err(LoadError::unsupported("the Game Boy Advance core is not part of this build"));
#endif
        case System::Nds:
#ifdef EMU_CORES_HAVE_NDS
            return boxed(emu_nds::Nds::create(media));
#else
            return emu_core::err(LoadError::unsupported("the Nintendo DS core is not part of this build"));
#endif
        case System::RpgMaker: return emu_core::err(LoadError::unsupported(kRpgMaker));
        case System::N3ds: return emu_core::err(LoadError::unsupported(kN3ds));
    }
    // Reached only for a System value outside the enumeration, since every listed case returns.
    return emu_core::err(LoadError::unsupported("an unknown system"));
}

emu_core::Result<CoreBox, LoadError> create_linked(System system, std::span<const Media> media) {
    switch (system) {
        case System::Gb:
            // The count is checked before whether the core is built, so a wrong count gives this
            // message in every build.
            if (media.size() != 2) return emu_core::err(LoadError::unsupported("a link cable joins exactly two games"));
#ifdef EMU_CORES_HAVE_GB
            return boxed(emu_gb::link::Linked::create(media));
#else
            return emu_core::err(LoadError::unsupported("the Game Boy core is not part of this build"));
#endif
        case System::Gba:
            if (media.size() != 2) return emu_core::err(LoadError::unsupported("a link cable joins exactly two games"));
#ifdef EMU_CORES_HAVE_GBA
            return boxed(emu_gba::link::Linked::create(media));
#else
            return emu_core::err(LoadError::unsupported("the Game Boy Advance core is not part of this build"));
#endif
        case System::Nds:
            if (media.size() != 2) return emu_core::err(LoadError::unsupported("local wireless joins exactly two DSes"));
#ifdef EMU_CORES_HAVE_NDS
            return boxed(emu_nds::link::Linked::create(media));
#else
            return emu_core::err(LoadError::unsupported("the Nintendo DS core is not part of this build"));
#endif
        case System::RpgMaker: return emu_core::err(LoadError::unsupported(kRpgMaker));
        case System::N3ds: return emu_core::err(LoadError::unsupported(kN3ds));
    }
    return emu_core::err(LoadError::unsupported("an unknown system"));
}

}  // namespace emu_cores
