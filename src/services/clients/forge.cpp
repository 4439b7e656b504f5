#include "services/clients/forge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "services/clients/calls.hpp"
#include "services/clients/git.hpp"

namespace services::forge {

namespace {

constexpr std::string_view kGitHubHost = "github.com";
constexpr std::string_view kAzureHost = "dev.azure.com";
constexpr std::string_view kAzureLegacyDomain = "visualstudio.com";
constexpr std::string_view kUnsupportedPrefix = "unsupported:";

std::string host_of(std::string_view s) {
    if (auto p = s.find("://"); p != std::string_view::npos) s.remove_prefix(p + 3);
    if (auto p = s.find('@'); p != std::string_view::npos) s.remove_prefix(p + 1);
    return std::string(s.substr(0, s.find_first_of(":/")));
}

// A folder on this machine, as git tells one from an address: no scheme, and
// no colon ahead of the first slash (that would be the scp form "host:path").
bool is_local_path(std::string_view s) {
    if (s.find("://") != std::string_view::npos) return false;
    auto colon = s.find(':');
    return colon == std::string_view::npos || s.find('/') < colon;
}

// The first line that is a web address, without its line end.
std::optional<std::string> first_https_line(std::string_view out) {
    while (!out.empty()) {
        auto nl = out.find('\n');
        std::string_view line = out.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.substr(0, 8) == "https://") return std::string(line);
        if (nl == std::string_view::npos) break;
        out.remove_prefix(nl + 1);
    }
    return std::nullopt;
}

}  // namespace

std::string Forge::as_key() const {
    switch (kind) {
        case Kind::GitHub: return "github";
        case Kind::Azure: return "azure";
        case Kind::Unsupported: return std::string(kUnsupportedPrefix) + host;
        case Kind::None: break;
    }
    return "none";
}

Forge Forge::from_key(std::string_view key) {
    if (key == "github") return github();
    if (key == "azure") return azure();
    if (key == "none") return none();
    while (key.substr(0, kUnsupportedPrefix.size()) == kUnsupportedPrefix) key.remove_prefix(kUnsupportedPrefix.size());
    return unsupported(std::string(key));
}

std::string Forge::label() const {
    switch (kind) {
        case Kind::GitHub: return "GitHub";
        case Kind::Azure: return "Azure DevOps";
        case Kind::Unsupported: return fmt::format("unsupported ({})", host);
        case Kind::None: break;
    }
    return "no remote";
}

Forge detect(std::string_view remote) {
    std::string t = base::text::trim(remote);
    if (t.empty()) return Forge::none();
    std::string l = base::text::lower(t);
    if (l.find(kGitHubHost) != std::string::npos) return Forge::github();
    if (l.find(kAzureHost) != std::string::npos || l.find(kAzureLegacyDomain) != std::string::npos)
        return Forge::azure();
    // Without a host (a local folder, a file:// address) the address itself names the remote.
    std::string host = is_local_path(l) ? std::string() : host_of(l);
    return Forge::unsupported(host.empty() ? redact(t) : std::move(host));
}

std::optional<std::string> azure_pr_url(std::string_view json) {
    auto j = nlohmann::json::parse(json, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto id = j.find("pullRequestId");
    if (id == j.end() || !id->is_number_integer()) return std::nullopt;
    // An unsigned value above the signed range does not fit.
    if (id->is_number_unsigned() && id->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
    auto repo = j.find("repository");
    if (repo == j.end() || !repo->is_object()) return std::nullopt;
    auto web = repo->find("webUrl");
    if (web == repo->end() || !web->is_string()) return std::nullopt;
    return fmt::format("{}/pullrequest/{}", web->get<std::string>(), id->get<std::int64_t>());
}

Task<Result<std::string>> create_pr(Forge forge, std::string dir, std::string base, std::string head, std::string title,
                                    std::string body) {
    if (forge.kind == Forge::Kind::Unsupported)
        co_return runtime::err(
            fmt::format("cannot open a pull request on {}. The branch is pushed — open it by hand.", forge.host));
    if (forge.kind == Forge::Kind::None) co_return runtime::err("no `origin` remote to open a pull request against");
    if (auto why = refuse_option_like(base)) co_return runtime::err(*why);
    if (auto why = refuse_option_like(head)) co_return runtime::err(*why);

    if (forge.kind == Forge::Kind::GitHub) {
        auto args = calls::gh::pr_create(std::move(base), std::move(head), std::move(title));
        auto r = co_await git::run_input(std::move(dir), std::string(calls::gh::program), std::move(args),
                                         calls::stdin_text(std::move(body)));
        if (!r) co_return runtime::err(redact(r.error()));
        if (auto url = first_https_line(r.value())) co_return *url;
        co_return base::text::trim(r.value());
    }
    auto args = calls::az::pr_create(std::move(head), std::move(base), std::move(title));
    if (auto why = refuse_file_read(args)) co_return runtime::err(*why);
    auto r = co_await git::run_input(std::move(dir), std::string(calls::az::program), std::move(args),
                                     calls::stdin_text(std::move(body)));
    if (!r) co_return runtime::err(redact(r.error()));
    if (auto url = azure_pr_url(r.value())) co_return *url;
    co_return base::text::trim(r.value());
}

std::optional<std::string> refuse_option_like(std::string_view name) {
    if (name.empty() || name.front() != '-') return std::nullopt;
    return fmt::format("refusing the branch name `{}` — it begins with \"-\" and would be read as an option", name);
}

std::optional<std::string> refuse_file_read(const std::vector<std::string>& az_args) {
    auto at = calls::az::file_read(az_args);
    if (!at) return std::nullopt;
    std::string_view arg = az_args[*at];
    std::string_view option, value = arg;
    if (auto eq = arg.find('='); arg.substr(0, 2) == "--" && eq != std::string_view::npos) {
        option = arg.substr(0, eq);
        value = arg.substr(eq + 1);
    } else if (*at > 0 && az_args[*at - 1].rfind("--", 0) == 0) {
        option = az_args[*at - 1];
    }
    // "--source-branch" → "source branch"
    std::string what = option.empty() ? "argument" : std::string(option.substr(2));
    std::replace(what.begin(), what.end(), '-', ' ');
    return fmt::format(
        "refusing the {0} `{1}` — az reads a value that begins with \"@\" as the name of a file and sends that "
        "file's contents; change the {0} so it does not begin with \"@\"",
        what, value);
}

std::string redact(std::string text) {
    // Credentials written into an address: scheme://user:secret@host/...
    std::size_t from = 0;
    while ((from = text.find("://", from)) != std::string::npos) {
        std::size_t start = from + 3;
        std::size_t end = text.find_first_of("/ \t\r\n'\"`()<>", start);
        if (end == std::string::npos) end = text.size();
        std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
        if (at != std::string::npos && at >= start && at < end) {
            text.replace(start, at - start, "***");
            end = start + 3 + (end - at);
        }
        from = end;
    }
    // Token values the tools read from the environment.
    for (const char* var : {"GH_TOKEN", "GITHUB_TOKEN", "AZURE_DEVOPS_EXT_PAT"}) {
        const char* v = std::getenv(var);
        if (!v) continue;
        std::string secret = v;
        if (secret.size() < 6) continue;  // too short to tell apart from ordinary text
        for (std::size_t p = 0; (p = text.find(secret, p)) != std::string::npos;) {
            text.replace(p, secret.size(), "***");
            p += 3;
        }
    }
    return text;
}

}  // namespace services::forge
