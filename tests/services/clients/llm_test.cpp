/*
 * Tests the LLM client against FakeModel, a local HTTP server that records each request and
 * replays queued or fallback replies. It covers both the local provider and the remote,
 * key-bearing one. The Llm fixture pairs an isolated model environment with the server and builds
 * a config of either kind from its URL; its destructor restores the default request timeout that
 * one test shortens. Tests pin the exact JSON bodies sent, how answers become JSON objects, and
 * the error texts for HTTP, transport and parse failures. They also check that the API key is read
 * from the environment at each call and removed from returned texts and answers.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "services/clients/llm.hpp"
#include "support/fake_model.hpp"
#include "support/support.hpp"

namespace llm = services::llm;
using nlohmann::json;
using services::store::LlmConfig;
using services::store::ProviderKind;
using support::FakeModel;
using support::run_task;
using Reply = support::FakeModel::Reply;

namespace {

// rfind from position 0 can only match at the start, so this is a prefix test that never scans
// further.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

class Llm : public ::testing::Test {
protected:
    // set_request_timeout changes a setting outside the fixture, so this reset keeps a shortened
    // timeout from reaching later tests.
    ~Llm() override { llm::set_request_timeout(llm::kRequestTimeout); }

    // The model name and num_ctx set here reappear in the expected request body.
    LlmConfig local(const std::string& url) const {
        LlmConfig c;
        c.kind = ProviderKind::Ollama;
        c.ollama_url = url;
        c.ollama_model = "coder:7b";
        c.ollama_num_ctx = 8192;
        return c;
    }
    // Only the URL and model are set for the remote kind; its key comes from DEEPSEEK_API_KEY in
    // the environment.
    LlmConfig remote(const std::string& url) const {
        LlmConfig c;
        c.kind = ProviderKind::DeepSeek;
        c.deepseek_url = url;
        c.deepseek_model = "deepseek-chat";
        return c;
    }

    // env is declared before fake, so the server stops before the environment is undone.
    support::ModelEnv env;
    FakeModel fake;
};

// nlohmann::json keeps object keys sorted, so the format field and the pretty schema in the system
// text list properties, required and type in that order, whatever order they are written in here.
json commit_schema() {
    return json::parse(R"({"type":"object","required":["subject"],"properties":{"subject":{"type":"string"}}})");
}

// The system text the model gets: the caller's prompt, the instruction and the pretty schema.
const std::string kSystemWire =
    R"(You write commit messages.\n\nReply with a single JSON object matching this schema, and nothing else — no prose, no markdown fence:\n{\n  \"properties\": {\n    \"subject\": {\n      \"type\": \"string\"\n    }\n  },\n  \"required\": [\n    \"subject\"\n  ],\n  \"type\": \"object\"\n})";

// The trailing slashes on the URL collapse into a single /api/chat path. The body carries the
// schema as format, a fixed seed of 7 and temperature 0. Non-ASCII text is sent as it is, while
// quote, tab and newline are escaped. The fenced answer is unwrapped before parsing.
TEST_F(Llm, LocalChatSendsTheExactBodyAndReadsAFencedAnswer) {
    fake.queue("/api/chat", Reply::ollama_answer("```json\n{\"subject\": \"Fix the parser\"}\n```"));
    auto cfg = local(fake.url() + "///");
    auto r =
        run_task(llm::complete_json(cfg, "You write commit messages.", "diff:\n+ ünï \"q\"\tend", commit_schema()));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), json({{"subject", "Fix the parser"}}));

    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/api/chat");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    // The local provider gets no Authorization header at all.
    EXPECT_FALSE(reqs[0].header("Authorization"));
    const std::string expected =
        R"({"format":{"properties":{"subject":{"type":"string"}},"required":["subject"],"type":"object"},)"
        R"("messages":[{"content":")" +
        kSystemWire +
        R"(","role":"system"},)"
        R"({"content":"diff:\n+ ünï \"q\"\tend","role":"user"}],)"
        R"("model":"coder:7b","options":{"num_ctx":8192,"seed":7,"temperature":0},"stream":false})";
    EXPECT_EQ(reqs[0].body, expected);
}

// The remote body asks for a JSON object through response_format instead of sending the schema,
// with no seed or options. The /v1/ base keeps a single slash before chat/completions.
TEST_F(Llm, RemoteChatSendsTheExactBodyWithTheBearerKey) {
    env.set("DEEPSEEK_API_KEY", "sk-test-123");
    fake.queue("/v1/chat/completions", Reply::deepseek_answer("{\"subject\":\"Add docs\"}"));
    auto r = run_task(
        llm::complete_json(remote(fake.url() + "/v1/"), "You write commit messages.", "the diff", commit_schema()));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), json({{"subject", "Add docs"}}));

    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-test-123");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    const std::string expected = R"({"messages":[{"content":")" + kSystemWire +
                                 R"(","role":"system"},{"content":"the diff","role":"user"}],)"
                                 R"("model":"deepseek-chat","response_format":{"type":"json_object"},)"
                                 R"("stream":false,"temperature":0})";
    EXPECT_EQ(reqs[0].body, expected);
}

// Whitespace around the answer is trimmed, Unicode spaces included. An opening fence, with or
// without a language tag, is removed even when the closing fence is missing or followed by extra
// backticks.
TEST(LlmParse, ObjectsInAndOutOfFences) {
    const json obj = {{"a", 1}};
    for (std::string raw : {"{\"a\":1}", "  \n{\"a\":1}\n ", "```json\n{\"a\":1}\n```", "```\n{\"a\":1}\n```",
                            "```json {\"a\":1}``````", "\u00a0```json\n{\"a\":1}```\u2003", "```json\n{\"a\":1}"}) {
        auto r = llm::parse_object(raw);
        ASSERT_TRUE(r.ok()) << raw << ": " << r.error();
        EXPECT_EQ(r.value(), obj) << raw;
    }
}

// A parse failure puts the parser's reason in parentheses and appends the raw reply after a
// newline. Valid JSON that is not an object gets its own message, quoting the raw text fence and
// all.
TEST(LlmParse, FailuresQuoteTheRawAnswer) {
    const std::string prose = "Sure! Here it is: {\"a\":1}";
    auto r = llm::parse_object(prose);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(starts_with(r.error(), "model did not return JSON (")) << r.error();
    EXPECT_TRUE(r.error().ends_with("). Raw reply:\n" + prose)) << r.error();

    // A closing fence without an opening one stays, and spoils the JSON.
    auto closing = llm::parse_object("{\"a\":1}\n```");
    ASSERT_FALSE(closing.ok());
    EXPECT_TRUE(closing.error().ends_with("Raw reply:\n{\"a\":1}\n```")) << closing.error();

    for (std::string raw : {"[1, 2]", "```json\n\"text\"\n```", "42"}) {
        auto v = llm::parse_object(raw);
        ASSERT_FALSE(v.ok()) << raw;
        EXPECT_EQ(v.error(), "expected a JSON object, got: " + raw);
    }
}

// expected is matched in full unless prefix is set, which is used for texts that end in the
// parser's or the transport's own wording.
struct ChatCase {
    const char* name;
    ProviderKind kind;
    Reply reply;
    std::string expected;  // whole text, or its beginning when `prefix`
    bool prefix = false;
};

// Known status codes get their reason phrase, and unknown ones only the number. When an error
// reply is cut mid-body, nothing of its body follows the colon; a cut success body fails as
// invalid JSON. Content that is missing or not a string is reported with the whole reply dumped.
TEST_F(Llm, ChatFailureTexts) {
    env.set("DEEPSEEK_API_KEY", "sk-1");
    const auto J = [](std::string body, int status = 200) {
        return Reply::text(std::move(body), status, "application/json");
    };
    std::vector<ChatCase> cases = {
        {"local 404", ProviderKind::Ollama, Reply::text("model not found", 404),
         "ollama returned 404 Not Found: model not found"},
        {"local not json", ProviderKind::Ollama, Reply::text("<html>busy</html>"), "ollama sent invalid JSON: ", true},
        {"local no message", ProviderKind::Ollama, J(R"({"done":true})"),
         R"(ollama reply had no message.content: {"done":true})"},
        {"local content not a string", ProviderKind::Ollama, J(R"({"message":{"content":5}})"),
         R"(ollama reply had no message.content: {"message":{"content":5}})"},
        {"local error cut mid-body", ProviderKind::Ollama, J(R"({"error":"out of memory"})", 500).cut_mid_body(),
         "ollama returned 500 Internal Server Error: "},
        {"local answer cut mid-body", ProviderKind::Ollama, Reply::ollama_answer("{}").cut_mid_body(),
         "ollama sent invalid JSON: ", true},
        {"local prose answer", ProviderKind::Ollama, Reply::ollama_answer("I think {\"a\":1}"),
         "model did not return JSON (", true},
        {"local array answer", ProviderKind::Ollama, Reply::ollama_answer("[1,2]"),
         "expected a JSON object, got: [1,2]"},
        {"remote 401", ProviderKind::DeepSeek, J(R"({"error":"bad key"})", 401),
         R"(DeepSeek returned 401 Unauthorized: {"error":"bad key"})"},
        {"remote unknown status", ProviderKind::DeepSeek, Reply::text("odd", 599), "DeepSeek returned 599: odd"},
        {"remote empty choices", ProviderKind::DeepSeek, J(R"({"choices":[]})"),
         R"(DeepSeek reply had no choices[0].message.content: {"choices":[]})"},
        {"remote no choices", ProviderKind::DeepSeek, J(R"({"id":"x"})"),
         R"(DeepSeek reply had no choices[0].message.content: {"id":"x"})"},
        {"remote not json", ProviderKind::DeepSeek, Reply::text("oops"), "DeepSeek sent invalid JSON: ", true},
        {"remote error cut mid-body", ProviderKind::DeepSeek, J(R"({"error":"overloaded"})", 503).cut_mid_body(),
         "DeepSeek returned 503 Service Unavailable: "},
    };
    for (auto& c : cases) {
        const bool local_kind = c.kind == ProviderKind::Ollama;
        // The remote URL has no /v1 here, so its chat path is /chat/completions.
        fake.queue(local_kind ? "/api/chat" : "/chat/completions", c.reply);
        auto cfg = local_kind ? local(fake.url()) : remote(fake.url());
        auto r = run_task(llm::complete_json(cfg, "sys", "user", json::object()));
        ASSERT_FALSE(r.ok()) << c.name;
        if (c.prefix)
            EXPECT_TRUE(starts_with(r.error(), c.expected)) << c.name << ": " << r.error();
        else
            EXPECT_EQ(r.error(), c.expected) << c.name;
    }
    // One request per case shows that no failure is retried.
    EXPECT_EQ(fake.request_count(), cases.size());
}

// A closed port gives each kind its own message. The local one names the chat URL, asks whether
// the server is running and ends with a non-empty reason in parentheses. Probes of both kinds
// report unreachable, with kind Other.
TEST_F(Llm, UnreachableServers) {
    env.set("DEEPSEEK_API_KEY", "sk-1");
    const std::string closed = FakeModel::closed_url();
    auto a = run_task(llm::complete_json(local(closed + "/"), "s", "u", json::object()));
    ASSERT_FALSE(a.ok());
    const std::string head = "ollama unreachable at " + closed + "/api/chat — is `ollama serve` running? (";
    EXPECT_TRUE(starts_with(a.error(), head) && a.error().size() > head.size() + 1 && a.error().ends_with(")"))
        << a.error();

    auto b = run_task(llm::complete_json(remote(closed), "s", "u", json::object()));
    ASSERT_FALSE(b.ok());
    EXPECT_TRUE(starts_with(b.error(), "DeepSeek unreachable at " + closed + "/chat/completions: ")) << b.error();

    for (auto cfg : {local(closed), remote(closed)}) {
        auto p = run_task(llm::probe(cfg));
        ASSERT_FALSE(p.ok());
        EXPECT_TRUE(starts_with(p.error().text, "unreachable: ")) << p.error().text;
        EXPECT_EQ(p.error().kind, llm::ProbeError::Kind::Other);
    }
    // An address without a scheme is not guessed at.
    auto bare = run_task(llm::probe(local("127.0.0.1:1")));
    ASSERT_FALSE(bare.ok());
    EXPECT_TRUE(starts_with(bare.error().text, "unreachable: ")) << bare.error().text;
}

// Unset and empty keys are both refused before any request, with a longer hint for chat than for
// probe. Two probes with different keys send each key in turn, so the key is not cached. A remote
// probe is a GET of /models.
TEST_F(Llm, ApiKeyIsReadAtEveryCallAndEmptyCountsAsUnset) {
    for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("")}) {
        env.set("DEEPSEEK_API_KEY", key);
        auto chat = run_task(llm::complete_json(remote(fake.url()), "s", "u", json::object()));
        ASSERT_FALSE(chat.ok());
        EXPECT_EQ(chat.error(), "DEEPSEEK_API_KEY is not set — export it and restart the app");
        auto p = run_task(llm::probe(remote(fake.url())));
        ASSERT_FALSE(p.ok());
        EXPECT_EQ(p.error().text, "DEEPSEEK_API_KEY is not set");
    }
    EXPECT_EQ(fake.request_count(), 0u);

    fake.fallback("/models", Reply::json({{"data", json::array()}}));
    env.set("DEEPSEEK_API_KEY", "sk-first");
    EXPECT_EQ(run_task(llm::probe(remote(fake.url()))).value_or(""), "authenticated, using deepseek-chat");
    env.set("DEEPSEEK_API_KEY", "sk-second");
    EXPECT_TRUE(run_task(llm::probe(remote(fake.url()))).ok());
    auto reqs = fake.requests_to("/models");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-first");
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer sk-second");
}

// The double slash after /v1 collapses. A 401 from the models listing becomes a hint to check the
// key, instead of the body.
TEST_F(Llm, RemoteProbeStatus) {
    env.set("DEEPSEEK_API_KEY", "sk-1");
    fake.queue("/v1/models", Reply::text("{\"error\":\"invalid key\"}", 401));
    auto p = run_task(llm::probe(remote(fake.url() + "/v1//")));
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().text, "401 Unauthorized — check the API key");
}

struct ProbeCase {
    const char* name;
    Reply reply;
    bool ok;
    std::string expected;
    bool prefix = false;
};

// The probe succeeds only when a listed name equals the configured model exactly. Otherwise the
// error has kind ModelNotPulled and lists the string names in order, or none. The listing is read
// whatever the HTTP status, and a body that is not JSON fails with kind Other.
TEST_F(Llm, LocalProbeReadsTheTagListing) {
    const auto J = [](std::string body, int status = 200) {
        return Reply::text(std::move(body), status, "application/json");
    };
    std::vector<ProbeCase> cases = {
        {"listed", Reply::ollama_tags({"llama3:8b", "coder:7b"}), true, "coder:7b is loaded and ready"},
        {"others only", Reply::ollama_tags({"llama3:8b", "phi3:mini"}), false,
         "reachable, but coder:7b is not pulled. Available: llama3:8b, phi3:mini"},
        {"empty listing", Reply::ollama_tags({}), false, "reachable, but coder:7b is not pulled. Available: none"},
        {"no models member", J("{}"), false, "reachable, but coder:7b is not pulled. Available: none"},
        {"names compare exactly", Reply::ollama_tags({"coder:7b:latest", "Coder:7b"}), false,
         "reachable, but coder:7b is not pulled. Available: coder:7b:latest, Coder:7b"},
        {"entries without a name", J(R"({"models":[{"model":"coder:7b"},{"name":5},{"name":"z"}]})"), false,
         "reachable, but coder:7b is not pulled. Available: z"},
        {"error status still read", J(R"({"models":[{"name":"coder:7b"}]})", 500), true,
         "coder:7b is loaded and ready"},
        {"not json", Reply::text("503 busy", 503), false, "bad reply: ", true},
    };
    for (auto& c : cases) {
        fake.queue("/api/tags", c.reply);
        auto r = run_task(llm::probe(local(fake.url() + "/")));
        ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? r.value() : r.error().text);
        const std::string& text = r.ok() ? r.value() : r.error().text;
        if (!r.ok()) {
            // The expected kind is derived from the text: ModelNotPulled for the
            // reachable-but-missing message, Other for the rest.
            EXPECT_EQ(r.error().kind, starts_with(c.expected, "reachable, but") ? llm::ProbeError::Kind::ModelNotPulled
                                                                                : llm::ProbeError::Kind::Other)
                << c.name;
        }
        if (c.prefix)
            EXPECT_TRUE(starts_with(text, c.expected)) << c.name << ": " << text;
        else
            EXPECT_EQ(text, c.expected) << c.name;
    }
    auto reqs = fake.requests_to("/api/tags");
    ASSERT_EQ(reqs.size(), cases.size());
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_FALSE(reqs[0].header("Authorization"));
}

// The default timeout is 300 seconds on the shared client. Shortened to 600 ms against a delayed
// reply, the call fails as unreachable after roughly that long; the bounds leave slack both ways.
TEST_F(Llm, RequestsAreCutAtTheTotalTimeout) {
    EXPECT_EQ(llm::kRequestTimeout, std::chrono::seconds(300));
    ASSERT_TRUE(llm::client().ok());
    EXPECT_EQ(llm::client().value().timeout(), std::chrono::seconds(300));

    llm::set_request_timeout(std::chrono::milliseconds(600));
    fake.queue("/api/chat", Reply::ollama_answer("{}").after(20000));
    auto started = std::chrono::steady_clock::now();
    auto r = run_task(llm::complete_json(local(fake.url()), "s", "u", json::object()));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(starts_with(r.error(), "ollama unreachable at " + fake.url() + "/api/chat")) << r.error();
    EXPECT_GE(took, std::chrono::milliseconds(550));
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(LlmKeyTransport, PlainHttpOnlyToLoopback) {
    for (std::string ok : {"https://api.example.com/v1", "http://127.0.0.1:8080", "http://127.8.9.10/v1",
                           "http://localhost:11434", "http://LOCALHOST.:1", "http://[::1]:9000/v1"}) {
        EXPECT_FALSE(llm::key_transport_error(ok)) << ok;
    }
    for (std::string bad : {"http://api.example.com/v1", "HTTP://Example.com", "http://0.0.0.0:80",
                            "http://127.0.0.1.example.com/", "http://10.1.2.3/v1", "http://[::2]/"}) {
        auto e = llm::key_transport_error(bad);
        ASSERT_TRUE(e) << bad;
        EXPECT_NE(e->find("deepseek_url"), std::string::npos) << *e;
        EXPECT_NE(e->find("https://"), std::string::npos) << *e;
    }
}

// The refusal comes before any connection, so the fake sees no request, and probe returns the very
// same text. When the key goes over loopback and the server echoes it back, the error shows
// [redacted] in its place.
TEST_F(Llm, KeyStaysOffPlainHttpAndOutOfErrorTexts) {
    env.set("DEEPSEEK_API_KEY", "sk-secret-777");
    // 0.0.0.0 reaches this machine, so even a regression would stay local.
    const std::string wildcard = "http://0.0.0.0:" + std::to_string(fake.port()) + "/v1";
    auto chat = run_task(llm::complete_json(remote(wildcard), "s", "u", json::object()));
    ASSERT_FALSE(chat.ok());
    EXPECT_TRUE(starts_with(chat.error(), "refusing to send DEEPSEEK_API_KEY over plain http:// to 0.0.0.0"))
        << chat.error();
    auto p = run_task(llm::probe(remote(wildcard)));
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().text, chat.error());
    EXPECT_EQ(fake.request_count(), 0u);

    // A server that echoes the key back does not get it shown.
    fake.queue("/v1/chat/completions", Reply::text("bad key sk-secret-777 given", 401));
    auto echoed = run_task(llm::complete_json(remote("http://localhost:" + std::to_string(fake.port()) + "/v1"), "s",
                                              "u", json::object()));
    ASSERT_FALSE(echoed.ok());
    EXPECT_EQ(echoed.error(), "DeepSeek returned 401 Unauthorized: bad key [redacted] given");
    ASSERT_EQ(fake.request_count(), 1u);
    EXPECT_EQ(fake.requests()[0].header("Authorization"), "Bearer sk-secret-777");
}

// Redaction covers error texts and returned objects alike, including object keys and a string
// whose escapes decode to the key, so it works on parsed values as well as raw text. A body that
// is not JSON keeps the key out of its error too. Local answers are left untouched, since that
// server never receives the key.
TEST_F(Llm, KeyEchoedInAnyReplyIsReplacedInWhatComesBack) {
    const std::string key = "sk-secret-777";
    env.set("DEEPSEEK_API_KEY", key);
    struct Case {
        const char* name;
        Reply reply;
        bool ok;
        std::string shown;  // the error text, or the answer dumped
    };
    std::vector<Case> cases = {
        {"content that is not JSON", Reply::deepseek_answer("your key is sk-secret-777"), false,
         "Raw reply:\nyour key is [redacted]"},
        {"content holding the key", Reply::deepseek_answer(R"({"subject":"fix: sk-secret-777"})"), true,
         R"({"subject":"fix: [redacted]"})"},
        {"content spelling the key with escapes",
         Reply::deepseek_answer(R"({"subject":"\u0073k-secret-777","sk-secret-777":["sk-secret-777"]})"), true,
         R"({"[redacted]":["[redacted]"],"subject":"[redacted]"})"},
        {"reply body that is not JSON", Reply::text("sk-secret-777", 200), false, "DeepSeek sent invalid JSON: "},
        {"reply without content", Reply::json({{"echo", key}}), false,
         R"(DeepSeek reply had no choices[0].message.content: {"echo":"[redacted]"})"},
    };
    for (auto& c : cases) {
        fake.queue("/chat/completions", c.reply);
        auto r = run_task(llm::complete_json(remote(fake.url()), "s", "u", json::object()));
        ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? r->dump() : r.error());
        std::string text = r.ok() ? r->dump() : r.error();
        EXPECT_EQ(text.find(key), std::string::npos) << c.name << ": " << text;
        EXPECT_NE(text.find(c.shown), std::string::npos) << c.name << ": " << text;
    }
    // The local server gets no key, so nothing of its answer is touched.
    fake.queue("/api/chat", Reply::ollama_answer(R"({"subject":"sk-secret-777"})"));
    auto local_answer = run_task(llm::complete_json(local(fake.url()), "s", "u", json::object()));
    ASSERT_TRUE(local_answer.ok());
    EXPECT_EQ((*local_answer)["subject"], key);
}

// closed_url returns one fixed address. Binding its port on loopback must fail with EADDRINUSE,
// which shows the fixture keeps the port held rather than just closed.
TEST(FakeModelFixture, ClosedAddressStaysReservedForTheWholeRun) {
    const std::string url = FakeModel::closed_url();
    EXPECT_EQ(FakeModel::closed_url(), url);
    int port = std::stoi(url.substr(url.rfind(':') + 1));
    // Nothing else can listen there, so the address stays closed under parallel runs.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_NE(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(errno, EADDRINUSE);
    close(fd);
}

// The TLS fake presents a self-signed certificate, so the probe fails as unreachable and no
// request reaches its handler. The config leaves kind at its default and sets only the local
// fields.
TEST(LlmTls, CertificatesAreVerified) {
    support::ModelEnv env;
    FakeModel tls(FakeModel::Transport::SelfSignedTls);
    tls.fallback("/api/tags", Reply::ollama_tags({"coder:7b"}));
    LlmConfig cfg;
    cfg.ollama_url = tls.url();
    cfg.ollama_model = "coder:7b";
    auto r = run_task(llm::probe(cfg));
    ASSERT_FALSE(r.ok()) << r.value();
    EXPECT_TRUE(starts_with(r.error().text, "unreachable: ")) << r.error().text;
    EXPECT_EQ(tls.request_count(), 0u);
}

}  // namespace
