#include "emu_guide/json.hpp"

#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace emu_guide {

namespace {

// Builds the value from the reader's events: members are appended to their object's list, with a
// hash of the keys seen so far, where the ordered object's own insertion would search the list.
class Builder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit Builder(Repeated repeated) : repeated_(repeated) {}

    bool null() { return put(Json(nullptr)) != nullptr; }
    bool boolean(bool v) { return put(Json(v)) != nullptr; }
    bool number_integer(number_integer_t v) { return put(Json(v)) != nullptr; }
    bool number_unsigned(number_unsigned_t v) { return put(Json(v)) != nullptr; }
    bool number_float(number_float_t v, const string_t&) { return put(Json(v)) != nullptr; }
    bool string(string_t& v) { return put(Json(std::move(v))) != nullptr; }
    bool binary(binary_t& v) { return put(Json::binary(std::move(v))) != nullptr; }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(string_t& k) {
        Level& l = levels_.back();
        auto [it, fresh] = l.keys.try_emplace(k, l.value->size());
        if (!fresh && repeated_ == Repeated::Refuse) {
            error_ = "an object holds the key \"" + k + "\" twice";
            return false;
        }
        l.at = fresh ? NEW : it->second;
        l.key = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error_ = e.what();
        return false;
    }

    Json take() { return std::move(root_); }
    const std::string& error() const { return error_; }

private:
    static constexpr size_t NEW = std::numeric_limits<size_t>::max();
    struct Level {
        Json* value;
        std::unordered_map<std::string, size_t> keys;  // objects: each key's place
        std::string key;
        size_t at = NEW;
    };

    // Stores a value where the reader is; its address stays valid while it is open, since its
    // container grows only after it closes.
    Json* put(Json&& v) {
        if (levels_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Level& l = levels_.back();
        if (l.value->is_array()) {
            auto& array = l.value->get_ref<Json::array_t&>();
            array.push_back(std::move(v));
            return &array.back();
        }
        auto& object = l.value->get_ref<Json::object_t&>();
        if (l.at != NEW) {
            Json& slot = (object.begin() + static_cast<std::ptrdiff_t>(l.at))->second;
            slot = std::move(v);
            return &slot;
        }
        object.emplace_back(std::move(l.key), std::move(v));  // the list's own append: no search
        return &object.back().second;
    }
    bool open(Json&& container) {
        Json* at = put(std::move(container));
        levels_.push_back(Level{at, {}, {}, NEW});
        return true;
    }
    bool close() {
        levels_.pop_back();
        return true;
    }

    Repeated repeated_;
    Json root_;
    std::vector<Level> levels_;
    std::string error_;
};

}  // namespace

std::optional<Json> parse_ordered(std::string_view text, Repeated repeated, std::string* error) {
    // The parser stacks every level it enters, even of values it is told to discard.
    if (emu_core::json_depth::exceeds(text, MAX_DEPTH)) {
        if (error) *error = emu_core::json_depth::TOO_DEEP;
        return std::nullopt;
    }
    // The parser would end the text at a NUL byte, which JSON has nowhere.
    if (text.find('\0') != std::string_view::npos) {
        if (error) *error = "it holds a NUL byte";
        return std::nullopt;
    }
    Builder b(repeated);
    bool ok = Json::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json, true, false);
    if (!ok) {
        if (error) *error = b.error();
        return std::nullopt;
    }
    return b.take();
}

std::optional<Json> parse_strict(std::string_view text) { return parse_ordered(text, Repeated::Refuse); }

std::string compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace emu_guide
