/*
 * Prepares an install folder under an exclusive lock file, hands out a per-process scratch
 * directory inside it, checks downloaded files against a pinned size and SHA-256, and moves
 * finished results into place. Install::begin creates the folder and then takes the lock on
 * install.lock, blocking until it is free. temp() first removes leftover .install- entries and
 * then makes a fresh directory named after the current pid, which Temp deletes recursively when
 * destroyed. Pinned::verify unlinks a file that fails either check, and place clears the
 * destination before renaming onto it.
 */
#include "emu_os/install.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "emu_os/lock.hpp"

namespace emu_os::install {

namespace fs = std::filesystem;

namespace {
// The error code's raw value is taken as an errno number.
IoError from(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

std::string lossy_name(const std::string& s) {
    // Names are compared by their characters; invalid bytes count as one replacement character each.
    std::string out;
    for (size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        // Gets the sequence length from the lead byte: 0xxxxxxx gives 1, 110xxxxx gives 2,
        // 1110xxxx gives 3 and 11110xxx gives 4. Anything else (a continuation byte, or 0xF8 and
        // above) gives 0. For example, 0xC3 has top bits 110, so 0xC3 0xA9 is copied as one
        // two-byte character.
        size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        // A sequence is kept only if it fits before the end and each later byte has the form
        // 10xxxxxx, so a lone 0xE2 at the very end becomes a replacement.
        bool valid = len != 0 && i + len <= s.size();
        for (size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (valid) {
            out.append(s, i, len);
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            // Only the lead byte is skipped, so each following byte of a broken sequence is looked
            // at again and, being a continuation byte, yields a replacement of its own.
            i += 1;
        }
    }
    return out;
}

// Counts characters in well-formed UTF-8 by counting each byte that is not a continuation byte
// (10xxxxxx); ".install-12" gives 11.
size_t char_count(const std::string& utf8) {
    size_t n = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}
}  // namespace

// A Temp with an empty path owns nothing; otherwise the whole tree is removed, and errors go into
// ec so the destructor never throws.
Temp::~Temp() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// The folder must exist before the lock file can be opened inside it; the held lock file is moved
// into the returned Install.
emu_core::Result<Install, IoError> Install::begin(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return emu_core::err(from(ec));
    auto held = lock::lock(folder / "install.lock");
    if (!held) return emu_core::err(std::move(held).error());
    return Install(folder, std::move(held).value());
}

emu_core::Result<Temp, IoError> Install::temp() const {
    std::error_code ec;
    // If the folder cannot be listed, the cleanup is skipped but a fresh directory is still
    // attempted.
    fs::directory_iterator it(folder_, ec);
    if (!ec) {
        // The error-code form of increment ends the loop on a listing error instead of throwing.
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::string name = lossy_name(it->path().filename().string());
            // An entry is removed when its name, counted in characters after lossy conversion,
            // exceeds 8 and begins with ".install-" (for example ".install-4711"); removal
            // failures are ignored.
            if (char_count(name) > 8 && name.rfind(".install-", 0) == 0) {
                std::error_code ignored;
                fs::remove_all(it->path(), ignored);
            }
        }
    }
    // Unlike create_directories, mkdir fails with EEXIST on an existing directory; the cleanup
    // above normally clears one left under the same pid.
    fs::path path = folder_ / fmt::format(".install-{}", ::getpid());
    if (::mkdir(path.c_str(), 0777) != 0) return emu_core::err(IoError::last());
    return Temp(path);
}

// Worded to follow a subject. A size mismatch of 10 against 12 reads "it is 10 bytes, not 12",
// while a digest mismatch shows only the digest found.
std::string Mismatch::message() const {
    if (kind == Kind::Size) return fmt::format("it is {} bytes, not {}", found_size, expected_size);
    return fmt::format("its SHA-256 is {}", found_digest);
}

// When a size is pinned, it is checked with stat before hashing, so a wrong-sized file is rejected
// without being read. On either mismatch the file is unlinked; an I/O failure leaves the file in
// place and carries no Mismatch.
emu_core::Result<void, VerifyError> Pinned::verify(const fs::path& path) const {
    if (size) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return emu_core::err(VerifyError{std::nullopt, IoError::last()});
        auto found = static_cast<uint64_t>(st.st_size);
        if (found != *size) {
            ::unlink(path.c_str());
            return emu_core::err(VerifyError{Mismatch{Mismatch::Kind::Size, found, *size, {}}, {}});
        }
    }
    auto digest = install::sha256(path);
    if (!digest) return emu_core::err(VerifyError{std::nullopt, std::move(digest).error()});
    // The check is a plain string comparison, so the pinned sha256 must be lowercase hex exactly
    // as sha256() writes it.
    if (*digest != sha256) {
        ::unlink(path.c_str());
        return emu_core::err(VerifyError{Mismatch{Mismatch::Kind::Digest, 0, 0, *digest}, {}});
    }
    return emu_core::ok;
}

// Reads in 8 KiB blocks, retrying reads interrupted by a signal. Returns the digest as lowercase
// hex with two digits per byte, which is 64 characters for SHA-256.
emu_core::Result<std::string, IoError> sha256(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return emu_core::err(IoError::last());
    file::File f(fd);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    uint8_t buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved before EVP_MD_CTX_free, which could change it.
            int e = errno;
            EVP_MD_CTX_free(ctx);
            return emu_core::err(IoError::from_errno(e));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
}

// The destination is removed first, whether a file or a whole tree, because rename cannot replace
// a non-empty directory; a missing destination is not an error. rename fails with EXDEV across
// filesystems, so from and to must be on the same one.
emu_core::Result<void, IoError> place(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::remove_all(to, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return emu_core::err(install::from(ec));
    if (::rename(from.c_str(), to.c_str()) != 0) return emu_core::err(IoError::last());
    return emu_core::ok;
}

}  // namespace emu_os::install
