#pragma once
// The language-model client: one JSON chat completion and a reachability
// probe, against the local model server or the remote chat-completions
// service. With llm_http, the only module that talks HTTP; every call builds
// its own client.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"
#include "runtime/task.hpp"
#include "services/clients/llm_http.hpp"
#include "services/model/store.hpp"

namespace services::llm {

using runtime::Result;
using runtime::Task;
using store::LlmConfig;

// The environment variable that holds the remote service's API key.
inline constexpr const char* kApiKeyVar = "DEEPSEEK_API_KEY";

// Why the API key must not go to this address: plain http:// to a host
// other than a loopback address (127.0.0.0/8, ::1, localhost). None when
// the key may be sent.
std::optional<std::string> key_transport_error(const std::string& url);

// The JSON object in a model's answer (a ```json fence around it allowed).
Result<nlohmann::json> parse_object(const std::string& raw);

// The answer's content string of one local / remote chat request; `system`
// is the finished system text. The local server also gets the schema as its
// answer format.
Task<Result<std::string>> call_ollama(LlmConfig config, std::string system, std::string user, nlohmann::json schema);
Task<Result<std::string>> call_deepseek(LlmConfig config, std::string system, std::string user);

// One chat completion whose answer must be a JSON object matching `schema`.
Task<Result<nlohmann::json>> complete_json(LlmConfig config, std::string system, std::string user,
                                           nlohmann::json schema);

// Why a probe failed. The text is shown to the user as it is; the kind is
// what a caller offers a fix by.
struct ProbeError {
    enum class Kind : std::uint8_t { Other, ModelNotPulled };
    Kind kind = Kind::Other;
    std::string text;

    bool operator==(const ProbeError&) const = default;
};

// Whether the configured provider answers: the value is the success text,
// shown to the user as it is.
Task<Result<std::string, ProbeError>> probe(LlmConfig config);

}  // namespace services::llm
