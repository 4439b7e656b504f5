#pragma once
// The language-model client: one JSON chat completion and a reachability
// probe, against the local model server or the remote chat-completions
// service. The only module that talks HTTP; every call builds its own client.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"
#include "runtime/task.hpp"
#include "services/model/store.hpp"

namespace services::llm {

using runtime::Result;
using runtime::Task;
using store::LlmConfig;

// The environment variable that holds the remote service's API key.
inline constexpr const char* kApiKeyVar = "DEEPSEEK_API_KEY";

// Total time allowed for one request, from connecting to the last body byte.
inline constexpr std::chrono::milliseconds kRequestTimeout{300'000};

// The time-out that clients built from now on get (tests shorten it).
void set_request_timeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds request_timeout();

// One request. `headers` are complete header lines ("Name: value").
struct HttpRequest {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    std::vector<std::string> headers;
    std::string body;  // sent for POST
};

// A reply whose status line and headers arrived. When the body could not be
// read to its end (connection cut, time-out while reading), `body` is empty
// and `body_complete` false.
struct HttpReply {
    long status = 0;
    std::string body;  // decoded as UTF-8, invalid sequences replaced
    bool body_complete = true;
};

// An HTTP client (libcurl, TLS verification on) with a total time-out per
// request. Blocking: use it from the blocking pool (see `send`).
class HttpClient {
public:
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    std::chrono::milliseconds timeout() const { return timeout_; }
    // Performs the request; an error text when it could not be sent or no
    // status and headers came back.
    Result<HttpReply> perform(const HttpRequest& request);

private:
    friend Result<HttpClient> client();
    struct Impl;
    explicit HttpClient(std::unique_ptr<Impl> impl, std::chrono::milliseconds timeout);
    std::unique_ptr<Impl> impl_;
    std::chrono::milliseconds timeout_;
};

// A new client with the request time-out (300 s unless a test changed it);
// "http client: {}" when it cannot be built.
Result<HttpClient> client();

// Runs the request on the blocking pool.
Task<Result<HttpReply>> send(HttpClient client, HttpRequest request);

// "404 Not Found": the status with its standard reason phrase (the bare
// number for a status without one).
std::string status_text(long status);

// The address with every trailing "/" removed.
std::string base_address(std::string_view url);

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
