/*
 * Builds ssh command lines, runs them through the shared command runner, removes the lines
 * interactive bash prints without a terminal, and lists the user's ssh keys. ssh_args puts the
 * options first, then the host, then the command as one `bash -ic` argument. run_streaming checks
 * the host before anything runs and passes both the success text and the error text through
 * strip_interactive_shell_noise. run is run_streaming with no input and a callback that drops each
 * line. home_folder serves both the "~/" expansion in ssh_args and the key search in
 * discover_identities.
 */
#include "services/clients/remote.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/text.hpp"

namespace services::remote {

namespace fs = std::filesystem;

namespace {

// HOME wins when it is set and not empty; otherwise the passwd entry of the real user id is used.
// nullopt makes callers keep "~/" paths unexpanded or report no identities.
std::optional<fs::path> home_folder() {
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
    return std::nullopt;
}

// Runs on each line after any trailing '\r' is removed. The first text may appear anywhere in the
// line; the second must match the whole line.
bool is_noise(std::string_view line) {
    return line.find("cannot set terminal process group") != std::string_view::npos ||
           line == "bash: no job control in this shell";
}

}  // namespace

Args ssh_args(const std::string& host, const std::string& port, const std::string& identity,
              const std::string& command) {
    // BatchMode makes ssh fail rather than prompt for a password, and ConnectTimeout caps the
    // connect wait at 10 seconds.
    Args a{"-o", "BatchMode=yes", "-o", "ConnectTimeout=10"};
    std::string p = base::text::trim(port);
    // A blank port adds no "-p", so ssh's own configuration or default port applies.
    if (!p.empty()) {
        a.push_back("-p");
        a.push_back(p);
    }
    // The key file's name as bytes: it need not be UTF-8.
    std::string id = git::unquote_path(base::text::trim(identity));
    if (!id.empty()) {
        // Only a leading "~/" is expanded. For example, "~/.ssh/id_ed25519" with HOME "/home/u"
        // becomes "/home/u/.ssh/id_ed25519". With no home folder found, the path is passed as
        // written.
        if (id.rfind("~/", 0) == 0) {
            if (auto home = home_folder()) id = (*home / id.substr(2)).string();
        }
        a.push_back("-i");
        a.push_back(id);
    }
    // The host comes after every option, so ssh treats the following argument as the remote
    // command.
    a.push_back(base::text::trim(host));
    std::string cmd = base::text::trim(command);
    if (!cmd.empty()) {
        std::string quoted;
        // Each single quote becomes '\'' (close, escaped quote, reopen). For example, echo 'hi' is
        // sent as bash -ic 'echo '\''hi'\'''.
        for (char c : cmd) {
            if (c == '\'')
                quoted += "'\\''";
            else
                quoted.push_back(c);
        }
        a.push_back(fmt::format("bash -ic '{}'", quoted));
    }
    return a;
}

Task<Streamed> run_streaming(std::string host, std::string port, std::string identity, std::string command,
                             std::string stdin_text, OnLine on_line) {
    std::string h = base::text::trim(host);
    // The host is checked after trimming, as ssh_args trims it too, so " -x" is refused as well.
    if (!h.empty() && h.front() == '-') {
        co_return runtime::err(
            fmt::format("refused to connect to `{}`: a host cannot begin with \"-\" — "
                        "give a host name such as user@server",
                        h));
    }
    Args args = ssh_args(host, port, identity, command);
    std::string program = "ssh";
    // No folder is given, so ssh runs in the runner's default working directory.
    auto r = co_await git::run_streaming(std::nullopt, std::move(program), std::move(args), std::move(stdin_text),
                                         std::move(on_line));
    if (!r) co_return runtime::err(strip_interactive_shell_noise(r.error()));
    co_return strip_interactive_shell_noise(*r);
}

Task<Streamed> run(std::string host, std::string port, std::string identity, std::string command) {
    OnLine ignore = [](std::string_view) {};
    std::string no_input;
    co_return co_await run_streaming(std::move(host), std::move(port), std::move(identity), std::move(command),
                                     std::move(no_input), std::move(ignore));
}

// Splits on '\n', drops one trailing '\r' per line, skips noise lines and rejoins with '\n'. For
// example, "a\r\nbash: no job control in this shell\nb" gives "a\nb". A trailing newline survives
// as a trailing empty line, and empty input gives "".
std::string strip_interactive_shell_noise(std::string_view text) {
    std::string out;
    bool first = true;
    std::size_t start = 0;
    // Uses `<=` so the segment after the last newline is still visited, even when it is empty.
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!is_noise(line)) {
            if (!first) out.push_back('\n');
            first = false;
            out += line;
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

std::string identity_setting(std::string_view path) { return git::quote_path(path); }

// Errors opening ~/.ssh give an empty list, and an iteration error ends the scan with the keys
// found so far.
std::vector<Identity> discover_identities() {
    std::vector<Identity> out;
    auto home = home_folder();
    if (!home) return out;
    fs::path dir = *home / ".ssh";
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    struct Key {
        std::string name;
        struct timespec mtime;
    };
    std::vector<Key> keys;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        std::error_code e2;
        // is_regular_file follows symbolic links, while the lstat below reads the link's own
        // modification time.
        if (!fs::is_regular_file(p, e2)) continue;
        std::string name = p.filename().string();  // bytes: the label alone is decoded
        // Public halves are skipped, and a file counts as a key only when "{name}.pub" sits beside
        // it.
        if (name.ends_with(".pub")) continue;
        fs::path pub = p;
        pub += ".pub";
        if (!fs::is_regular_file(pub, e2)) continue;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        keys.push_back(Key{std::move(name), st.st_mtim});
    }
    // Newest first, by seconds and then nanoseconds. stable_sort keeps directory order for equal
    // times.
    std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
        return a.mtime.tv_nsec > b.mtime.tv_nsec;
    });
    for (auto& k : keys) {
        // The "~/.ssh/" form is expanded again by ssh_args when the identity is used.
        std::string path = "~/.ssh/" + k.name;
        out.push_back(Identity{path, base::text::decode_lossy(path)});
    }
    return out;
}

}  // namespace services::remote
