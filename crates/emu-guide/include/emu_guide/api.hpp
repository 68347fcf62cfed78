#pragma once
// OpenRouter's addresses, replies and key information.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "emu_core/result.hpp"
#include "emu_guide/curl.hpp"
#include "emu_guide/json.hpp"

namespace emu_guide::api {

// The OpenRouter base address: scheme and host, no trailing slash.
inline constexpr const char* OPENROUTER = "https://openrouter.ai";

class ApiError {
public:
    enum class Kind : uint8_t { Unreachable = 0, Http = 1, Unreadable = 2 };

    static ApiError unreachable(std::string text) { return {Kind::Unreachable, std::move(text), 0}; }
    static ApiError http(std::string message, uint16_t status) { return {Kind::Http, std::move(message), status}; }
    static ApiError unreadable() { return {Kind::Unreadable, {}, 0}; }

    Kind kind() const { return kind_; }
    uint16_t status() const { return status_; }
    // The request's error text (Unreachable) or the message (Http).
    const std::string& text() const { return text_; }
    // "couldn't reach OpenRouter ({})", the message, or "OpenRouter's reply couldn't be read".
    std::string message() const;
    bool operator==(const ApiError&) const = default;

private:
    ApiError(Kind k, std::string t, uint16_t s) : kind_(k), text_(std::move(t)), status_(s) {}
    Kind kind_;
    std::string text_;
    uint16_t status_;
};

// A finished exchange as JSON: the value for 2xx, else the service's error message.
emu_core::Result<Json, ApiError> answer(const curl::Response& response);

struct KeyInfo {
    std::optional<double> usage;
    std::optional<double> limit;
    bool is_free_tier = false;

    // "Free tier", "$1.50 of $10.00 used", "$0.00 used", or none without usage.
    std::optional<std::string> summary() const;
};

struct Endpoints {
    std::string base = OPENROUTER;
    std::string curl_program = emu_os::fetch::CURL;

    emu_core::Result<KeyInfo, ApiError> key_info(std::string_view key) const;
    // The browser sign-in address.
    std::string authorize_url(uint16_t port, std::string_view challenge, std::string_view label) const;
    // The issued key for a sign-in code and its verifier.
    emu_core::Result<std::string, ApiError> exchange(std::string_view code, std::string_view verifier) const;
    // The key page of the account.
    std::string keys_page() const { return base + "/settings/keys"; }
};

}  // namespace emu_guide::api
