#include "services/clients/llm.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <glib.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "base/text.hpp"
#include "runtime/async.hpp"
#include "services/clients/git.hpp"

namespace services::llm {

namespace {

using nlohmann::json;

std::atomic<long long> g_timeout_ms{kRequestTimeout.count()};

const char* const kSchemaInstruction =
    "{}\n\nReply with a single JSON object matching this schema, and nothing else — no prose, no markdown fence:\n{}";

// Compact JSON as sent on the wire; invalid UTF-8 in a prompt is replaced
// rather than thrown on.
std::string wire(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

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

std::optional<json> parse_json(std::string_view text, std::string& error) {
    auto r = git::parse_json(text);
    if (r) return std::move(r).value();
    error = reader_error(r.error());
    return std::nullopt;
}

// The key from the environment when it is set, valid UTF-8 and not empty.
std::optional<std::string> api_key() {
    const char* v = std::getenv(kApiKeyVar);
    if (!v || !*v || !g_utf8_validate(v, -1, nullptr)) return std::nullopt;
    return std::string(v);
}

// An answer text must not show the key, whatever the server echoed back.
std::string redact(std::string text, const std::string& key) {
    if (key.empty()) return text;
    std::size_t pos = 0;
    while ((pos = text.find(key, pos)) != std::string::npos) {
        text.replace(pos, key.size(), "[redacted]");
        pos += 10;
    }
    return text;
}

// Every string of a JSON value, keys included, with the key replaced.
json redact_strings(json value, const std::string& key) {
    if (value.is_string()) return redact(value.get<std::string>(), key);
    if (value.is_array()) {
        for (auto& v : value) v = redact_strings(std::move(v), key);
        return value;
    }
    if (!value.is_object()) return value;
    json out = json::object();
    for (auto& [k, v] : value.items()) out[redact(k, key)] = redact_strings(v, key);
    return out;
}

std::optional<std::string> bearer_header(const std::string& key, std::string& error) {
    for (unsigned char c : key) {
        if (c < 0x20 || c == 0x7F) {
            error = fmt::format("{} holds a control character, which cannot go into an HTTP header", kApiKeyVar);
            return std::nullopt;
        }
    }
    return "Authorization: Bearer " + key;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct ParsedUrl {
    std::unique_ptr<CURLU, UrlFree> handle;  // what the request is sent to
    std::string scheme;                      // lower case
    std::string host;
};

// An absolute address; none when it does not parse. Nothing is guessed: a
// text without a scheme is not an address.
std::optional<ParsedUrl> parse_url(const std::string& url) {
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* scheme = nullptr;
    char* host = nullptr;
    std::optional<ParsedUrl> out;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        gchar* lower = g_ascii_strdown(scheme, -1);
        out = ParsedUrl{std::move(u), lower, host};
        g_free(lower);
    }
    curl_free(scheme);
    curl_free(host);
    return out;
}

bool is_loopback_host(std::string host) {
    gchar* lower = g_ascii_strdown(host.c_str(), -1);
    host = lower;
    g_free(lower);
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (host == "localhost") return true;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // A zone id ("fe80::1%eth0") is never loopback; GLib rejects it anyway.
    GInetAddress* addr = g_inet_address_new_from_string(host.c_str());
    if (!addr) return false;
    bool loop = g_inet_address_get_is_loopback(addr);
    g_object_unref(addr);
    return loop;
}

// ---- the curl request ----

struct Transfer {
    std::string body;
    CURL* handle = nullptr;
    bool headers_done = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->body.append(data, size * n);
    return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line == "\r\n" || line == "\n") {
        // The blank line that ends a header block; an interim (1xx) block
        // is followed by the real one.
        long code = 0;
        curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200) t->headers_done = true;
    }
    return size * n;
}

}  // namespace

void set_request_timeout(std::chrono::milliseconds timeout) { g_timeout_ms = timeout.count(); }

std::chrono::milliseconds request_timeout() { return std::chrono::milliseconds(g_timeout_ms.load()); }

