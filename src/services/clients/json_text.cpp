/*
 * Parses text as JSON, turning the library's thrown parse exception into an error result that
 * carries its message.
 */
#include "services/clients/json_text.hpp"

#include <nlohmann/json.hpp>

namespace services::json_text {

runtime::Result<nlohmann::json> parse(std::string_view text) {
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return runtime::err(e.what());
    }
}

}  // namespace services::json_text
