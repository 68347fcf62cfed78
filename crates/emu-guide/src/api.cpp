/*
 * Talks to OpenRouter through a curl program: reads a key's usage, builds the browser sign-in
 * address, and trades a sign-in code plus its PKCE verifier for a key. Each request goes through
 * curl::request with a time limit in seconds and a one-MiB cap on the reply. Every reply then
 * passes through `answer`, which turns a 2xx body into JSON and any other status into an ApiError.
 * The key is sent as a config header on standard input ("--config -"), not as a command-line
 * argument.
 */
#include "emu_guide/api.hpp"

#include <fmt/format.h>

#include "emu_guide/url.hpp"

namespace emu_guide::api {

namespace {
constexpr uint64_t kMiB = 1048576;

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A missing field or a non-number gives none, so KeyInfo's usage and limit stay empty rather than
// zero.
std::optional<double> number(const Json& data, const char* name) {
    auto it = data.find(name);
    if (it == data.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}
}  // namespace

std::string ApiError::message() const {
    switch (kind_) {
        case Kind::Unreachable: return fmt::format("couldn't reach OpenRouter ({})", text_);
        case Kind::Http: return text_;
        case Kind::Unreadable: return "OpenRouter's reply couldn't be read";
    }
    return text_;
}

// The body is parsed before the status is looked at so that a failed reply can still give the
// server's own message. Example: a 401 with {"error":{"message":"No auth"}} gives http("No auth",
// 401), while a 500 with an HTML body gives "HTTP 500". A 2xx body that isn't strict JSON is
// Unreadable.
emu_core::Result<Json, ApiError> answer(const curl::Response& response) {
    auto parsed = parse_strict({reinterpret_cast<const char*>(response.body.data()), response.body.size()});
    if (response.status >= 200 && response.status <= 299) {
        if (!parsed) return emu_core::err(ApiError::unreadable());
        return std::move(*parsed);
    }
    if (parsed && parsed->is_object()) {
        auto error = parsed->find("error");
        if (error != parsed->end() && error->is_object()) {
            auto message = error->find("message");
            if (message != error->end() && message->is_string())
                return emu_core::err(ApiError::http(message->get<std::string>(), response.status));
        }
    }
    return emu_core::err(ApiError::http(fmt::format("HTTP {}", response.status), response.status));
}

// Free tier wins over any figures. With usage 1.5 and limit 10 this gives "$1.50 of $10.00 used";
// a limit that is missing or 0 gives "$1.50 used"; no usage gives none.
std::optional<std::string> KeyInfo::summary() const {
    if (is_free_tier) return std::string("Free tier");
    if (!usage) return std::nullopt;
    if (limit && *limit > 0) return fmt::format("${:.2f} of ${:.2f} used", *usage, *limit);
    return fmt::format("${:.2f} used", *usage);
}

emu_core::Result<KeyInfo, ApiError> Endpoints::key_info(std::string_view key) const {
    auto line = curl::config_header(fmt::format("Authorization: Bearer {}", key));
    // When config_header will not take the line, no request is made and the failure reads as
    // Unreadable.
    if (!line) return emu_core::err(ApiError::unreadable());
    auto response = curl::request(base + "/api/v1/key", {"--config", "-"}, bytes_of(*line), 15, kMiB, curl_program);
    if (!response) return emu_core::err(ApiError::unreachable(std::move(response).error()));
    auto value = answer(*response);
    if (!value) return emu_core::err(std::move(value).error());
    if (!value->is_object()) return emu_core::err(ApiError::unreadable());
    auto data = value->find("data");
    if (data == value->end() || !data->is_object()) return emu_core::err(ApiError::unreadable());
    KeyInfo info;
    info.usage = number(*data, "usage");
    info.limit = number(*data, "limit");
    auto free = data->find("is_free_tier");
    // Only a JSON boolean true counts; a missing or non-boolean field means not free tier.
    info.is_free_tier = free != data->end() && free->is_boolean() && free->get<bool>();
    return info;
}

// Each query value is percent-encoded. For port 51234 the callback becomes
// callback_url=http%3A%2F%2Flocalhost%3A51234%2Fcallback.
std::string Endpoints::authorize_url(uint16_t port, std::string_view challenge, std::string_view label) const {
    return fmt::format("{}/auth?callback_url={}&code_challenge={}&code_challenge_method=S256&key_label={}", base,
                       url::encode(fmt::format("http://localhost:{}/callback", port)), url::encode(challenge),
                       url::encode(label));
}

// The JSON body goes to curl on standard input ("--data-binary @-") with a 30-second limit.
// Success needs a non-empty string "key" in an object reply; anything else is Unreadable.
emu_core::Result<std::string, ApiError> Endpoints::exchange(std::string_view code, std::string_view verifier) const {
    Json request = Json::object();
    request["code"] = std::string(code);
    request["code_verifier"] = std::string(verifier);
    request["code_challenge_method"] = "S256";
    std::string body = compact(request);
    auto response = curl::request(base + "/api/v1/auth/keys",
                                  {"--header", "Content-Type: application/json", "--data-binary", "@-"},
                                  bytes_of(body), 30, kMiB, curl_program);
    if (!response) return emu_core::err(ApiError::unreachable(std::move(response).error()));
    auto value = answer(*response);
    if (!value) return emu_core::err(std::move(value).error());
    if (value->is_object()) {
        auto key = value->find("key");
        if (key != value->end() && key->is_string() && !key->get<std::string>().empty()) return key->get<std::string>();
    }
    return emu_core::err(ApiError::unreadable());
}

}  // namespace emu_guide::api
