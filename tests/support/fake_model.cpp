/*
 * Serves scripted HTTP replies on a loopback port, from a thread of its own, for tests of the
 * model client. Construction binds a free port, optionally with a fresh self-signed certificate,
 * and routes every GET, POST, PUT, DELETE and PATCH to Impl::handle. handle records the request,
 * waits while its path is held, then answers from the path's queue, its fallback or a 404. All
 * script state sits behind one mutex, and one condition variable wakes the waiting handlers on
 * release or shutdown.
 */
#include "support/fake_model.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/support.hpp"

// Debian's cpp-httplib is a compiled library: the server is only there when
// the tests are built with its pkg-config flags (which define this macro).
#if defined(CPPHTTPLIB_OPENSSL_SUPPORT)
#define CORVANE_HAVE_HTTPLIB 1
#include <httplib.h>
#endif

namespace support {

namespace {

// Compares after ASCII lower-casing, so "Content-Type" matches "content-type", while names of
// different length never match.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

// Scans in recorded order, so a repeated header yields its first value.
std::optional<std::string> FakeModel::Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (same_name(k, name)) return v;
    }
    return std::nullopt;
}

nlohmann::json FakeModel::Request::json() const { return nlohmann::json::parse(body, nullptr, false); }

FakeModel::Reply FakeModel::Reply::json(const nlohmann::json& value, int status) {
    Reply r;
    r.status = status;
    r.body = value.dump();
    return r;
}

FakeModel::Reply FakeModel::Reply::text(std::string body, int status, std::string content_type) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

FakeModel::Reply FakeModel::Reply::ollama_answer(const std::string& content) {
    return json({{"model", "fake"},
                 {"created_at", "2024-01-01T00:00:00Z"},
                 {"message", {{"role", "assistant"}, {"content", content}}},
                 {"done", true}});
}

FakeModel::Reply FakeModel::Reply::deepseek_answer(const std::string& content) {
    return json(
        {{"id", "fake-1"},
         {"object", "chat.completion"},
         {"choices",
          {{{"index", 0}, {"finish_reason", "stop"}, {"message", {{"role", "assistant"}, {"content", content}}}}}}});
}

FakeModel::Reply FakeModel::Reply::ollama_tags(const std::vector<std::string>& names) {
    nlohmann::json models = nlohmann::json::array();
    for (const auto& n : names) models.push_back({{"name", n}, {"model", n}, {"size", 1}});
    return json({{"models", models}});
}

std::string FakeModel::closed_url() {
    // A socket bound to the port and never listening, held for the whole
    // test process: connecting is refused, and no other server (of this run
    // or a parallel one) can take the port meanwhile.
    static const int port = [] {
        // Port 0 lets the kernel pick a free port, which getsockname reads back. The lambda runs
        // once, on the first call, and every later call returns the same address.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) throw std::runtime_error("closed_url: no socket");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        socklen_t len = sizeof addr;
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            close(fd);
            throw std::runtime_error("closed_url: cannot reserve a port");
        }
        return int(ntohs(addr.sin_port));  // fd stays open until the process ends
    }();
    return "http://127.0.0.1:" + std::to_string(port);
}

#ifdef CORVANE_HAVE_HTTPLIB

struct FakeModel::Impl {
    // The certificate folder is kept here because the TLS server reads its files.
    std::unique_ptr<TempDir> certs;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;
    bool tls = false;

    // mu guards stopping, queues, fallbacks, held and recorded, since handlers run on the server's
    // threads while the test calls queue, hold and requests from its own.
    mutable std::mutex mu;
    std::condition_variable wake;
    bool stopping = false;
    std::map<std::string, std::deque<Reply>> queues;
    std::map<std::string, Reply> fallbacks;
    std::set<std::string> held;
    std::vector<Request> recorded;

    void handle(const httplib::Request& req, httplib::Response& res) {
        Request rec;
        rec.method = req.method;
        rec.path = req.path;
        rec.body = req.body;
        for (const auto& [k, v] : req.headers) {
            // The library files the peer's addresses among the headers.
            if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
            rec.headers.emplace_back(k, v);
        }
        Reply reply;
        {
            std::unique_lock lock(mu);
            // The request is recorded before any hold wait, so a test sees a held request arrive
            // while it is still unanswered.
            recorded.push_back(rec);
            // Blocks while the path is held; setting stopping lets every waiter through so that
            // shutdown does not hang.
            wake.wait(lock, [&] { return stopping || !held.count(req.path); });
            auto q = queues.find(req.path);
            // Each queued reply is used once, first in first out, whereas a fallback is copied and
            // so answers any number of times after the queue runs dry.
            if (q != queues.end() && !q->second.empty()) {
                reply = std::move(q->second.front());
                q->second.pop_front();
            } else if (auto f = fallbacks.find(req.path); f != fallbacks.end()) {
                reply = f->second;
            } else {
                reply = Reply::text("fake model: nothing queued for " + req.method + " " + req.path, 404);
            }
            if (reply.delay_ms > 0) {
                // wait_for releases the lock while it sleeps, so other requests and test calls go
                // on, and shutdown cuts the delay short.
                wake.wait_for(lock, std::chrono::milliseconds(reply.delay_ms), [this] { return stopping; });
            }
        }
        res.status = reply.status;
        if (!reply.cut) {
            res.set_content(reply.body, reply.content_type.c_str());
            return;
        }
        // The header announces the whole body; half of it goes out, then the
        // connection is dropped.
        auto body = std::make_shared<std::string>(reply.body);
        // For a 10-byte body, the header announces 10 bytes and the provider writes 5 at offset 0;
        // returning false then ends the response short. A body of 0 or 1 bytes sends nothing.
        res.set_content_provider(body->size(), reply.content_type,
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset == 0 && body->size() > 1) sink.write(body->data(), body->size() / 2);
                                     return false;
                                 });
    }
};

