#pragma once
// JSON reading shared by the review steps (internal to services::review).
#include <nlohmann/json.hpp>
#include <string>

namespace services::review::json_fields {

// A string member, or the fallback when it is missing or not a string.
inline std::string text_of(const nlohmann::json& obj, const char* key, std::string fallback) {
    if (obj.is_object()) {
        auto it = obj.find(key);
        if (it != obj.end() && it->is_string()) return it->get<std::string>();
    }
    return fallback;
}

}  // namespace services::review::json_fields
