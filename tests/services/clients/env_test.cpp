#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "runtime/async.hpp"
#include "services/clients/env.hpp"
#include "support/support.hpp"

namespace env = services::env;

namespace {

// The environment is process-wide: every case runs in a child process of
// its own and sends back what it saw.
std::string in_child(const std::function<std::string()>& fn) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string r = fn();
        std::size_t off = 0;
        while (off < r.size()) {
            ssize_t n = write(fds[1], r.data() + off, r.size() - off);
            if (n <= 0) _exit(2);
            off += std::size_t(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, std::size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed";
    return out;
}

std::string var(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "<unset>";
}

// Gone, or a zombie waiting for whoever adopted it to reap it.
bool alive(pid_t pid) {
    std::string stat = support::read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

void adopt_in_order() {
    support::run_task(env::adopt_login_path());
    support::run_task(env::adopt_login_env());
}

// To its end, on a main loop of its own, as start-up does it: every other
// child waits for the answer.
void adopt_in_background() {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    runtime::hold_environment();
    env::adopt_login_in_background([loop] {
        runtime::release_environment();
        g_main_loop_quit(loop);
    });
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
}

struct Mode {
    const char* name;
    void (*adopt)();
};

class LoginEnv : public ::testing::Test {
protected:
    support::IsolatedEnv iso;
    support::TempDir dir;

    std::string fallback() const {
        return "/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:" +
               iso.home().string() + "/.local/bin";
    }

    // A login shell that runs `prelude`, then the query it was given with -lc;
    // it notes its arguments and where its standard input comes from.
    // With an `epilogue`, that runs after the query (as an exit trap would).
    void fake_shell(const std::string& prelude, const std::string& epilogue = "") {
        auto path = dir.path() / "fake-shell";
        std::string run =
            epilogue.empty() ? "exec /bin/sh -c \"$2\"\n" : "/bin/sh -c \"$2\"; s=$?; " + epilogue + "; exit $s\n";
        support::write_file(path,
                            "#!/bin/sh\n"
                            "printf '%s\\n' \"$1\" \"$2\" >> '" +
                                log().string() +
                                "'\n"
                                "/usr/bin/readlink /proc/$$/fd/0 >> '" +
                                log().string() +
                                "'\n"
                                "[ \"$1\" = -lc ] || exit 9\n" +
                                prelude + "\n" + run);
        support::fs::permissions(path, support::fs::perms::owner_all);
        iso.set("SHELL", path.string());
    }
    support::fs::path log() const { return dir.path() / "shell.log"; }
};

TEST_F(LoginEnv, PathJoinsLoginCurrentAndFallbackInOrder) {
    fake_shell("PATH=/login/a:/login/b:/usr/bin; export PATH");
    iso.set("PATH", "/login/b:/cur/c");
    std::string got = in_child([] {
        support::run_task(env::adopt_login_path());
        return var("PATH");
    });
    EXPECT_EQ(got, "/login/a:/login/b:/usr/bin:/cur/c:" +
                       std::string("/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/bin:/usr/sbin:/sbin:") +
                       iso.home().string() + "/.local/bin");
    // The answer is framed by a marker made for the run.
    std::smatch m;
    std::string logged = support::read_file(log());
    ASSERT_TRUE(std::regex_match(logged, m,
                                 std::regex("-lc\nprintf '%s' '(corvane-[0-9a-f-]{36})'; printf '%s' "
                                            "\"\\$PATH\"; printf '%s' '(corvane-[0-9a-f-]{36})'\n"
                                            "/dev/null\n")))
        << logged;
    EXPECT_EQ(m[1], m[2]);
}

TEST_F(LoginEnv, PathCleansEntriesWhenTheShellFails) {
    fake_shell("exit 1");
    iso.set("PATH", " /x ::/y:/x:/usr/bin\t");
    EXPECT_EQ(in_child([] {
                  support::run_task(env::adopt_login_path());
                  return var("PATH");
              }),
              "/x:/y:/usr/bin:/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/bin:/usr/sbin:/sbin:" +
                  iso.home().string() + "/.local/bin");
}

TEST_F(LoginEnv, StartUpFileOutputStaysOutOfTheAnswer) {
    // A banner before the query and text after it (an exit trap), both
    // looking like answers.
    fake_shell(
        "echo 'Welcome to build-box'; printf 'Welcome:'; echo 'GH_TOKEN=from-banner';"
        "PATH=/a; GITHUB_TOKEN=real; export PATH GITHUB_TOKEN",
        "echo 'Bye:/bye'; echo 'GH_TOKEN=from-trap'");
    iso.set("PATH", "/b");
    iso.set("GH_TOKEN", std::nullopt);
    iso.set("GITHUB_TOKEN", std::nullopt);
    EXPECT_EQ(in_child([] {
                  support::run_task(env::adopt_login_path());
                  support::run_task(env::adopt_login_env());
                  return var("PATH") + "|" + var("GH_TOKEN") + "|" + var("GITHUB_TOKEN");
              }),
              "/a:/b:" + fallback() + "|<unset>|real");
}

// The token shell starts once the PATH shell has ended, with the PATH that
// one's answer gave: whatever its profile does with PATH, it does what it
// would with the two queries run in order.
TEST_F(LoginEnv, TheTokenShellStartsWithTheAdoptedPath) {
    auto seen = dir.path() / "seen";
    fake_shell("echo \"$PATH\" >> '" + seen.string() +
               "'; echo banner; PATH=/login:$PATH; GH_TOKEN=gh; export PATH GH_TOKEN");
    const Mode modes[] = {
        {"both", [] { support::run_task(env::adopt_login()); }},
        {"in the background", adopt_in_background},
    };
    for (const auto& m : modes) {
        SCOPED_TRACE(m.name);
        std::filesystem::remove(seen);
        iso.set("PATH", "/cur");
        iso.set("GH_TOKEN", std::nullopt);
        EXPECT_EQ(in_child([&] {
                      m.adopt();
                      return var("PATH") + "|" + var("GH_TOKEN");
                  }),
                  "/login:/cur:" + fallback() + "|gh");
        EXPECT_EQ(support::read_file(seen), "/cur\n/login:/cur:" + fallback() + "\n");
    }
}

// A profile whose token comes from a helper it finds on PATH: every way of
// adopting must give what the two queries give run one after the other, the
// token shell starting with the PATH the first one adopted. The real shell
// reads the profile in HOME as a login shell does; the system-wide profile is
// left out, since this machine's sets PATH afresh (not every system's does).
TEST_F(LoginEnv, TokenHelperIsFoundAsWhenTheQueriesRunInOrder) {
    const std::string home = iso.home().string();
    const std::string fixed = "/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/sbin:/sbin:";
    struct Layout {
        const char* name;
        std::vector<std::pair<std::string, std::string>> helpers;  // folder under HOME, what it prints
        std::string profile;
        std::string want;  // PATH|GITHUB_TOKEN
    } layouts[] = {
        // Only the adopted PATH (its fallback part) holds the helper.
        {"helper in the per-user tool folder only",
         {{".local/bin", "from-helper"}},
         "PATH=/opt/tools:$PATH; export PATH\nGITHUB_TOKEN=$(tokhelper); export GITHUB_TOKEN\n",
         "/opt/tools:/usr/bin:/bin:" + fixed + home + "/.local/bin|from-helper"},
        // The profile appends its folder: in order, the token shell's PATH
        // has it before the fallback folders the first query added.
        {"appended folder and the per-user tool folder both hold one",
         {{"tools", "TOKEN-tools"}, {".local/bin", "TOKEN-local"}},
         "export PATH=\"$PATH:$HOME/tools\"\nexport GITHUB_TOKEN=$(tokhelper)\n",
         "/usr/bin:/bin:" + home + "/tools:" + fixed + home + "/.local/bin|TOKEN-tools"},
    };
    const Mode modes[] = {
        {"in order", adopt_in_order},
        {"both", [] { support::run_task(env::adopt_login()); }},
        {"in the background", adopt_in_background},
    };
    for (const auto& layout : layouts) {
        support::fs::remove_all(iso.home());
        for (const auto& [folder, token] : layout.helpers) {
            support::fs::create_directories(iso.home() / folder);
            auto helper = iso.home() / folder / "tokhelper";
            support::write_file(helper, "#!/bin/sh\necho " + token + "\n");
            support::fs::permissions(helper, support::fs::perms::owner_all);
        }
        support::write_file(iso.home() / ".profile", layout.profile);
        for (const char* shell : {"/bin/sh", "/bin/bash"}) {
            if (!support::fs::exists(shell)) continue;
            auto login = dir.path() / "login-shell";
            support::write_file(login, std::string("#!/bin/sh\n[ \"$1\" = -lc ] || exit 9\nexec ") + shell +
                                           " -c '. \"$HOME/.profile\"; eval \"$1\"' login \"$2\"\n");
            support::fs::permissions(login, support::fs::perms::owner_all);
            iso.set("SHELL", login.string());
            for (const auto& m : modes) {
                SCOPED_TRACE(std::string(layout.name) + ", " + shell + ", " + m.name);
                iso.set("PATH", "/usr/bin:/bin");
                iso.set("GITHUB_TOKEN", std::nullopt);
                EXPECT_EQ(in_child([&] {
                              m.adopt();
                              return var("PATH") + "|" + var("GITHUB_TOKEN");
                          }),
                          layout.want);
            }
        }
    }
}

TEST_F(LoginEnv, MissingDefaultShell) {
    if (support::fs::exists("/bin/zsh")) GTEST_SKIP() << "/bin/zsh is installed here";
    iso.set("SHELL", std::nullopt);
    iso.set("PATH", "/only");
    EXPECT_EQ(in_child([] {
                  support::run_task(env::adopt_login_path());
                  return var("PATH");
              }),
              "/only:" + fallback());
}

// The shell starts in a session of its own, with no terminal to prompt on,
// its input from the null device and its errors dropped, and without
// descriptors of ours that were left open across exec: a pipe end it kept
// would hold up whoever waits for that pipe's end.
TEST_F(LoginEnv, TheShellGetsItsOwnSessionAndNoneOfOurDescriptors) {
    auto ours = dir.path() / "ours";
    support::write_file(ours, "");
    // One line per shell, in one write: two shells may log at once.
    fake_shell(
        "s=$(/usr/bin/awk '{ print ($6 == $1) ? \"own session\" : \"shared session\" }' /proc/$$/stat)\n"
        "e=$(/usr/bin/readlink /proc/$$/fd/2)\n"
        "o=$(/usr/bin/readlink /proc/$$/fd/$OUR_FD || echo 'not inherited')\n"
        "echo \"checks: $s, errors to $e, ours $o\" >> '" +
        log().string() +
        "'\n"
        "PATH=/login; export PATH");
    iso.set("PATH", "/cur");
    for (bool background : {false, true}) {
        std::filesystem::remove(log());
        std::string got = in_child([&] {
            // No close-on-exec; high, so it is not the number the shell's
            // own command substitution gets.
            int fd = fcntl(open(ours.c_str(), O_RDONLY), F_DUPFD, 50);
            setenv("OUR_FD", std::to_string(fd).c_str(), 1);
            if (background) {
                GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
                env::adopt_login_in_background([&] { g_main_loop_quit(loop); });
                g_main_loop_run(loop);
                g_main_loop_unref(loop);
            } else {
                support::run_task(env::adopt_login_path());
            }
            return var("PATH");
        });
        EXPECT_EQ(got, "/login:/cur:" + fallback()) << background;
        std::string logged = support::read_file(log());
        // Two shells in the background (the path and the tokens), one
        // otherwise; each noted its input too.
        std::string one = "checks: own session, errors to /dev/null, ours not inherited\n";
        std::size_t shells = background ? 2 : 1;
        std::size_t found = 0;
        for (std::size_t at = logged.find(one); at != std::string::npos; at = logged.find(one, at + 1)) ++found;
        EXPECT_EQ(found, shells) << logged;
        std::size_t null_inputs = 0;
        for (std::size_t at = logged.find("\n/dev/null\n"); at != std::string::npos;
             at = logged.find("\n/dev/null\n", at + 1))
            ++null_inputs;
        EXPECT_EQ(null_inputs, shells) << logged;
    }
}

TEST_F(LoginEnv, HungShellIsKilledAndCountsAsFailed) {
    auto pidfile = dir.path() / "sleeper.pid";
    fake_shell("/bin/sleep 1000 & echo $! > '" + pidfile.string() + "'; PATH=/never; export PATH; wait");
    iso.set("PATH", "/cur");
    iso.set("GH_TOKEN", std::nullopt);
    auto start = std::chrono::steady_clock::now();
    std::string got = in_child([] {
        support::run_task(env::adopt_login_path(300));
        support::run_task(env::adopt_login_env(300));
        return var("PATH") + "\n" + var("GH_TOKEN");
    });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(got, "/cur:" + fallback() + "\n<unset>");
    // The shell's own children went with it.
    pid_t sleeper = std::atoi(support::read_file(pidfile).c_str());
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(support::wait_until([&] { return !alive(sleeper); }, 3000));
}

TEST_F(LoginEnv, HungShellInTheBackgroundIsKilledAtTheDeadline) {
    auto pids = dir.path() / "sleepers";
    fake_shell("/bin/sleep 1000 & echo $! >> '" + pids.string() + "'; PATH=/never; export PATH; wait");
    iso.set("PATH", "/cur");
    iso.set("GH_TOKEN", std::nullopt);
    auto start = std::chrono::steady_clock::now();
    std::string got = in_child([] {
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        int calls = 0;
        env::adopt_login_in_background(
            [&] {
                ++calls;
                g_main_loop_quit(loop);
            },
            300);
        g_main_loop_run(loop);
        g_main_loop_unref(loop);
        return var("PATH") + "\n" + var("GH_TOKEN") + "\n" + std::to_string(calls);
    });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(got, "/cur:" + fallback() + "\n<unset>\n1");
    std::istringstream lines(support::read_file(pids));
    int count = 0;
    for (pid_t p; lines >> p; ++count) EXPECT_TRUE(support::wait_until([&] { return !alive(p); }, 3000)) << p;
    EXPECT_EQ(count, 2);
}

TEST_F(LoginEnv, ShellThatLeavesABackgroundChildStillCounts) {
    auto pidfile = dir.path() / "bg.pid";
    fake_shell("/bin/sleep 30 & echo $! > '" + pidfile.string() + "'; PATH=/login; export PATH");
    iso.set("PATH", "/cur");
    auto start = std::chrono::steady_clock::now();
    std::string got = in_child([] {
        support::run_task(env::adopt_login_path());
        return var("PATH");
    });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(got, "/login:/cur:" + fallback());
    pid_t bg = std::atoi(support::read_file(pidfile).c_str());
    if (bg > 0) kill(bg, SIGKILL);
}

TEST_F(LoginEnv, TokensAreAdoptedOnlyWhereMissing) {
    fake_shell(
        "echo 'FOO=bar'; echo 'PATH_EXTRA=1';"
        "GH_TOKEN=login-gh GITHUB_TOKEN=login-github DEEPSEEK_API_KEY=' spaced ' "
        "AZURE_DEVOPS_EXT_PAT='a=b=c'; export GH_TOKEN GITHUB_TOKEN DEEPSEEK_API_KEY AZURE_DEVOPS_EXT_PAT");
    iso.set("GITHUB_TOKEN", "already");
    iso.set("DEEPSEEK_API_KEY", "");
    iso.set("FOO", std::nullopt);
    auto out = dir.path() / "printed";
    std::string got = in_child([&] {
        // Nothing may be printed: the values are secrets.
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        support::run_task(env::adopt_login_env());
        return var("GH_TOKEN") + "|" + var("GITHUB_TOKEN") + "|" + var("DEEPSEEK_API_KEY") + "|" +
               var("AZURE_DEVOPS_EXT_PAT") + "|" + var("FOO");
    });
    EXPECT_EQ(got, "login-gh|already|spaced|a=b=c|<unset>");
    EXPECT_EQ(support::read_file(out), "");
    std::string logged = support::read_file(log());
    EXPECT_NE(
        logged.find("; printf 'DEEPSEEK_API_KEY=%s\\n' \"$DEEPSEEK_API_KEY\"; printf 'AZURE_DEVOPS_EXT_PAT=%s\\n' "
                    "\"$AZURE_DEVOPS_EXT_PAT\"; printf 'GH_TOKEN=%s\\n' \"$GH_TOKEN\"; printf 'GITHUB_TOKEN=%s\\n' "
                    "\"$GITHUB_TOKEN\"; printf '%s' 'corvane-"),
        std::string::npos)
        << logged;
    EXPECT_TRUE(logged.ends_with("\n/dev/null\n")) << logged;
}

TEST_F(LoginEnv, FailingShellAdoptsNothing) {
    fake_shell("GH_TOKEN=x; export GH_TOKEN; /bin/sh -c \"$2\"; exit 4");
    iso.set("GH_TOKEN", std::nullopt);
    EXPECT_EQ(in_child([] {
                  support::run_task(env::adopt_login_env());
                  return var("GH_TOKEN");
              }),
              "<unset>");
}

}  // namespace