struct HttpClient::Impl {
    CURL* handle = nullptr;
    ~Impl() {
        if (handle) curl_easy_cleanup(handle);
    }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl, std::chrono::milliseconds timeout)
    : impl_(std::move(impl)), timeout_(timeout) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> client() {
    global_init();
    auto impl = std::make_unique<HttpClient::Impl>();
    impl->handle = curl_easy_init();
    if (!impl->handle) return runtime::err("http client: could not create a curl handle");
    return HttpClient(std::move(impl), request_timeout());
}

Result<HttpReply> HttpClient::perform(const HttpRequest& request) {
    CURL* h = impl_->handle;
    curl_easy_reset(h);
    // Only absolute http(s) addresses: curl would otherwise guess a scheme
    // for "host/path" or speak another protocol.
    auto parsed = parse_url(request.url);
    if (!parsed) return runtime::err(fmt::format("invalid address `{}`", request.url));
    if (parsed->scheme != "http" && parsed->scheme != "https") {
        return runtime::err(fmt::format("unsupported address scheme `{}`", parsed->scheme));
    }

    Transfer t;
    t.handle = h;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& line : request.headers) headers = curl_slist_append(headers, line.c_str());
    // No "Expect: 100-continue" round trip for larger bodies.
    if (request.method == "POST") headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(h, CURLOPT_CURLU, parsed->handle.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_CURLU, nullptr);

    if (rc == CURLE_OK) return HttpReply{status, base::text::decode_lossy(t.body), true};
    // The status and headers came back but the body did not: the reply
    // stands, its body unread.
    if (t.headers_done && status >= 200) return HttpReply{status, "", false};
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return runtime::err(detail);
}

Task<Result<HttpReply>> send(HttpClient client, HttpRequest request) {
    auto c = std::make_shared<HttpClient>(std::move(client));
    auto r = std::make_shared<HttpRequest>(std::move(request));
    // Named, not a temporary inside co_await: g++ 12 destroys those twice.
    auto job = [c, r]() { return c->perform(*r); };
    Task<Result<HttpReply>> done = runtime::run_blocking(std::move(job));
    Result<HttpReply> reply = co_await std::move(done);
    co_return reply;
}

std::string status_text(long status) {
    const char* reason = nullptr;
    switch (status) {
        case 100: reason = "Continue"; break;
        case 101: reason = "Switching Protocols"; break;
        case 102: reason = "Processing"; break;
        case 103: reason = "Early Hints"; break;
        case 200: reason = "OK"; break;
        case 201: reason = "Created"; break;
        case 202: reason = "Accepted"; break;
        case 203: reason = "Non-Authoritative Information"; break;
        case 204: reason = "No Content"; break;
        case 205: reason = "Reset Content"; break;
        case 206: reason = "Partial Content"; break;
        case 207: reason = "Multi-Status"; break;
        case 208: reason = "Already Reported"; break;
        case 226: reason = "IM Used"; break;
        case 300: reason = "Multiple Choices"; break;
        case 301: reason = "Moved Permanently"; break;
        case 302: reason = "Found"; break;
        case 303: reason = "See Other"; break;
        case 304: reason = "Not Modified"; break;
        case 305: reason = "Use Proxy"; break;
        case 307: reason = "Temporary Redirect"; break;
        case 308: reason = "Permanent Redirect"; break;
        case 400: reason = "Bad Request"; break;
        case 401: reason = "Unauthorized"; break;
        case 402: reason = "Payment Required"; break;
        case 403: reason = "Forbidden"; break;
        case 404: reason = "Not Found"; break;
        case 405: reason = "Method Not Allowed"; break;
        case 406: reason = "Not Acceptable"; break;
        case 407: reason = "Proxy Authentication Required"; break;
        case 408: reason = "Request Timeout"; break;
        case 409: reason = "Conflict"; break;
        case 410: reason = "Gone"; break;
        case 411: reason = "Length Required"; break;
        case 412: reason = "Precondition Failed"; break;
        case 413: reason = "Payload Too Large"; break;
        case 414: reason = "URI Too Long"; break;
        case 415: reason = "Unsupported Media Type"; break;
        case 416: reason = "Range Not Satisfiable"; break;
        case 417: reason = "Expectation Failed"; break;
        case 418: reason = "I'm a teapot"; break;
        case 421: reason = "Misdirected Request"; break;
        case 422: reason = "Unprocessable Entity"; break;
        case 423: reason = "Locked"; break;
        case 424: reason = "Failed Dependency"; break;
        case 426: reason = "Upgrade Required"; break;
        case 428: reason = "Precondition Required"; break;
        case 429: reason = "Too Many Requests"; break;
        case 431: reason = "Request Header Fields Too Large"; break;
        case 451: reason = "Unavailable For Legal Reasons"; break;
        case 500: reason = "Internal Server Error"; break;
        case 501: reason = "Not Implemented"; break;
        case 502: reason = "Bad Gateway"; break;
        case 503: reason = "Service Unavailable"; break;
        case 504: reason = "Gateway Timeout"; break;
        case 505: reason = "HTTP Version Not Supported"; break;
        case 506: reason = "Variant Also Negotiates"; break;
        case 507: reason = "Insufficient Storage"; break;
        case 508: reason = "Loop Detected"; break;
        case 510: reason = "Not Extended"; break;
        case 511: reason = "Network Authentication Required"; break;
        default: break;
    }
    return reason ? fmt::format("{} {}", status, reason) : std::to_string(status);
}

