// The devices' published constants and the codes they decrypt, read from cheat-devices.toml in the
// shared test data: the key material must equal ours, and every encrypted code must decrypt as the
// devices decrypt it, re-seeding and CodeBreaker set-up codes included.

#include <gtest/gtest.h>

#include <toml++/toml.h>

#include <filesystem>
#include <string>
#include <vector>

#include "emu_cheats/codebreaker.hpp"
#include "helpers.hpp"

using namespace test;

namespace {

// KIVREL_SHARED_DIR is a compile-time define naming the folder that holds the shared test data.
const std::filesystem::path kFile = std::filesystem::path(KIVREL_SHARED_DIR) / "cheat-devices.toml";

// Skips the current test instead of failing it when the data file is absent.
#define NEEDS_DEVICE_FILE()                                                                                   \
    do {                                                                                                      \
        if (!std::filesystem::is_regular_file(kFile))                                                         \
            GTEST_SKIP() << "no " << kFile.string() << " (configure with -DKIVREL_SHARED_DIR=<shared folder>)"; \
    } while (0)

toml::table load() { return toml::parse_file(kFile.string()); }

// Reads an integer node and truncates it to 32 bits; a missing or non-integer node makes value()
// throw.
uint32_t u32(const toml::node_view<const toml::node>& n) { return uint32_t(n.value<int64_t>().value()); }

// Converts each element of a TOML array to T by truncation; n must name an array.
template <class T>
std::vector<T> numbers(const toml::node_view<const toml::node>& n) {
    std::vector<T> out;
    for (const auto& v : *n.as_array()) out.push_back(T(v.value<int64_t>().value()));
    return out;
}

// "B508A9F4 EA5B39FA" (16 digits) or "9123DA42 0001" (12 digits) as one code number.
uint64_t code(const std::string& text) {
    std::string digits;
    for (char c : text)
        if (c != ' ') digits.push_back(c);
    // Spaces are removed first, so the 12-digit form yields a 48-bit number and the 16-digit form
    // a full 64-bit one.
    return std::stoull(digits, nullptr, 16);
}

// Compares one device's starting key words and both seed tables with the file. It then decrypts
// the file's vectors in order as one cheat, numbering lines from 1, and checks each result and
// that only this device's key changed.
void check_tea_device(const toml::table& doc, const char* name, Device device, emu_cheats::TeaKey emu_cheats::Keys::*which) {
    SCOPED_TRACE(name);
    const auto dev = toml::node_view<const toml::node>(doc)[name];
    emu_cheats::Keys keys = emu_cheats::Keys::fresh();
    const emu_cheats::TeaKey& ours = keys.*which;
    EXPECT_EQ(numbers<uint32_t>(dev["key"]), std::vector<uint32_t>(ours.k.begin(), ours.k.end()));
    EXPECT_EQ(numbers<uint8_t>(dev["table_a"]), std::vector<uint8_t>(ours.seed_a.begin(), ours.seed_a.end()));
    EXPECT_EQ(numbers<uint8_t>(dev["table_b"]), std::vector<uint8_t>(ours.seed_b.begin(), ours.seed_b.end()));

    // The vectors in order as the codes of one cheat: each DEADFACE code re-seeds the key for those after it.
    std::vector<emu_cheats::Item> items;
    std::vector<uint64_t> want;
    uint32_t line = 1;
    for (const auto& pair : *dev["vectors"].as_array()) {
        const auto& p = *pair.as_array();
        items.push_back({line++, code(p[0].value<std::string>().value())});
        want.push_back(code(p[1].value<std::string>().value()));
    }
    ASSERT_GE(items.size(), 3u);
    // keys is updated as codes decrypt, which lets the checks after the loop see the key the chain
    // ended with.
    auto plain = emu_cheats::decrypted(device, items, keys);
    ASSERT_EQ(plain.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(plain[i].number(), want[i]) << "vector " << i + 1 << std::hex << ": got " << plain[i].number();
    // The key the chain ends with carries into the next cheats of the text; the other device's key stays.
    EXPECT_NE(keys.*which, emu_cheats::Keys::fresh().*which);
    // Picks the member pointer of the device not under test.
    const auto other = which == &emu_cheats::Keys::gsa ? &emu_cheats::Keys::par3 : &emu_cheats::Keys::gsa;
    EXPECT_EQ(keys.*other, emu_cheats::Keys::fresh().*other);
}

}  // namespace

TEST(DeviceConstants, TeaDevicesDecryptTheirCodesThroughReseeding) {
    NEEDS_DEVICE_FILE();
    const toml::table doc = load();
    check_tea_device(doc, "gsa", Device::Gsa, &emu_cheats::Keys::gsa);
    check_tea_device(doc, "par3", Device::Par3, &emu_cheats::Keys::par3);
}

TEST(DeviceConstants, CodeBreakerSetUpGivesTheDeviceMasksAndDecrypts) {
    NEEDS_DEVICE_FILE();
    const toml::table doc = load();
    const auto vectors = toml::node_view<const toml::node>(doc)["codebreaker"]["vectors"].as_array();
    ASSERT_TRUE(vectors);
    ASSERT_GE(vectors->size(), 1u);
    for (const auto& node : *vectors) {
        const auto v = toml::node_view<const toml::node>(node);
        const std::string setup = v["setup"].value<std::string>().value();
        SCOPED_TRACE(setup);
        const uint64_t s = code(setup);
        emu_cheats::CodeBreakerKey key;
        // The top 32 bits of the 48-bit set-up number are the first word and the low 16 bits the
        // value: 9123DA42 0001 gives 0x9123DA42 and 0x0001.
        emu_cheats::codebreaker::set_up(key, uint32_t(s >> 16), uint16_t(s));
        EXPECT_EQ(key.mask_a, u32(v["mask_a"]));
        EXPECT_EQ(key.mask_a16, u32(v["mask_a16"]));
        EXPECT_EQ(key.mask_b, u32(v["mask_b"]));
        EXPECT_EQ(key.mask_b16, u32(v["mask_b16"]));
        EXPECT_EQ(numbers<uint8_t>(v["permutation"]), std::vector<uint8_t>(key.permutation.begin(), key.permutation.end()));
        for (const auto& pair : *v["codes"].as_array()) {
            const auto& p = *pair.as_array();
            const uint64_t in = code(p[0].value<std::string>().value()), want = code(p[1].value<std::string>().value());
            // Each code is split the same way, decrypted in place, then joined back into 48 bits
            // for the comparison.
            uint32_t w1 = uint32_t(in >> 16);
            uint16_t value = uint16_t(in);
            emu_cheats::codebreaker::decrypt(key, w1, value);
            EXPECT_EQ((uint64_t(w1) << 16) | value, want) << std::hex << in;
        }
    }
}
