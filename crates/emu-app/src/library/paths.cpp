#include "library/paths.hpp"

namespace fs = std::filesystem;

namespace kivrel::library {

namespace {

// The same components one at a time. Each is copied out of the path's iterator before it moves on:
// an iterator may keep its element inside itself, and the next step then overwrites it.
class Components {
public:
    explicit Components(const fs::path& p) : it_(p.begin()), end_(p.end()) {}
    // The next component that counts; none at the end.
    const std::string* next() {
        while (it_ != end_) {
            current_ = it_->native();
            ++it_;
            if (!first_ && (current_.empty() || current_ == ".")) continue;
            first_ = false;
            return &current_;
        }
        return nullptr;
    }

private:
    fs::path::iterator it_, end_;
    std::string current_;
    bool first_ = true;
};

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
    Components x(a), y(b);
    for (;;) {
        const std::string* s = x.next();
        const std::string* t = y.next();
        if (!s || !t) return !s && !t;
        if (*s != *t) return false;
    }
}

std::string path_key(const fs::path& p) {
    std::string key;
    key.reserve(p.native().size() + 8);
    Components parts(p);
    while (const std::string* c = parts.next()) {
        key += *c;
        key += '\0';
    }
    return key;
}

}  // namespace kivrel::library
