/*
 * Tests the ssh client. ssh_args builds the ssh argument list from trimmed host, port, identity
 * and command, wrapping the command for `bash -ic`, and strip_interactive_shell_noise drops the
 * complaints bash prints without a terminal. Identity discovery reads ~/.ssh, and run and
 * run_streaming are driven against a real sshd started by the RealSsh fixture. Refusal tests show
 * bad hosts and a missing ssh failing before any remote command runs.
 */
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "services/clients/remote.hpp"
#include "support/sshd.hpp"
#include "support/support.hpp"

namespace git = services::git;
namespace remote = services::remote;
using support::run_task;
using Args = std::vector<std::string>;

namespace {

// Every field is trimmed. A blank port, identity or command adds nothing, but a blank host still
// leaves an empty destination argument. A leading ~ in the identity becomes the home folder, and
// the command is wrapped as bash -ic '...'.
TEST(SshArgs, FullAndBlankSettings) {
    support::IsolatedEnv env;
    const std::string home = env.home().string();
    const Args base{"-o", "BatchMode=yes", "-o", "ConnectTimeout=10"};

    Args full = base;
    full.insert(full.end(), {"-p", "2222", "-i", home + "/.ssh/id_ed25519", "deploy@build", "bash -ic 'make deploy'"});
    EXPECT_EQ(remote::ssh_args(" deploy@build ", " 2222 ", " ~/.ssh/id_ed25519 ", "  make deploy \n"), full);

    Args bare = base;
    bare.push_back("");
    EXPECT_EQ(remote::ssh_args("", " ", "\t", "  \n"), bare);

    // An identity outside the home folder is passed as typed.
    Args abs = base;
    abs.insert(abs.end(), {"-i", "/keys/ci", "h"});
    EXPECT_EQ(remote::ssh_args("h", "", "/keys/ci", ""), abs);
}

// Each single quote becomes '\'' (close the quote, escaped quote, reopen), so the remote shell
// sees the command text unchanged.
TEST(SshArgs, SingleQuotesAreEscapedForTheRemoteShell) {
    auto a = remote::ssh_args("h", "", "", "echo 'it''s' \"$HOME\"");
    EXPECT_EQ(a.back(), "bash -ic 'echo '\\''it'\\'''\\''s'\\'' \"$HOME\"'");
}

// The first complaint line ends in CRLF and is still removed.
TEST(StripNoise, DropsOnlyTheTwoComplaints) {
    EXPECT_EQ(remote::strip_interactive_shell_noise(
                  "bash: cannot set terminal process group (-1): Inappropriate ioctl for device\r\n"
                  "bash: no job control in this shell\n"
                  "real output"),
              "real output");
    // Only an exact match of the job-control line is dropped.
    EXPECT_EQ(remote::strip_interactive_shell_noise("a\nbash: no job control in this shell!\n\nb"),
              "a\nbash: no job control in this shell!\n\nb");
    EXPECT_EQ(remote::strip_interactive_shell_noise(""), "");
}

// Sets both access and modification time on the path itself, not on a link's target, so identities
// can be ordered by time.
void touch_at(const support::fs::path& p, long seconds) {
    struct timespec ts[2] = {{seconds, 0}, {seconds, 0}};
    utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// A name counts only when it is a regular file, or a link to one, with a ".pub" companion. So the
// folder, the dangling link, the key without a companion, the lone .pub and config are skipped.
// Keys are sorted newest first by their own time: 3000, 2000, 1000.
TEST(Identities, KeysWithCompanionsNewestFirst) {
    support::IsolatedEnv env;
    EXPECT_TRUE(remote::discover_identities().empty());  // no ~/.ssh yet

    auto ssh = env.home() / ".ssh";
    for (auto name :
         {"old_key", "old_key.pub", "new_key", "new_key.pub", "lonely_key", "only.pub", "config", "dir.pub"})
        support::write_file(ssh / name, "x");
    support::fs::create_directories(ssh / "dir");  // a folder with a companion file
    support::fs::create_symlink(ssh / "missing", ssh / "dangling");
    support::write_file(ssh / "dangling.pub", "x");
    support::fs::create_symlink(ssh / "old_key", ssh / "linked");  // a link to a key counts
    support::write_file(ssh / "linked.pub", "x");
    touch_at(ssh / "old_key", 1000);
    touch_at(ssh / "new_key", 3000);
    touch_at(ssh / "linked", 2000);  // the link's own time, not its target's

    std::vector<std::string> paths;
    for (const auto& id : remote::discover_identities()) {
        EXPECT_EQ(id.label, id.path);
        paths.push_back(id.path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"~/.ssh/new_key", "~/.ssh/linked", "~/.ssh/old_key"}));
}

// A file name whose bytes are not valid UTF-8 keeps its raw bytes in path, while label replaces
// each bad byte with U+FFFD.
TEST(Identities, NamesThatAreNotUtf8KeepTheirBytes) {
    support::IsolatedEnv env;
    const std::string name = "id_\xff\xfe";
    auto ssh = env.home() / ".ssh";
    support::write_file(ssh / name, "key");
    support::write_file(ssh / (name + ".pub"), "pub");
    support::write_file(ssh / "plain", "key");
    support::write_file(ssh / "plain.pub", "pub");
    touch_at(ssh / name, 2000);
    touch_at(ssh / "plain", 1000);

    auto ids = remote::discover_identities();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0].path, "~/.ssh/" + name);
    EXPECT_EQ(ids[0].label, "~/.ssh/id_\uFFFD\uFFFD");
    // The setting made from it (plain text, as the flow book needs) leads ssh
    // to the file itself.
    for (const auto& id : ids) {
        // identity_setting must give valid UTF-8 text that ssh_args still turns back into the real
        // file; a plain name passes through as it is.
        std::string setting = remote::identity_setting(id.path);
        EXPECT_TRUE(g_utf8_validate(setting.data(), gssize(setting.size()), nullptr)) << setting;
        Args a = remote::ssh_args("h", "", setting, "");
        // Seven arguments: the four fixed options, -i, the identity path and the host, with no
        // command argument for a blank command.
        ASSERT_EQ(a.size(), 7u);
        EXPECT_EQ(a[4], "-i");
        EXPECT_TRUE(support::fs::is_regular_file(a[5])) << a[5];
    }
    EXPECT_EQ(remote::identity_setting("~/.ssh/plain"), "~/.ssh/plain");
}

