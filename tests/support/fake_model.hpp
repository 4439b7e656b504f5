#pragma once
// A fake language-model server on 127.0.0.1 that speaks both protocols the
// model client uses (the local server's /api/tags and /api/chat, the remote
// service's /models and /chat/completions, under any base path). Replies come
// from a per-test script: queued per path, in order. Every request is
// recorded with its method, path, headers and body.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace support {

class FakeModel {
public:
    struct Request {
        std::string method;
        std::string path;  // without the query
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;

        // The first header of that name, compared without case.
        std::optional<std::string> header(std::string_view name) const;
        // The body as JSON (a discarded value when it is not JSON).
        nlohmann::json json() const;
    };

    struct Reply {
        int status = 200;
        std::string body;
        std::string content_type = "application/json";
        unsigned delay_ms = 0;  // wait this long before the status line
        bool cut = false;       // announce the whole body, send half of it, close

        static Reply json(const nlohmann::json& value, int status = 200);
        static Reply text(std::string body, int status = 200, std::string content_type = "text/plain");
        // A local chat answer: {"done":true,"message":{"content":…,"role":"assistant"},…}.
        static Reply ollama_answer(const std::string& content);
        // A remote chat answer: {"choices":[{"index":0,"message":{"content":…,"role":"assistant"}}],…}.
        static Reply deepseek_answer(const std::string& content);
        // A local tag listing: {"models":[{"name":…},…]}.
        static Reply ollama_tags(const std::vector<std::string>& names);

        Reply& after(unsigned ms) {
            delay_ms = ms;
            return *this;
        }
        Reply& cut_mid_body() {
            cut = true;
            return *this;
        }
    };

    enum class Transport { Http, SelfSignedTls };

    // Starts listening on a free port of 127.0.0.1.
    explicit FakeModel(Transport transport = Transport::Http);
    ~FakeModel();
    FakeModel(const FakeModel&) = delete;
    FakeModel& operator=(const FakeModel&) = delete;

    // "http://127.0.0.1:{port}" ("https://…" for TLS), no trailing slash.
    std::string url() const;
    int port() const;

    // The next request to `path` gets the first reply queued for it. When
    // the queue is empty the path's fallback answers; without one, 404 with
    // "fake model: nothing queued for {method} {path}".
    FakeModel& queue(const std::string& path, Reply reply);
    FakeModel& fallback(const std::string& path, Reply reply);
    // Requests to a held path wait, unanswered, until the path is released
    // (or the server stops): a test can act while the program waits.
    FakeModel& hold(const std::string& path);
    FakeModel& release(const std::string& path);

    std::vector<Request> requests() const;
    std::vector<Request> requests_to(const std::string& path) const;
    std::size_t request_count() const;
    void clear_requests();

    // An address on 127.0.0.1 where nothing listens.
    static std::string closed_url();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace support
