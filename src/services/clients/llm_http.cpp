/*
 * Sends one HTTP request at a time through a curl easy handle, and send runs that transfer as a
 * blocking job so the awaiting task is not held. client() creates the handle and copies the
 * timeout in force at that moment. perform() resets the handle and accepts only absolute http or
 * https addresses parsed by curl's URL API. It gathers body and header callbacks into a Transfer
 * and decodes the body lossily. A reply whose headers arrived but whose body failed is still
 * returned, with an empty body and false in its last field.
 */
#include "services/clients/llm_http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <glib.h>

#include <atomic>
#include <mutex>

#include "base/text.hpp"
#include "runtime/async.hpp"

namespace services::llm {

namespace {

// Shared across threads; set_request_timeout affects only clients made afterwards, because
// client() copies the value.
std::atomic<long long> g_timeout_ms{kRequestTimeout.count()};

// curl_global_init must run before any handle is made; call_once makes concurrent first callers
// wait until it has finished.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The handle stays owned here and is lent to curl through CURLOPT_CURLU, so it must outlive the
// transfer.
struct ParsedUrl {
    std::unique_ptr<CURLU, UrlFree> handle;  // what the request is sent to
    std::string scheme;                      // lower case
    std::string host;
};

// An absolute address; none when it does not parse. Nothing is guessed: a
// text without a scheme is not an address.
std::optional<ParsedUrl> parse_url(const std::string& url) {
    // Flags 0 mean no scheme is guessed, so "host/path" fails to parse.
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* scheme = nullptr;
    char* host = nullptr;
    std::optional<ParsedUrl> out;
    // Both the scheme and the host must be present; an address curl accepts without a host yields
    // none.
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        gchar* lower = g_ascii_strdown(scheme, -1);
        out = ParsedUrl{std::move(u), lower, host};
        g_free(lower);
    }
    // curl_free accepts null, so both are released whether or not each get succeeded.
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
    // body is filled by on_body; handle lets on_header read the status; headers_done marks the end
    // of a final header block (status 200 or above).
    std::string body;
    CURL* handle = nullptr;
    bool headers_done = false;
};

// Returning size*n tells curl that the whole chunk was taken; any smaller number would abort the
// transfer.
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
        // Example: a "100 Continue" block ends with code 100 and is ignored, and the 200 block
        // that follows sets the flag.
        if (code >= 200) t->headers_done = true;
    }
    return size * n;
}

}  // namespace

// An atomic store, so it may be called from any thread while requests run.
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

// Each call makes a fresh easy handle; the Impl destructor cleans it up when the client is
// destroyed.
Result<HttpClient> client() {
    global_init();
    auto impl = std::make_unique<HttpClient::Impl>();
    impl->handle = curl_easy_init();
    if (!impl->handle) return runtime::err("http client: could not create a curl handle");
    return HttpClient(std::move(impl), request_timeout());
}

Result<HttpReply> HttpClient::perform(const HttpRequest& request) {
    CURL* h = impl_->handle;
    // Reset drops options left over from an earlier perform on the same handle.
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
    // Filled by curl with a specific message on failure; it is preferred over the generic text of
    // the return code.
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& line : request.headers) headers = curl_slist_append(headers, line.c_str());
    // No "Expect: 100-continue" round trip for larger bodies.
    if (request.method == "POST") headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(h, CURLOPT_CURLU, parsed->handle.get());
    // Limits curl to these two protocols on top of the scheme check above.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for timeouts, because perform runs on a worker thread.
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
        // POSTFIELDS does not copy the data, so request.body must stay alive until
        // curl_easy_perform returns; the const reference keeps it alive for that long.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    // The status is read even after a failure; it stays 0 if no response arrived.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    // Options that point at the local headers list, errbuf and the parsed handle are cleared, so
    // the reused handle keeps no dangling pointer after return.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_CURLU, nullptr);

    if (rc == CURLE_OK) return HttpReply{status, base::text::decode_lossy(t.body), true};
    // The status and headers came back but the body did not: the reply
    // stands, its body unread.
    if (t.headers_done && status >= 200) return HttpReply{status, "", false};
    // Example: on a timeout, curl's own buffer message is used if it wrote one, else
    // curl_easy_strerror's generic text.
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return runtime::err(detail);
}

// Client and request move into shared pointers, so the job, which runs elsewhere, owns them until
// it finishes; the result is awaited and then returned.
Task<Result<HttpReply>> send(HttpClient client, HttpRequest request) {
    auto c = std::make_shared<HttpClient>(std::move(client));
    auto r = std::make_shared<HttpRequest>(std::move(request));
    // Named, not a temporary inside co_await: g++ 12 destroys those twice.
    auto job = [c, r]() { return c->perform(*r); };
    Task<Result<HttpReply>> done = runtime::run_blocking(std::move(job));
    Result<HttpReply> reply = co_await std::move(done);
    co_return reply;
}

// Example: 404 gives "404 Not Found", and an unlisted code such as 599 gives just "599".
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

// Also gives none for https or any other scheme, for a loopback host, and for an address that does
// not parse.
std::optional<std::string> plain_http_host(const std::string& url) {
    auto parsed = parse_url(url);
    if (!parsed || parsed->scheme != "http" || is_loopback_host(parsed->host)) return std::nullopt;
    return parsed->host;
}

}  // namespace services::llm
