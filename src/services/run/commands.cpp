// The user's own commands: a shell command in the repository, or a command
// on another machine over ssh. Both stream their lines to the caller.
#include <fmt/format.h>

#include "base/text.hpp"
#include "services/clients/remote.hpp"
#include "services/run/flow.hpp"

namespace services::flow {

namespace {

// A key missing from the step's config reads as an empty string, so callers cannot tell an unset
// setting from one set to "".
std::string setting(const NodeSpec& step, const char* key) {
    auto it = step.config.find(key);
    return it == step.config.end() ? std::string() : it->second;
}

// The detail copies `text` before the artifacts take it by move, so this order has to stay. When
// the output is blank (whitespace only), the detail shows `empty_detail` instead, but the output
// artifact still keeps the raw text. The exit artifact is always "0" because both callers build an
// outcome only after the command succeeded.
StepOutcome command_outcome(const NodeSpec& step, std::string summary, std::string text, std::string empty_detail) {
    StepOutcome o;
    o.summary = std::move(summary);
    o.detail = base::text::is_blank(text) ? std::move(empty_detail) : text;
    o.artifacts = {{artifact::output_of(step.id), std::move(text)}, {artifact::exit_of(step.id), "0"}};
    return o;
}

}  // namespace

// The command is trimmed and must not be empty; otherwise the step fails before anything runs. It
// runs with the repository as its folder, gets the "stdin" setting as its input, and hands each
// line to `on_line` as it arrives.
Task<StepResult> run_script(NodeSpec step, std::string repo, git::OnLine on_line) {
    std::string command = base::text::trim(setting(step, "command"));
    if (command.empty()) co_return StepFailure::from("This step has no command. Set one in Setup.");
    std::optional<std::string> dir(std::move(repo));
    std::string stdin_text = setting(step, "stdin");
    auto r = co_await git::run_shell_streaming(std::move(dir), command, std::move(stdin_text), std::move(on_line));
    if (!r) co_return StepFailure::from(fmt::format("`{}` failed.\n\n{}", command, r.error()));
    co_return command_outcome(step, fmt::format("{} \xE2\x80\x94 ok", command), std::move(r).value(),
                              fmt::format("{}\n\n(no output)", command));
}

// Host and command are trimmed and both are required. Port, identity and stdin go to
// remote::run_streaming as typed, and are empty when unset. The summary names the host rather than
// the command.
Task<StepResult> run_remote(NodeSpec step, git::OnLine on_line) {
    std::string host = base::text::trim(setting(step, "host"));
    std::string command = base::text::trim(setting(step, "command"));
    if (host.empty() || command.empty())
        co_return StepFailure::from("This step needs a host and a command. Set them in Setup.");
    std::string port = setting(step, "port");
    std::string identity = setting(step, "identity");
    std::string stdin_text = setting(step, "stdin");
    auto r = co_await remote::run_streaming(host, std::move(port), std::move(identity), command, std::move(stdin_text),
                                            std::move(on_line));
    if (!r) co_return StepFailure::from(fmt::format("`{}` failed on {}.\n\n{}", command, host, r.error()));
    co_return command_outcome(step, fmt::format("{} \xE2\x80\x94 ok", host), std::move(r).value(),
                              fmt::format("{}: {}\n\n(no output)", host, command));
}

}  // namespace services::flow
