#pragma once
// Reading a text as JSON, with the reader's message as the error.
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "runtime/result.hpp"

namespace services::json_text {

// The text as JSON, or the reader's message.
runtime::Result<nlohmann::json> parse(std::string_view text);

}  // namespace services::json_text
