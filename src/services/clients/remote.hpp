#pragma once
// Commands on another machine over ssh, and the user's ssh identities.
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.hpp"
#include "services/clients/git.hpp"

namespace services::remote {

using git::Args;
using git::OnLine;
using git::Streamed;
using runtime::Task;

// The arguments for `ssh`: batch mode, a 10 s connect time-out, the port and
// identity when given ("~/" means the home folder; see identity_setting()), the host, and the command
// as one `bash -ic '…'` argument when it is not blank.
Args ssh_args(const std::string& host, const std::string& port, const std::string& identity,
              const std::string& command);

// Runs the command on the host. `on_line` sees every line as it arrives;
// the returned text has the interactive-bash complaints removed. A host that
// begins with "-" is refused, since ssh would read it as an option.
Task<Streamed> run_streaming(std::string host, std::string port, std::string identity, std::string command,
                             std::string stdin_text, OnLine on_line);

// run_streaming() with no input and no line callback.
Task<Streamed> run(std::string host, std::string port, std::string identity, std::string command);

// Drops the lines bash prints when started interactive without a terminal.
std::string strip_interactive_shell_noise(std::string_view text);

// An ssh private key of the user.
struct Identity {
    std::string path;   // "~/.ssh/{name}", the name's bytes as on disk
    std::string label;  // the same for display, invalid UTF-8 replaced
    bool operator==(const Identity&) const = default;
};

// Every private key with a ".pub" beside it, newest first.
std::vector<Identity> discover_identities();

// An identity setting naming the key file at `path` (bytes): the path itself
// when it is plain text, else quoted so that no byte is lost in the flow book.
// ssh_args() reads either form.
std::string identity_setting(std::string_view path);

}  // namespace services::remote