std::string base_address(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

std::optional<std::string> key_transport_error(const std::string& url) {
    auto parsed = parse_url(url);
    // An address that does not parse is refused by the request itself.
    if (!parsed || parsed->scheme != "http" || is_loopback_host(parsed->host)) return std::nullopt;
    return fmt::format(
        "refusing to send {} over plain http:// to {} — set the DeepSeek address (deepseek_url) in the model "
        "settings to an https:// address",
        kApiKeyVar, parsed->host);
}

Result<json> parse_object(const std::string& raw) {
    static constexpr std::string_view kFence = "```";
    std::string_view t = base::text::trim_view(raw);
    if (t.starts_with(kFence)) {
        t.remove_prefix(t.starts_with("```json") ? 7 : 3);
        t = base::text::trim_start(t);
        while (t.ends_with(kFence)) t.remove_suffix(kFence.size());
        t = base::text::trim_view(t);
    }
    std::string error;
    auto value = parse_json(t, error);
    if (!value) return runtime::err(fmt::format("model did not return JSON ({}). Raw reply:\n{}", error, raw));
    if (!value->is_object()) return runtime::err(fmt::format("expected a JSON object, got: {}", raw));
    return std::move(*value);
}

namespace {

json chat_messages(const std::string& system, const std::string& user) {
    json messages = json::array();
    messages.push_back(json{{"content", system}, {"role", "system"}});
    messages.push_back(json{{"content", user}, {"role", "user"}});
    return messages;
}

HttpRequest post_json(std::string url, const json& body) {
    HttpRequest r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers.push_back("Content-Type: application/json");
    r.body = wire(body);
    return r;
}

}  // namespace

Task<Result<std::string>> call_ollama(LlmConfig config, std::string system, std::string user, json schema) {
    const std::string url = base_address(config.ollama_url) + "/api/chat";
    // Members are kept sorted by key: format, messages, model, options, stream.
    json options = json::object();
    options["num_ctx"] = config.ollama_num_ctx;
    options["seed"] = 7;
    options["temperature"] = 0;
    json body = json::object();
    body["format"] = std::move(schema);
    body["messages"] = chat_messages(system, user);
    body["model"] = config.ollama_model;
    body["options"] = std::move(options);
    body["stream"] = false;

    auto made = client();
    if (!made) co_return runtime::err(made.error());
    HttpRequest request = post_json(url, body);
    HttpClient http = std::move(made).value();
    auto sent = co_await send(std::move(http), std::move(request));
    if (!sent) {
        co_return runtime::err(
            fmt::format("ollama unreachable at {} — is `ollama serve` running? ({})", url, sent.error()));
    }
    const HttpReply& reply = sent.value();
    if (reply.status < 200 || reply.status > 299) {
        co_return runtime::err(fmt::format("ollama returned {}: {}", status_text(reply.status), reply.body));
    }
    std::string error;
    auto parsed = parse_json(reply.body, error);
    if (!parsed) co_return runtime::err(fmt::format("ollama sent invalid JSON: {}", error));
    const json& v = *parsed;
    if (v.is_object() && v.contains("message") && v["message"].is_object() && v["message"].contains("content") &&
        v["message"]["content"].is_string()) {
        co_return v["message"]["content"].get<std::string>();
    }
    co_return runtime::err(fmt::format("ollama reply had no message.content: {}", reply.body));
}

Task<Result<std::string>> call_deepseek(LlmConfig config, std::string system, std::string user) {
    co_await runtime::environment_settled();
    auto key = api_key();
    if (!key) co_return runtime::err(fmt::format("{} is not set — export it and restart the app", kApiKeyVar));
    const std::string url = base_address(config.deepseek_url) + "/chat/completions";
    if (auto refused = key_transport_error(url)) co_return runtime::err(*refused);
    json response_format = json::object();
    response_format["type"] = "json_object";
    json body = json::object();
    body["messages"] = chat_messages(system, user);
    body["model"] = config.deepseek_model;
    body["response_format"] = std::move(response_format);
    body["stream"] = false;
    body["temperature"] = 0;

    auto made = client();
    if (!made) co_return runtime::err(made.error());
    HttpRequest request = post_json(url, body);
    std::string header_error;
    auto auth = bearer_header(*key, header_error);
    if (!auth) co_return runtime::err(fmt::format("DeepSeek unreachable at {}: {}", url, header_error));
    request.headers.push_back(std::move(*auth));
    HttpClient http = std::move(made).value();
    auto sent = co_await send(std::move(http), std::move(request));
    if (!sent) co_return runtime::err(redact(fmt::format("DeepSeek unreachable at {}: {}", url, sent.error()), *key));
    // A server may echo the key anywhere (an error page, the content itself):
    // nothing read from the reply keeps it.
    const long status = sent.value().status;
    const std::string reply_body = redact(std::move(sent.value().body), *key);
    if (status < 200 || status > 299)
        co_return runtime::err(fmt::format("DeepSeek returned {}: {}", status_text(status), reply_body));
    std::string error;
    auto parsed = parse_json(reply_body, error);
    if (!parsed) co_return runtime::err(redact(fmt::format("DeepSeek sent invalid JSON: {}", error), *key));
    const json& v = *parsed;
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
    std::string full_system = fmt::format(fmt::runtime(kSchemaInstruction), system, pretty(schema));
    Result<std::string> content = runtime::err("");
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
    if (!object) co_return runtime::err(redact(object.error(), *key));
    co_return redact_strings(std::move(object).value(), *key);
}

namespace {

Task<Result<std::string, ProbeError>> probe_ollama(LlmConfig config) {
    const std::string url = base_address(config.ollama_url) + "/api/tags";
    auto made = client();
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
            if (m.is_object() && m.contains("name") && m["name"].is_string()) names.push_back(m["name"]);
        }
    }
    for (const auto& n : names) {
        if (n == config.ollama_model) co_return fmt::format("{} is loaded and ready", config.ollama_model);
    }
    std::string listed;
    for (const auto& n : names) listed += (listed.empty() ? "" : ", ") + n;
    if (names.empty()) listed = "none";
    co_return ProbeError{ProbeError::Kind::ModelNotPulled,
                         fmt::format("reachable, but {} is not pulled. Available: {}", config.ollama_model, listed)};
}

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

Task<Result<std::string, ProbeError>> probe(LlmConfig config) {
    if (config.kind != store::ProviderKind::DeepSeek) co_return co_await probe_ollama(std::move(config));
    auto answer = co_await probe_deepseek(std::move(config));
    if (!answer) co_return ProbeError{ProbeError::Kind::Other, std::move(answer).error()};
    co_return std::move(answer).value();
}

}  // namespace services::llm