class RealSsh : public ::testing::Test {
protected:
    support::IsolatedEnv env;
    support::Sshd sshd{env};
};

// The quotes and the blank must survive unchanged, and $HOME must expand on the server.
TEST_F(RealSsh, RunsTheCommandAsTypedAndStreamsEveryLine) {
    ASSERT_TRUE(sshd.running());
    std::vector<std::string> seen;
    // Quotes of both kinds, a blank inside quotes and a variable of the remote side.
    std::string command = R"(printf '%s|%s|%s\n' 'a  b' "it's" "$HOME")";
    auto r = run_task(remote::run_streaming(sshd.destination(), sshd.port_text(), sshd.identity(), command, "",
                                            [&](std::string_view l) { seen.emplace_back(l); }),
                      60000);
    ASSERT_TRUE(r.ok()) << git::output(r) << "\n" << sshd.log();
    std::string expected = "a  b|it's|" + sshd.server_home().string();
    EXPECT_EQ(git::output(r), expected);
    // bash started interactive without a terminal complains; the callback saw it, the text does not.
    EXPECT_GT(seen.size(), 1u);
    EXPECT_NE(std::find(seen.begin(), seen.end(), expected), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "bash: no job control in this shell"), seen.end());
}

// The alias comes from the ssh configuration, and the input text reaches the remote command's
// stdin.
TEST_F(RealSsh, InputExitStatusAndAlias) {
    ASSERT_TRUE(sshd.running());
    auto r = run_task(remote::run_streaming(sshd.alias(), "", "", "cat; echo done", "one\ntwo", nullptr), 60000);
    ASSERT_TRUE(r.ok()) << git::output(r) << "\n" << sshd.log();
    EXPECT_EQ(git::output(r), "one\ntwo\ndone");

    // A non-zero exit is not ok, and the output holds the stderr text without its newline.
    auto f = run_task(remote::run(sshd.alias(), "", "", "echo failing >&2; (exit 3)"), 60000);
    EXPECT_FALSE(f.ok());
    EXPECT_EQ(git::output(f), "failing");
}

// BatchMode makes an unknown host key fail at once instead of prompting, well within 15 seconds,
// and the command never runs.
TEST_F(RealSsh, UnknownHostKeyFailsInsteadOfAsking) {
    ASSERT_TRUE(sshd.running());
    auto start = std::chrono::steady_clock::now();
    auto r = run_task(remote::run(sshd.unknown_alias(), "", "", "echo should-not-run"), 60000);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(git::output(r).find("Host key verification failed"), std::string::npos) << git::output(r);
    EXPECT_EQ(git::output(r).find("should-not-run"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

// After trimming, the host starts with "-", so it is refused before ssh starts; the missing marker
// file shows no ProxyCommand ran.
TEST(RemoteRefusal, HostThatLooksLikeAnOption) {
    support::IsolatedEnv env;
    support::TempDir dir;
    auto marker = dir.path() / "ran";
    std::string host = " -oProxyCommand=touch " + marker.string();
    auto r = run_task(remote::run(host, "", "", "true"));
    EXPECT_FALSE(r.ok());
    EXPECT_NE(git::output(r).find("cannot begin with \"-\""), std::string::npos) << git::output(r);
    EXPECT_FALSE(support::fs::exists(marker));
}

// PATH holds only the fake bin folder, so ssh cannot be found and the error starts "could not run
// `ssh`: ".
TEST(RemoteRefusal, MissingSsh) {
    support::IsolatedEnv env;
    env.set("PATH", env.bin().string());
    auto r = run_task(remote::run("h", "", "", "true"));
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(git::output(r).rfind("could not run `ssh`: ", 0), 0u) << git::output(r);
}

}  // namespace
