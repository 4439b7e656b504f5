#pragma once
// The forge that hosts a repository's pull requests: which one a remote
// address belongs to, its stored key, its display name, and opening a pull
// request on it through its command-line client.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "runtime/task.hpp"
#include "services/model/graph.hpp"

namespace services::forge {

using runtime::Result;
using runtime::Task;

struct Forge {
    enum class Kind : std::uint8_t { GitHub = 0, Azure = 1, Unsupported = 2, None = 3 };

    Kind kind = Kind::None;
    std::string host;  // only for Unsupported: the host, or the whole address when it has none

    static Forge github() { return {Kind::GitHub, {}}; }
    static Forge azure() { return {Kind::Azure, {}}; }
    static Forge unsupported(std::string host) { return {Kind::Unsupported, std::move(host)}; }
    static Forge none() { return {Kind::None, {}}; }

    bool is_github() const { return kind == Kind::GitHub; }
    bool is_azure() const { return kind == Kind::Azure; }

    // "github", "azure", "unsupported:{host}", "none".
    std::string as_key() const;
    // The inverse of as_key(); any other text is an unsupported host.
    static Forge from_key(std::string_view key);
    // "GitHub", "Azure DevOps", "unsupported ({host})", "no remote".
    std::string label() const;

    bool operator==(const Forge&) const = default;
};

// The forge of a remote address as git reports it; blank → None. An address
// without a host (a local folder) is an unsupported forge named by the address.
Forge detect(std::string_view remote);

inline Forge from_key(std::string_view key) { return Forge::from_key(key); }
inline std::string as_key(const Forge& f) { return f.as_key(); }
inline std::string label(const Forge& f) { return f.label(); }

// The web address of a pull request from the JSON that `az repos pr create`
// prints: "{repository.webUrl}/pullrequest/{pullRequestId}".
std::optional<std::string> azure_pr_url(std::string_view json);

// Opens a pull request from `head` into `base` (the head must already be
// pushed) and yields its web address, or an error text.
Task<Result<std::string>> create_pr(Forge forge, std::string dir, std::string base, std::string head, std::string title,
                                    std::string body);

// One row of the preflight report.
struct Check {
    std::string name;
    std::string detail;
    std::optional<graph::Remedy> fix;
    bool ok = false;

    static Check pass(std::string name, std::string detail) { return {std::move(name), std::move(detail), {}, true}; }
    static Check fail(std::string name, std::string detail) { return {std::move(name), std::move(detail), {}, false}; }
    static Check fixable(std::string name, std::string detail, graph::Remedy fix) {
        return {std::move(name), std::move(detail), std::move(fix), false};
    }

    bool operator==(const Check&) const = default;
};

// Shared by the modules that hand branch names and tool output on.

// An error text when a branch or reference would be read as an option by
// git, gh or az (it begins with "-"); nothing when it is safe to pass.
std::optional<std::string> refuse_option_like(std::string_view name);

// An error text when az would read one of its arguments as the name of a
// file and send that file's contents on (a value that begins with "@"): it
// names the value and what to change. Nothing when every one is taken as text.
std::optional<std::string> refuse_file_read(const std::vector<std::string>& az_args);

// The text with credentials hidden: the user part of "scheme://user:pass@host"
// addresses, and the values of the forge token variables of the environment.
std::string redact(std::string text);

}  // namespace services::forge
