#pragma once
// Test fixtures: isolated environment, temporary repositories, fake gh/az,
// and running coroutines on the main loop with a time limit.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/task.hpp"
#include "support/printers.hpp"

namespace support {

namespace fs = std::filesystem;

// Result of a synchronous helper command.
struct Ran {
    int exit = -1;
    std::string out;
    std::string err;
};

// Runs argv synchronously (fixture set-up only; the code under test uses the runtime).
Ran run_sync(const std::vector<std::string>& argv, const std::string& cwd = "", const std::string& input = "");
// `sh -c script` synchronously; fails the test when it exits non-zero and `must` is set.
Ran sh(const std::string& script, const std::string& cwd = "", bool must = true);

void write_file(const fs::path& p, const std::string& content);
std::string read_file(const fs::path& p);

// A fresh temporary folder, removed at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    fs::path path_;
};

// Own HOME, XDG_* and a bin folder in front of PATH for one test; restores
// the previous values when it goes.
class IsolatedEnv {
public:
    IsolatedEnv();
    ~IsolatedEnv();
    const fs::path& root() const { return dir_.path(); }
    fs::path home() const { return dir_.path() / "home"; }
    fs::path data_home() const { return dir_.path() / "data"; }
    fs::path bin() const { return dir_.path() / "bin"; }
    // Sets (or with nullopt unsets) a variable until the end of the test.
    void set(const std::string& name, std::optional<std::string> value);

private:
    TempDir dir_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// An isolated environment for talking to the fake model on loopback: no proxy
// variable in either spelling, so no request takes a detour.
class ModelEnv : public IsolatedEnv {
public:
    ModelEnv();
};

// A working repository (`init -b main`, user configured) with a bare
// repository as `origin`, and one initial commit pushed.
class TempRepo {
public:
    explicit TempRepo(bool initial_commit = true);
    const fs::path& path() const { return work_; }
    std::string dir() const { return work_.string(); }
    const fs::path& origin() const { return origin_; }
    // Runs git in the working repository; fails the test on a non-zero exit when `must`.
    Ran git(const std::vector<std::string>& args, bool must = true) const;
    std::string git_out(const std::vector<std::string>& args) const;  // stdout, trimmed
    void write(const std::string& rel, const std::string& content) const;
    void commit_all(const std::string& message) const;
    // A second clone of origin, for changes that arrive from elsewhere.
    fs::path clone(const std::string& name) const;
    // A clone of the working repository itself, whose origin is then a local folder.
    fs::path clone_of_work(const std::string& name) const;

private:
    TempDir dir_;
    fs::path work_;
    fs::path origin_;
};

// A fake `gh` and `az` on PATH. Replies come from a table (the last matching
// rule wins); every call is recorded with its arguments, working folder and stdin.
class FakeCli {
public:
    struct Call {
        std::string tool;
        std::vector<std::string> args;
        std::string cwd;
        std::string stdin_text;
        // The text of a body the tool read from a file or standard input
        // (gh --body-file, az --description @file); none when it read none.
        std::optional<std::string> body;
        // The files az read an argument from ("@name"), in order.
        std::vector<std::string> files;
    };
    // `bin`: a folder that is on PATH (IsolatedEnv::bin()).
    explicit FakeCli(const fs::path& bin, std::vector<std::string> tools = {"gh", "az"});
    // Exact argument list.
    FakeCli& on(const std::string& tool, const std::vector<std::string>& args, const std::string& out,
                const std::string& err = "", int exit = 0);
    // Any argument list that starts with `prefix`.
    FakeCli& on_prefix(const std::string& tool, const std::vector<std::string>& prefix, const std::string& out,
                       const std::string& err = "", int exit = 0);
    std::vector<Call> calls() const;
    std::vector<Call> calls_of(const std::string& tool) const;
    void clear_calls() const;

private:
    void save() const;
    fs::path dir_;
    std::vector<std::string> rules_;  // JSON objects
};

// Runs a task on the main loop; fails the test when it takes longer than
// `timeout_ms` (the task is then cancelled and the test ends with an exception).
template <class T>
T run_task(runtime::Task<T> task, unsigned timeout_ms = 30000) {
    auto r = runtime::block_on(std::move(task), timeout_ms);
    if (!r) {
        ADD_FAILURE() << "task did not finish within " << timeout_ms << " ms";
        throw std::runtime_error("task timed out");
    }
    return std::move(*r);
}
inline void run_task(runtime::Task<void> task, unsigned timeout_ms = 30000) {
    if (!runtime::block_on(std::move(task), timeout_ms))
        ADD_FAILURE() << "task did not finish within " << timeout_ms << " ms";
}

// Polls the main loop until `pred` holds or the time runs out.
bool wait_until(const std::function<bool()>& pred, unsigned timeout_ms = 10000);

// A free TCP port on 127.0.0.1.
int free_port();

}  // namespace support
