/*
 * Builds chat requests for either the local model server or the remote chat-completions service,
 * sends them through the HTTP client, and pulls the answer text out of the reply JSON.
 * complete_json adds the schema to the system text, picks the call by provider kind, then reads
 * the answer as a JSON object through parse_object. For the remote service, the API key is read
 * from the environment only after runtime::environment_settled completes. It is refused over plain
 * http to a non-loopback host, sent as a bearer header, and scrubbed from error texts, reply
 * bodies and parsed answers. probe checks reachability through the local server's model list or
 * the remote service's model endpoint.
 */
#include "services/clients/llm.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <cstdlib>

#include "base/text.hpp"
#include "runtime/async.hpp"
#include "services/clients/json_text.hpp"

namespace services::llm {

namespace {

using nlohmann::json;

// Two fmt placeholders, filled at runtime by complete_json: the caller's system text first, then
// the pretty-printed schema.
const char* const kSchemaInstruction =
    "{}\n\nReply with a single JSON object matching this schema, and nothing else — no prose, no markdown fence:\n{}";

// Compact JSON as sent on the wire; invalid UTF-8 in a prompt is replaced
// rather than thrown on.
std::string wire(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Indented by two spaces so the schema reads as a block inside the system text; it uses the same
// replace handler as wire().
std::string pretty(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

// nlohmann's messages start with "[json.exception.parse_error.101] "; the
// bracketed id means nothing to the user.
std::string reader_error(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
        auto close = what.find("] ");
        if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return std::string(what);
}

// Fills `error` only on failure; the value is moved out of the result so the parsed tree is not
// copied.
std::optional<json> parse_json(std::string_view text, std::string& error) {
    auto r = json_text::parse(text);
    if (r) return std::move(r).value();
    error = reader_error(r.error());
    return std::nullopt;
}

// The key from the environment when it is set, valid UTF-8 and not empty.
std::optional<std::string> api_key() {
    // getenv gives null when the variable is unset; `!*v` rejects an empty value, and
    // g_utf8_validate with -1 reads up to the terminating NUL.
    const char* v = std::getenv(kApiKeyVar);
    if (!v || !*v || !g_utf8_validate(v, -1, nullptr)) return std::nullopt;
    return std::string(v);
}

// An answer text must not show the key, whatever the server echoed back.
std::string redact(std::string text, const std::string& key) {
    // An empty key would match at every position, so the text is returned untouched.
    if (key.empty()) return text;
    std::size_t pos = 0;
    while ((pos = text.find(key, pos)) != std::string::npos) {
        text.replace(pos, key.size(), "[redacted]");
        // Resumes the search just past the 10-character "[redacted]" marker, so the replacement
        // itself is never rescanned; a key that occurs inside the marker cannot loop forever.
        pos += 10;
    }
    return text;
}

// Every string of a JSON value, keys included, with the key replaced.
json redact_strings(json value, const std::string& key) {
    // A string value comes back as a new JSON string built from the redacted text.
    if (value.is_string()) return redact(value.get<std::string>(), key);
    if (value.is_array()) {
        // Array elements are replaced in place, recursing into nested arrays and objects.
        for (auto& v : value) v = redact_strings(std::move(v), key);
        return value;
    }
    // Numbers, booleans and null hold no text and pass through unchanged.
    if (!value.is_object()) return value;
    // Objects are rebuilt instead of edited because a key can change under redaction; if two keys
    // redact to the same text, one entry overwrites the other in `out`.
    json out = json::object();
    for (auto& [k, v] : value.items()) out[redact(k, key)] = redact_strings(v, key);
    return out;
}

// Rejects any byte below 0x20 or equal to 0x7F, because a CR or LF in the key would split the
// header line; bytes from 0x80 up pass.
std::optional<std::string> bearer_header(const std::string& key, std::string& error) {
    for (unsigned char c : key) {
        if (c < 0x20 || c == 0x7F) {
            error = fmt::format("{} holds a control character, which cannot go into an HTTP header", kApiKeyVar);
            return std::nullopt;
        }
    }
    return "Authorization: Bearer " + key;
}

}  // namespace

std::optional<std::string> key_transport_error(const std::string& url) {
    // An address that does not parse is refused by the request itself.
    auto host = plain_http_host(url);
    if (!host) return std::nullopt;
    return fmt::format(
        "refusing to send {} over plain http:// to {} — set the DeepSeek address (deepseek_url) in the model "
        "settings to an https:// address",
        kApiKeyVar, *host);
}

// Fails for text that is not JSON, and for JSON that is not an object, such as an array or a
// number.
Result<json> parse_object(const std::string& raw) {
    static constexpr std::string_view kFence = "```";
    std::string_view t = base::text::trim_view(raw);
    // Example: "```json\n{...}\n```" loses the seven-character "```json" (three for a bare fence)
    // and the leading blanks, then every trailing "```" run, leaving "{...}" to parse.
    if (t.starts_with(kFence)) {
        t.remove_prefix(t.starts_with("```json") ? 7 : 3);
        t = base::text::trim_start(t);
        while (t.ends_with(kFence)) t.remove_suffix(kFence.size());
        t = base::text::trim_view(t);
    }
    std::string error;
    auto value = parse_json(t, error);
    // Both error texts quote the untrimmed raw reply, so the caller sees exactly what the model
    // sent.
    if (!value) return runtime::err(fmt::format("model did not return JSON ({}). Raw reply:\n{}", error, raw));
    if (!value->is_object()) return runtime::err(fmt::format("expected a JSON object, got: {}", raw));
    return std::move(*value);
}

namespace {

// Exactly two messages, the system text first and then the user text.
json chat_messages(const std::string& system, const std::string& user) {
    json messages = json::array();
    messages.push_back(json{{"content", system}, {"role", "system"}});
    messages.push_back(json{{"content", user}, {"role", "user"}});
    return messages;
}

// Sets only the content type header; call_deepseek appends its authorization header to the
// returned request.
HttpRequest post_json(std::string url, const json& body) {
    HttpRequest r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers.push_back("Content-Type: application/json");
    r.body = wire(body);
    return r;
}

}  // namespace

// Posts to <base>/api/chat with the schema as `format` and streaming off, then returns
// message.content from the reply object.
Task<Result<std::string>> call_ollama(LlmConfig config, std::string system, std::string user, json schema) {
    const std::string url = base_address(config.ollama_url) + "/api/chat";
    // Members are kept sorted by key: format, messages, model, options, stream.
    json options = json::object();
    // The context size comes from the settings; a fixed seed and temperature 0 ask the server for
    // repeatable sampling.
    options["num_ctx"] = config.ollama_num_ctx;
    options["seed"] = 7;
    options["temperature"] = 0;
    json body = json::object();
    body["format"] = std::move(schema);
    body["messages"] = chat_messages(system, user);
    body["model"] = config.ollama_model;
    body["options"] = std::move(options);
    body["stream"] = false;

    // The client is made before the request is built; if the curl handle cannot be created, its
    // message is returned unchanged.
    auto made = client();
    if (!made) co_return runtime::err(made.error());
    HttpRequest request = post_json(url, body);
    HttpClient http = std::move(made).value();
    // Client and request move into send, which runs the blocking transfer off this task.
    auto sent = co_await send(std::move(http), std::move(request));
    if (!sent) {
        co_return runtime::err(
            fmt::format("ollama unreachable at {} — is `ollama serve` running? ({})", url, sent.error()));
    }
    const HttpReply& reply = sent.value();
    // Any status outside 200–299 is an error carrying the status with its reason phrase and the
    // raw body, e.g. "ollama returned 404 Not Found: ...".
    if (reply.status < 200 || reply.status > 299) {
        co_return runtime::err(fmt::format("ollama returned {}: {}", status_text(reply.status), reply.body));
    }
    std::string error;
    auto parsed = parse_json(reply.body, error);
    if (!parsed) co_return runtime::err(fmt::format("ollama sent invalid JSON: {}", error));
    const json& v = *parsed;
    // Each step of the path is type-checked, so an unexpected shape falls through to the error
    // below instead of throwing.
    if (v.is_object() && v.contains("message") && v["message"].is_object() && v["message"].contains("content") &&
        v["message"]["content"].is_string()) {
        co_return v["message"]["content"].get<std::string>();
    }
    co_return runtime::err(fmt::format("ollama reply had no message.content: {}", reply.body));
}

Task<Result<std::string>> call_deepseek(LlmConfig config, std::string system, std::string user) {
    // The key is read only after runtime::environment_settled completes.
    co_await runtime::environment_settled();
    auto key = api_key();
    if (!key) co_return runtime::err(fmt::format("{} is not set — export it and restart the app", kApiKeyVar));
    const std::string url = base_address(config.deepseek_url) + "/chat/completions";
    // The transport check runs before any client is made, so a refused address never opens a
    // connection.
    if (auto refused = key_transport_error(url)) co_return runtime::err(*refused);
    json response_format = json::object();
    response_format["type"] = "json_object";
    json body = json::object();
    body["messages"] = chat_messages(system, user);
    body["model"] = config.deepseek_model;
    body["response_format"] = std::move(response_format);
    body["stream"] = false;
    // response_format json_object and temperature 0 ask the service for a single JSON object.
    body["temperature"] = 0;

    auto made = client();
    if (!made) co_return runtime::err(made.error());
    HttpRequest request = post_json(url, body);
    std::string header_error;
    // A key holding a control character fails here, before anything is sent.
    auto auth = bearer_header(*key, header_error);
    if (!auth) co_return runtime::err(fmt::format("DeepSeek unreachable at {}: {}", url, header_error));
    request.headers.push_back(std::move(*auth));
    HttpClient http = std::move(made).value();
    auto sent = co_await send(std::move(http), std::move(request));
    // The transport error text may quote the request, so it is redacted as well.
    if (!sent) co_return runtime::err(redact(fmt::format("DeepSeek unreachable at {}: {}", url, sent.error()), *key));
    // A server may echo the key anywhere (an error page, the content itself):
    // nothing read from the reply keeps it.
    const long status = sent.value().status;
    // The body is redacted once, and that copy serves both the status error and parsing.
    const std::string reply_body = redact(std::move(sent.value().body), *key);
    if (status < 200 || status > 299)
        co_return runtime::err(fmt::format("DeepSeek returned {}: {}", status_text(status), reply_body));
    std::string error;
    auto parsed = parse_json(reply_body, error);
    // A parse message can quote text near the fault, hence the redaction.
    if (!parsed) co_return runtime::err(redact(fmt::format("DeepSeek sent invalid JSON: {}", error), *key));
    const json& v = *parsed;
    // Only the first choice is read; an empty choices array falls through to the error below.
    if (v.is_object() && v.contains("choices") && v["choices"].is_array() && !v["choices"].empty()) {
        const json& first = v["choices"][0];
        if (first.is_object() && first.contains("message") && first["message"].is_object() &&
            first["message"].contains("content") && first["message"]["content"].is_string()) {
            // The content may hold the key in an escaped form the body did not show.
            co_return redact(first["message"]["content"].get<std::string>(), *key);
        }
    }
    co_return runtime::err(fmt::format("DeepSeek reply had no choices[0].message.content: {}", reply_body));
}

Task<Result<json>> complete_json(LlmConfig config, std::string system, std::string user, json schema) {
    // Example: system "Summarize" with schema {"type":"object"} becomes "Summarize", a blank line,
    // the reply instruction, and then the schema indented by two spaces.
    std::string full_system = fmt::format(fmt::runtime(kSchemaInstruction), system, pretty(schema));
    // A placeholder error, so the result holds something before either branch assigns it.
    Result<std::string> content = runtime::err("");
    // Any provider kind other than the remote one goes to the local server, which alone also
    // receives the schema as its answer format.
    const bool remote = config.kind == store::ProviderKind::DeepSeek;
    if (remote) {
        content = co_await call_deepseek(std::move(config), std::move(full_system), std::move(user));
    } else {
        content = co_await call_ollama(std::move(config), std::move(full_system), std::move(user), std::move(schema));
    }
    if (!content) co_return runtime::err(content.error());
    auto object = parse_object(content.value());
    // The content may spell the key with JSON escapes that only parsing undoes.
    auto key = remote ? api_key() : std::nullopt;
    if (!key) co_return object;
    // parse_object's error quotes the raw reply, so it is redacted too.
    if (!object) co_return runtime::err(redact(object.error(), *key));
    co_return redact_strings(std::move(object).value(), *key);
}

namespace {

// Sends a GET to <base>/api/tags and succeeds only when the configured model name is listed.
// Otherwise the error lists the available names joined by ", ", or "none".
Task<Result<std::string, ProbeError>> probe_ollama(LlmConfig config) {
    const std::string url = base_address(config.ollama_url) + "/api/tags";
    auto made = client();
    // Every failure before a usable reply is Kind::Other; only a reachable server that lacks the
    // model gives ModelNotPulled.
    if (!made) co_return ProbeError{ProbeError::Kind::Other, made.error()};
    HttpRequest request;
    request.url = url;
    HttpClient http = std::move(made).value();
    auto sent = co_await send(std::move(http), std::move(request));
    if (!sent) co_return ProbeError{ProbeError::Kind::Other, fmt::format("unreachable: {}", sent.error())};
    // The status is not looked at: some servers list their models with an error status.
    std::string error;
    auto parsed = parse_json(sent.value().body, error);
    if (!parsed) co_return ProbeError{ProbeError::Kind::Other, fmt::format("bad reply: {}", error)};
    std::vector<std::string> names;
    if (parsed->is_object() && parsed->contains("models") && (*parsed)["models"].is_array()) {
        for (const auto& m : (*parsed)["models"]) {
            // Entries without a string name are skipped rather than failing the probe.
            if (m.is_object() && m.contains("name") && m["name"].is_string()) names.push_back(m["name"]);
        }
    }
    for (const auto& n : names) {
        // An exact, case-sensitive comparison against each listed name.
        if (n == config.ollama_model) co_return fmt::format("{} is loaded and ready", config.ollama_model);
    }
    std::string listed;
    for (const auto& n : names) listed += (listed.empty() ? "" : ", ") + n;
    if (names.empty()) listed = "none";
    co_return ProbeError{ProbeError::Kind::ModelNotPulled,
                         fmt::format("reachable, but {} is not pulled. Available: {}", config.ollama_model, listed)};
}

// Checks that the key is set and the address allowed, then sends an authenticated GET to
// <base>/models; any 2xx status counts as authenticated.
Task<Result<std::string>> probe_deepseek(LlmConfig config) {
    co_await runtime::environment_settled();
    if (!api_key()) co_return runtime::err(fmt::format("{} is not set", kApiKeyVar));
    const std::string url = base_address(config.deepseek_url) + "/models";
    if (auto refused = key_transport_error(url)) co_return runtime::err(*refused);
    auto made = client();
    if (!made) co_return runtime::err(made.error());
    // Read again: the variable may have changed since the check above.
    std::string key = api_key().value_or("");
    std::string header_error;
    auto auth = bearer_header(key, header_error);
    if (!auth) co_return runtime::err(fmt::format("unreachable: {}", header_error));
    HttpRequest request;
    request.url = url;
    request.headers.push_back(std::move(*auth));
    HttpClient http = std::move(made).value();
    auto sent = co_await send(std::move(http), std::move(request));
    if (!sent) co_return runtime::err(redact(fmt::format("unreachable: {}", sent.error()), key));
    long status = sent.value().status;
    if (status < 200 || status > 299)
        co_return runtime::err(fmt::format("{} — check the API key", status_text(status)));
    co_return fmt::format("authenticated, using {}", config.deepseek_model);
}

}  // namespace

// Any kind other than the remote one is probed as the local server; the remote probe's plain text
// error is wrapped as Kind::Other.
Task<Result<std::string, ProbeError>> probe(LlmConfig config) {
    if (config.kind != store::ProviderKind::DeepSeek) co_return co_await probe_ollama(std::move(config));
    auto answer = co_await probe_deepseek(std::move(config));
    if (!answer) co_return ProbeError{ProbeError::Kind::Other, std::move(answer).error()};
    co_return std::move(answer).value();
}

}  // namespace services::llm
