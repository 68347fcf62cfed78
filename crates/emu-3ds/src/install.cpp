/*
 * Downloads, checks, unpacks and places a pinned core library and an optional second library under
 * a folder, then can rewrite words of the installed core. The pins come from a TOML file named by
 * an environment variable or from a built-in table; each Download gives the address, expected size
 * and digest, and which archive members to keep. ensure is the entry point: it asks
 * Pins::installed whether every library file exists, calls install only if one is missing, and
 * then calls apply_patch when the core carries a patch. install and apply_patch both hold
 * emu_os::install::Install for the folder while they change it, and install stages its work in
 * that lock's temporary directory before moving a finished subfolder into place.
 */
#include "emu_3ds/install.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <toml++/toml.h>

#include "bytes.hpp"
#include "emu_core/utf8.hpp"
#include "emu_os/file.hpp"
#include "emu_os/install.hpp"
#include "emu_os/process.hpp"

namespace fs = std::filesystem;
using emu_core::err;

namespace emu_3ds::install {

namespace {

// Returns the text after the last slash, or the whole string when there is none: "dl/2/core.zip"
// gives "core.zip". It names the downloaded archive and strips any directory from an archive
// member's path.
std::string last_component(const std::string& s) {
    auto slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

InstallError io_error(IoError e) {
    InstallError x;
    x.kind = InstallError::Kind::Io;
    x.io = std::move(e);
    return x;
}

// Builds a non-I/O InstallError; which of what, why and file are read depends on the kind, as
// message() shows.
InstallError failure(InstallError::Kind kind, std::string what, std::string why, std::string file = {}) {
    InstallError x;
    x.kind = kind;
    x.what = std::move(what);
    x.why = std::move(why);
    x.file = std::move(file);
    return x;
}

std::string hex(const uint8_t* d, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += fmt::format("{:02x}", d[i]);
    return s;
}

// Hashes the whole span in one call; the 32-byte result is used raw for page slots in apply_patch
// and as hex for whole-file checks.
std::array<uint8_t, 32> sha256_raw(std::span<const uint8_t> bytes) {
    std::array<uint8_t, 32> out{};
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
    auto d = sha256_raw(bytes);
    return hex(d.data(), d.size());
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::string lossy(const std::string& s) { return emu_core::utf8::lossy(s); }

// Moves a file out of the unpacked archive.
emu_core::Result<void, InstallError> keep(const std::string& name, const fs::path& unpacked,
                                          const std::string& inside, const fs::path& dest, mode_t mode) {
    // Both paths lie inside the install's temporary directory. A member absent from the archive
    // becomes a Missing error that names the member.
    fs::path from = unpacked / inside;
    if (!is_file(from)) return err(failure(InstallError::Kind::Missing, name, {}, inside));
    if (::rename(from.c_str(), dest.c_str()) != 0) return err(io_error(IoError::last()));
    // The mode is set after the move, so the kept file gets exactly this mode whatever the archive
    // stored; chmod is retried only when a signal interrupted it.
    while (::chmod(dest.c_str(), mode) != 0) {
        if (errno != EINTR) return err(io_error(IoError::last()));
    }
    return emu_core::ok;
}

// A whole number of the TOML text (a float with a whole value counts). toml++ converts a float to
// an integer without a range check, so floats out of the 64-bit range are none before it sees them.
std::optional<int64_t> integer(const toml::node* n) {
    // 0x1p63 is 2^63. The negated comparison also rejects NaN, because every comparison with NaN
    // is false, so 1e19 and nan give none while 42.0 passes on to value<int64_t>.
    if (!n) return std::nullopt;
    if (const auto* f = n->as_floating_point(); f && !(std::fabs(f->get()) < 0x1p63)) return std::nullopt;
    return n->value<int64_t>();
}

// Reads one [key] table into a Download. A missing table is an error only when required; otherwise
// the result is an empty optional. name, address, digest, folder and library must be strings and
// size a non-negative whole number; tar defaults to false and licence is optional.
emu_core::Result<std::optional<Download>, std::string> read_download(const toml::table& root, const char* key,
                                                                     bool required) {
    const toml::table* t = root[key].as_table();
    if (!t) {
        if (required) return err(fmt::format("it has no [{}] table", key));
        return std::optional<Download>{};
    }
    Download d;
    auto text = [&](const char* field, std::string& out) -> bool {
        auto v = (*t)[field].value<std::string>();
        if (!v) return false;
        out = *v;
        return true;
    };
    for (auto [field, out] : {std::pair{"name", &d.name}, {"address", &d.address}, {"digest", &d.digest},
                              {"folder", &d.folder}, {"library", &d.library}})
        if (!text(field, *out)) return err(fmt::format("[{}] has no text {}", key, field));
    auto size = integer((*t).get("size"));
    if (!size || *size < 0) return err(fmt::format("[{}] has no size", key));
    d.size = static_cast<uint64_t>(*size);
    d.tar = (*t)["tar"].value_or(false);
    if (auto l = (*t)["licence"].value<std::string>()) d.licence = *l;
    // folder becomes a directory directly under the install folder, so an empty name, ".", ".." or
    // any slash is refused to keep it one level deep.
    if (d.folder.empty() || d.folder.find('/') != std::string::npos || d.folder == "." || d.folder == "..")
        return err(fmt::format("[{}] has a folder that is not a plain name", key));
    // Every patch field is optional: missing text becomes empty and missing numbers become zero.
    // Offsets that are not whole numbers are skipped rather than refused, and with no offsets
    // apply_patch does nothing.
    if (const toml::table* p = (*t)["patch"].as_table()) {
        Patch patch;
        patch.before = (*p)["before"].value_or(std::string());
        patch.after = (*p)["after"].value_or(std::string());
        patch.table = static_cast<uint64_t>(integer(p->get("table")).value_or(0));
        patch.expected = static_cast<uint32_t>(integer(p->get("expected")).value_or(0));
        patch.replacement = static_cast<uint32_t>(integer(p->get("replacement")).value_or(0));
        if (const toml::array* a = (*p)["offsets"].as_array())
            for (const auto& o : *a)
                if (auto v = integer(&o)) patch.offsets.push_back(static_cast<uint64_t>(*v));
        d.patch = std::move(patch);
    }
    return std::optional<Download>(std::move(d));
}

}  // namespace

// Matches where install puts the library: with folder "core-1" and library "lib/x.so" the result
// is <folder>/core-1/x.so.
fs::path Download::library_path(const fs::path& folder) const { return folder / this->folder / last_component(library); }

// Gives the paths only when every pinned library file is already a regular file; the optional
// library is checked only if it is pinned.
std::optional<Parts> Pins::installed(const fs::path& folder) const {
    Parts parts{core.library_path(folder), std::nullopt};
    if (!is_file(parts.core)) return std::nullopt;
    if (moltenvk) {
        parts.moltenvk = moltenvk->library_path(folder);
        if (!is_file(*parts.moltenvk)) return std::nullopt;
    }
    return parts;
}

// Sums the sizes of the pinned downloads whose library is not yet in place, so a fully installed
// folder gives 0.
uint64_t Pins::missing_bytes(const fs::path& folder) const {
    uint64_t n = 0;
    if (!is_file(core.library_path(folder))) n += core.size;
    if (moltenvk && !is_file(moltenvk->library_path(folder))) n += moltenvk->size;
    return n;
}

Pins builtin() {
    // The Linux x86_64 libretro build of Azahar 2126.2. Its size and digest have not been checked
    // against the release yet, so this table is not downloaded from until they are.
    Pins p;
    // While verified is false, install refuses to download and returns an Unpinned error.
    p.verified = false;
    p.core.name = "the 3DS core";
    p.core.address = "https://github.com/azahar-emu/azahar/releases/download/2126.2/azahar-libretro-linux-x86_64-2126.2.zip";
    p.core.digest = std::string(64, '0');
    p.core.folder = "azahar-2126.2";
    p.core.library = "azahar_libretro.so";
    p.core.size = 67u * 1000 * 1000;
    p.core.tar = false;
    return p;
}

// [core] is required and [moltenvk] is optional; a TOML syntax error returns only the parser's
// description.
emu_core::Result<Pins, std::string> parse_pins(const std::string& text) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        return err(std::string(e.description()));
    }
    auto core = read_download(root, "core", true);
    if (!core) return err(std::move(core).error());
    auto mvk = read_download(root, "moltenvk", false);
    if (!mvk) return err(std::move(mvk).error());
    Pins p;
    p.core = std::move(**core);
    p.moltenvk = std::move(*mvk);
    return p;
}

// An unset or empty variable selects the built-in pins. Otherwise the named file is read, up to 1
// MiB, and any read or parse error names the file.
emu_core::Result<Pins, std::string> pins() {
    const char* file = std::getenv("KIVREL_3DS_PINS");
    if (!file || !*file) return builtin();
    // A few lines per package.
    auto bytes = emu_os::file::read_regular(file, {1 << 20, "a list of pins"});
    if (!bytes) return err(fmt::format("cannot read the 3DS pins in {}: {}", file, bytes.error().message()));
    auto parsed = parse_pins(std::string(bytes->begin(), bytes->end()));
    if (!parsed) return err(fmt::format("the 3DS pins in {} are not valid: {}", file, parsed.error()));
    return parsed;
}

// Every kind except Io names what, and Io reports only io's message; Download, Unpack and Digest
// add why, and Digest and Missing add file.
std::string InstallError::message() const {
    switch (kind) {
        case Kind::Download: return fmt::format("could not download {}: {}", what, why);
        case Kind::Digest:
            return fmt::format("the download of {}, {}, is not the file expected, so it was deleted ({})", what, file,
                               why);
        case Kind::Unpack: return fmt::format("could not unpack {}: {}", what, why);
        case Kind::Missing: return fmt::format("the download of {} has no {} in it", what, file);
        case Kind::Io: return fmt::format("could not install the 3DS core: {}", io.message());
        case Kind::Unpinned:
            return fmt::format("could not download {}: its size and digest are not checked yet; name a pins file "
                               "in KIVREL_3DS_PINS",
                               what);
    }
    return {};
}

// The download is capped at 134217728 bytes (128 MiB) and 1800 seconds (30 minutes). A failure to
// start curl is reported as such; any other failure uses the fetch error's own message.
emu_core::Result<void, std::string> curl(const std::string& address, const fs::path& path,
                                         emu_os::fetch::Allow allow) {
    emu_os::fetch::Download d;
    d.url = address;
    d.max_filesize = 134217728;
    d.max_time = 1800;
    d.allow = allow;
    d.large = true;
    auto r = d.to_file(path);
    if (!r) {
        if (r.error().kind == emu_os::fetch::Error::Kind::Spawn)
            return err(fmt::format("could not run curl: {}", r.error().os.message()));
        return err(r.error().message());
    }
    return emu_core::ok;
}

emu_core::Result<void, std::string> run(const std::string& name, const emu_os::fetch::Command& command) {
    auto child = emu_os::fetch::spawn(command);
    if (!child) return err(fmt::format("could not run {}: {}", name, child.error().message()));
    // Standard error's newest bytes are kept; a program it left behind holding the pipes is not waited for.
    auto ended = emu_os::process::collect_child(child->pid, std::exchange(child->out, -1),
                                                std::exchange(child->err, -1));
    // The pipe descriptors were handed to collect_child and replaced with -1 in the child record,
    // and the record is marked reaped before stop runs.
    child->reaped = true;
    if (!ended) {
        emu_os::fetch::stop(*child);
        return err(fmt::format("could not run {}: {}", name, ended.error().message()));
    }
    emu_os::fetch::stop(*child);
    int status = ended->status;
    std::string errors(ended->err.begin(), ended->err.end());
    // Success needs a normal exit with status 0; a death by signal always counts as failure.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return emu_core::ok;
    // The error text is the last non-blank line of standard error, trimmed of spaces, tabs, CR and
    // LF, so "  tar: bad\n\n" gives "tar: bad". The code falls back to the exit status or signal
    // number only when standard error is all blank.
    std::string last;
    std::istringstream lines(errors);
    for (std::string line; std::getline(lines, line);) {
        auto b = line.find_first_not_of(" \t\r\n");
        if (b == std::string::npos) continue;
        auto e = line.find_last_not_of(" \t\r\n");
        last = line.substr(b, e - b + 1);
    }
    if (!last.empty()) return err(lossy(last));
    if (WIFEXITED(status)) return err(fmt::format("exit status: {}", WEXITSTATUS(status)));
    if (WIFSIGNALED(status)) return err(fmt::format("signal: {}", WTERMSIG(status)));
    return err(std::string("it ended unsuccessfully"));
}

// Takes the folder's install lock first and then checks again. A second process that waited on the
// lock therefore returns the parts the first one installed instead of downloading them again.
emu_core::Result<Parts, InstallError> install(const fs::path& folder, const Pins& pins, const Programs& programs) {
    auto held = emu_os::install::Install::begin(folder);
    if (!held) return err(io_error(std::move(held).error()));
    if (auto parts = pins.installed(folder)) return *parts;
    auto temp = held->temp();
    if (!temp) return err(io_error(std::move(temp).error()));
    std::vector<const Download*> downloads{&pins.core};
    if (pins.moltenvk) downloads.push_back(&*pins.moltenvk);
    // A download whose library is already present is skipped, so a partly installed folder fetches
    // only what it lacks.
    for (const Download* d : downloads) {
        if (is_file(d->library_path(folder))) continue;
        if (!pins.verified) return err(failure(InstallError::Kind::Unpinned, d->name, {}));
        std::string file = last_component(d->address);
        fs::path archive = temp->path() / file;
        auto got = curl(d->address, archive, programs.allow);
        if (!got) return err(failure(InstallError::Kind::Download, d->name, got.error()));
        // The archive's size and digest are checked before anything unpacks it. A mismatch becomes
        // a Digest error carrying the archive's file name; any other failure becomes an Io error.
        emu_os::install::Pinned pin{d->size, d->digest};
        auto checked = pin.verify(archive);
        if (!checked) {
            if (checked.error().mismatch)
                return err(failure(InstallError::Kind::Digest, d->name, checked.error().mismatch->message(),
                                   lossy(file)));
            return err(io_error(checked.error().os));
        }
        fs::path unpacked = temp->path() / (d->folder + ".unpacked");
        std::error_code ec;
        fs::create_directory(unpacked, ec);
        if (ec) return err(io_error(IoError::from_errno(ec.value())));
        emu_os::fetch::Command cmd;
        std::string runner;
        // tar is given the library and licence as the members to extract, while ditto extracts the
        // whole archive. Either way, keep below takes the wanted files from the unpacked
        // directory.
        if (d->tar) {
            runner = "tar";
            cmd = {programs.tar, {"-xf", archive.string(), "-C", unpacked.string(), d->library}};
            if (d->licence) cmd.args.push_back(*d->licence);
        } else {
            runner = "ditto";
            cmd = {programs.ditto, {"-xf", archive.string(), "-C", unpacked.string()}};
        }
        auto ran = run(runner, cmd);
        if (!ran) return err(failure(InstallError::Kind::Unpack, d->name, ran.error()));
        // The archive is deleted once it is unpacked, and a failed delete fails the install.
        if (::unlink(archive.c_str()) != 0) return err(io_error(IoError::last()));
        // Kept files are assembled in <temp>/<folder> so that place moves one finished directory
        // to <folder>/<folder name>. library_path finds the library there by its last path
        // component.
        fs::path placed = temp->path() / d->folder;
        fs::create_directory(placed, ec);
        if (ec) return err(io_error(IoError::from_errno(ec.value())));
        auto k = keep(d->name, unpacked, d->library, placed / last_component(d->library), 0755);
        if (!k) return err(std::move(k).error());
        if (d->licence) {
            auto l = keep(d->name, unpacked, *d->licence, placed / "LICENSE", 0644);
            if (!l) return err(std::move(l).error());
        }
        auto moved = emu_os::install::place(placed, folder / d->folder);
        if (!moved) return err(io_error(std::move(moved).error()));
    }
    // Paths are built from the pins rather than from what this call placed, so skipped and new
    // downloads are reported alike.
    Parts parts{pins.core.library_path(folder), std::nullopt};
    if (pins.moltenvk) parts.moltenvk = pins.moltenvk->library_path(folder);
    return parts;
}

// Rewrites the installed core only when it is exactly the pinned build. The word at the first
// offset must equal expected, the file's SHA-256 must equal before, and the result's SHA-256 must
// equal after. Any mismatch, or any offset out of range, returns ok and leaves the file untouched.
emu_core::Result<void, InstallError> apply_patch(const fs::path& library, const Patch& patch, const fs::path& folder) {
    if (patch.offsets.empty()) return emu_core::ok;
    {
        // This check runs without the lock: one 4-byte read at the first offset, decoded
        // little-endian, so a core that is already patched is recognised without reading the whole
        // file.
        auto f = emu_os::file::File::open_read(library);
        if (!f) return err(io_error(std::move(f).error()));
        uint8_t word[4];
        ssize_t n = ::pread(f->fd(), word, 4, static_cast<off_t>(patch.offsets[0]));
        if (n < 0) return err(io_error(IoError::last()));
        if (n < 4) return emu_core::ok;  // too short to need the patch
        if (bytes::le32(word, 0) != patch.expected) return emu_core::ok;  // patched already, or another build
    }
    // From here on the install lock is held, so no install replaces the library while it is read
    // and rewritten.
    auto held = emu_os::install::Install::begin(folder);
    if (!held) return err(io_error(std::move(held).error()));
    // The core's library is tens of MB; one far larger is not the pinned build.
    auto read = emu_os::file::read_regular(library, {256ull << 20, "the 3DS core"});
    if (!read) return err(io_error(std::move(read).error()));
    std::vector<uint8_t> bytes = std::move(read).value();
    if (sha256_hex(bytes) != patch.before) return emu_core::ok;
    // Each offset receives replacement in little-endian order, so 0x11223344 is stored as 44 33 22
    // 11. at > size is tested first so that size - at cannot wrap; an offset whose 4 bytes would
    // pass the end abandons the patch.
    for (uint64_t at : patch.offsets) {
        if (at > bytes.size() || bytes.size() - at < 4) return emu_core::ok;
        for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(patch.replacement >> (8 * i));
    }
    // Each patched 4096-byte page is then hashed into its 32-byte slot of the table at
    // patch.table. For example, offset 0x2010 lies in page 2, so bytes 8192..12287 are hashed into
    // table + 64. A page holding several offsets is hashed after all its writes are done.
    for (uint64_t at : patch.offsets) {
        uint64_t page = at / 4096;
        uint64_t start = page * 4096;
        uint64_t slot = patch.table + 32 * page;
        if (start + 4096 > bytes.size() || slot + 32 > bytes.size()) return emu_core::ok;
        auto d = sha256_raw(std::span<const uint8_t>(bytes.data() + start, 4096));
        std::copy(d.begin(), d.end(), bytes.begin() + static_cast<std::ptrdiff_t>(slot));
    }
    // The final digest check means only the exact expected bytes are written back, with mode 0755.
    if (sha256_hex(bytes) != patch.after) return emu_core::ok;
    auto w = emu_os::file::write_atomic_with(library, bytes, 0755);
    if (!w) return err(io_error(std::move(w).error()));
    return emu_core::ok;
}

// Installs only when a library is missing, but applies the core's patch on every call;
// apply_patch's own checks turn a repeat patch into a no-op.
emu_core::Result<Parts, InstallError> ensure(const fs::path& folder, const Pins& pins, const Programs& programs) {
    std::optional<Parts> parts = pins.installed(folder);
    if (!parts) {
        auto done = install(folder, pins, programs);
        if (!done) return err(std::move(done).error());
        parts = *done;
    }
    if (pins.core.patch) {
        auto patched = apply_patch(parts->core, *pins.core.patch, folder);
        if (!patched) return err(std::move(patched).error());
    }
    return *parts;
}

}  // namespace emu_3ds::install
