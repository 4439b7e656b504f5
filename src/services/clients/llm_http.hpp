#pragma once
// The HTTP client the model client talks through: one request at a time
// with a total time-out, run on the blocking pool.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "runtime/task.hpp"

namespace services::llm {

using runtime::Result;
using runtime::Task;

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

// The host of a plain http:// address whose host is not a loopback address
// (127.0.0.0/8, ::1, localhost): what goes there travels in the clear. None
// for any other address, and for one that does not parse.
std::optional<std::string> plain_http_host(const std::string& url);

}  // namespace services::llm