FakeModel::FakeModel(Transport transport) : impl_(std::make_unique<Impl>()) {
    impl_->tls = transport == Transport::SelfSignedTls;
    if (impl_->tls) {
        impl_->certs = std::make_unique<TempDir>();
        auto key = (impl_->certs->path() / "key.pem").string();
        auto cert = (impl_->certs->path() / "cert.pem").string();
        auto made = run_sync({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                              "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
        if (made.exit != 0) throw std::runtime_error("openssl could not make a certificate: " + made.err);
        impl_->server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    } else {
        impl_->server = std::make_unique<httplib::Server>();
    }
    if (!impl_->server->is_valid()) throw std::runtime_error("fake model server could not be set up");
    // Short keep-alive waits, so that stopping never waits for idle connections.
    impl_->server->set_keep_alive_timeout(1);
    // The handler holds a raw Impl pointer, which stays usable because the destructor stops the
    // server and joins its thread before impl_ is destroyed.
    auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
        impl->handle(req, res);
    };
    // The ".*" pattern sends every path of each method to the same handler, so the script, not the
    // routes, decides the answer.
    impl_->server->Get(".*", handler);
    impl_->server->Post(".*", handler);
    impl_->server->Put(".*", handler);
    impl_->server->Delete(".*", handler);
    impl_->server->Patch(".*", handler);
    // bind_to_any_port returns the chosen port, or a non-positive value on failure. Listening then
    // starts on the thread, and the constructor waits up to 5 seconds for is_running.
    impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) throw std::runtime_error("fake model server could not bind 127.0.0.1");
    impl_->thread = std::thread([impl = impl_.get()] { impl->server->listen_after_bind(); });
    if (!wait_until([this] { return impl_->server->is_running(); }, 5000)) {
        throw std::runtime_error("fake model server did not start");
    }
}

// stopping is set and the handlers are woken before stop, so that a handler waiting on a hold or a
// delay returns and the join can finish.
FakeModel::~FakeModel() {
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeModel::url() const {
    return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

int FakeModel::port() const { return impl_->port; }

FakeModel& FakeModel::queue(const std::string& path, Reply reply) {
    std::lock_guard lock(impl_->mu);
    // Replies pile up per path: a reply queued for "/api/chat" never answers "/api/tags".
    impl_->queues[path].push_back(std::move(reply));
    return *this;
}

FakeModel& FakeModel::fallback(const std::string& path, Reply reply) {
    std::lock_guard lock(impl_->mu);
    impl_->fallbacks[path] = std::move(reply);
    return *this;
}

FakeModel& FakeModel::hold(const std::string& path) {
    std::lock_guard lock(impl_->mu);
    impl_->held.insert(path);
    return *this;
}

FakeModel& FakeModel::release(const std::string& path) {
    {
        std::lock_guard lock(impl_->mu);
        impl_->held.erase(path);
    }
    // Each woken handler re-checks its own path, so handlers on paths that are still held keep
    // waiting.
    impl_->wake.notify_all();
    return *this;
}

std::vector<FakeModel::Request> FakeModel::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->recorded;
}

std::vector<FakeModel::Request> FakeModel::requests_to(const std::string& path) const {
    std::lock_guard lock(impl_->mu);
    std::vector<Request> out;
    for (const auto& r : impl_->recorded) {
        if (r.path == path) out.push_back(r);
    }
    return out;
}

std::size_t FakeModel::request_count() const {
    std::lock_guard lock(impl_->mu);
    return impl_->recorded.size();
}

// Only the record is cleared; queues, fallbacks and holds stay.
void FakeModel::clear_requests() {
    std::lock_guard lock(impl_->mu);
    impl_->recorded.clear();
}

#else  // !CORVANE_HAVE_HTTPLIB

struct FakeModel::Impl {};

// Here the constructor always throws after recording a test failure, so no FakeModel exists in
// such a build.
FakeModel::FakeModel(Transport) {
    ADD_FAILURE() << "the fake model server needs cpp-httplib: build the tests with `pkg-config cpp-httplib`";
    throw std::runtime_error("fake model server unavailable");
}
FakeModel::~FakeModel() = default;
std::string FakeModel::url() const { return {}; }
int FakeModel::port() const { return 0; }
FakeModel& FakeModel::queue(const std::string&, Reply) { return *this; }
FakeModel& FakeModel::fallback(const std::string&, Reply) { return *this; }
FakeModel& FakeModel::hold(const std::string&) { return *this; }
FakeModel& FakeModel::release(const std::string&) { return *this; }
std::vector<FakeModel::Request> FakeModel::requests() const { return {}; }
std::vector<FakeModel::Request> FakeModel::requests_to(const std::string&) const { return {}; }
std::size_t FakeModel::request_count() const { return 0; }
void FakeModel::clear_requests() {}

#endif

}  // namespace support
