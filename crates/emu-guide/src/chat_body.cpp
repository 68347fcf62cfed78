/*
 * Builds the streaming JSON request body for a chat completion from a Request: the model, fixed
 * token and verbosity settings, the reasoning effort, the system prompt and then each message in
 * order. Assistant messages carry their reasoning details back, and user messages with screenshots
 * become a text part followed by one PNG data URL per shot, base64-encoded with OpenSSL.
 * GUIDE_MODEL also gets a fallback model list and a provider order, and when allowed domains are
 * set a search tool and a fetch tool limited to those domains are attached.
 */
#include <openssl/evp.h>

#include <fmt/format.h>

#include "emu_guide/chat.hpp"

namespace emu_guide::chat {

namespace {

std::string base64(const std::vector<uint8_t>& bytes) {
    // Four output characters per started 3-byte group, e.g. 5 bytes make 2 groups and 8
    // characters; the resize then trims to the length EVP_EncodeBlock reports.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// The search variant asks for up to 5 results and 2 uses, the fetch variant allows 3 uses and caps
// fetched content at 6000 tokens; both share the same domain list.
Json tool(const char* type, const std::vector<std::string>& domains, bool search) {
    Json parameters = Json::object();
    parameters["engine"] = "exa";
    if (search) {
        parameters["max_results"] = 5;
        parameters["max_uses"] = 2;
    } else {
        parameters["max_uses"] = 3;
        parameters["max_content_tokens"] = 6000;
    }
    parameters["allowed_domains"] = domains;
    Json t = Json::object();
    t["type"] = type;
    t["parameters"] = std::move(parameters);
    return t;
}

}  // namespace

std::string_view setting_word(Effort effort) {
    switch (effort) {
        case Effort::Off: return "off";
        case Effort::Low: return "low";
        case Effort::Medium: return "medium";
        case Effort::High: return "high";
    }
    // Only a value outside the four enumerators reaches this line, and it maps to "off".
    return "off";
}

// Inverse of setting_word: only an exact, case-sensitive match of one of the four words gives an
// effort, anything else gives nullopt.
std::optional<Effort> effort_from_setting(std::string_view word) {
    for (Effort e : {Effort::Off, Effort::Low, Effort::Medium, Effort::High})
        if (setting_word(e) == word) return e;
    return std::nullopt;
}

// The request spells Off as "none", while every other level reuses its setting word.
std::string_view body_word(Effort effort) { return effort == Effort::Off ? "none" : setting_word(effort); }

Json Request::body() const {
    Json body = Json::object();
    body["model"] = model;
    body["stream"] = true;
    body["max_tokens"] = 4000;
    body["session_id"] = session_id;
    body["reasoning"] = Json::object({{"effort", std::string(body_word(effort))}});
    body["verbosity"] = "low";
    body["usage"] = Json::object({{"include", true}});

    Json list = Json::array();
    Json system_message = Json::object();
    system_message["role"] = "system";
    system_message["content"] = system;
    list.push_back(std::move(system_message));
    for (const auto& m : messages) {
        Json message = Json::object();
        if (m.role == Role::Assistant) {
            message["role"] = "assistant";
            message["content"] = m.text;
            if (!m.reasoning_details.empty()) message["reasoning_details"] = m.reasoning_details;
        } else if (!m.shots.empty()) {
            message["role"] = "user";
            Json parts = Json::array();
            Json text = Json::object();
            text["type"] = "text";
            text["text"] = m.text;
            parts.push_back(std::move(text));
            for (const auto& shot : m.shots) {
                Json image = Json::object();
                image["type"] = "image_url";
                image["image_url"] = Json::object(
                    {{"url", fmt::format("data:image/png;base64,{}", shot ? base64(*shot) : std::string())}});
                parts.push_back(std::move(image));
            }
            message["content"] = std::move(parts);
        } else {
            message["role"] = "user";
            message["content"] = m.text;
        }
        list.push_back(std::move(message));
    }
    body["messages"] = std::move(list);

    // Only GUIDE_MODEL gets the second model and the provider order; any other model is sent
    // alone.
    if (model == GUIDE_MODEL) {
        body["models"] = Json::array({GUIDE_MODEL, "openai/gpt-5.6-luna"});
        body["provider"] = Json::object({{"order", Json::array({"openai", "azure"})}});
    }
    if (allowed_domains)
        body["tools"] = Json::array(
            {tool("openrouter:web_search", *allowed_domains, true), tool("openrouter:web_fetch", *allowed_domains, false)});
    return body;
}

}  // namespace emu_guide::chat
