/*
 * Starts a private sshd for one test. It generates a host key and a user key, writes the server
 * config, two known_hosts files and a client ssh_config, and puts an ssh wrapper into the isolated
 * bin folder. It then spawns sshd in the foreground and polls until its port accepts connections.
 * Any failure is reported with ADD_FAILURE and leaves pid_ at -1, so running() is false. The
 * destructor terminates and reaps the server.
 */
#include "support/sshd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

extern char** environ;

namespace support {

namespace {

// Makes one blocking connect to loopback; it is true only if something accepts on that port.
bool port_open(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// Keeps the key type and key of a public-key line and drops the comment: for "T K C\n", a is 1 and
// b is 3, giving "T K". With no space, npos passes through and the whole text is kept.
std::string first_two_fields(const std::string& pub) {
    auto a = pub.find(' ');
    auto b = a == std::string::npos ? a : pub.find_first_of(" \n", a + 1);
    return pub.substr(0, b);
}

// Mode 0755: the owner has full rights, and group and others may read and run the file.
void make_executable(const fs::path& p) {
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
}

}  // namespace

Sshd::Sshd(const IsolatedEnv& env) {
    const fs::path d = dir_.path();
    if (const passwd* pw = getpwuid(getuid())) user_ = pw->pw_name;
    // The privilege-separation folder sshd insists on; a fresh machine has none.
    if (getuid() == 0) {
        // The results are ignored, so an existing folder is fine; chmod then sets the mode
        // whatever the umask was.
        mkdir("/run/sshd", 0755);
        chmod("/run/sshd", 0755);
    }
    fs::create_directories(server_home());
    fs::create_directories(env.home() / ".ssh");
    fs::permissions(env.home() / ".ssh", fs::perms::owner_all);
    key_ = env.home() / ".ssh" / "corvane_test_key";

    Ran k1 = run_sync(
        {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "corvane-host", "-f", (d / "host_key").string()});
    // Both keys have empty passphrases, so neither the server nor the client prompts.
    Ran k2 = run_sync({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "corvane-user", "-f", key_.string()});
    if (k1.exit != 0 || k2.exit != 0) {
        ADD_FAILURE() << "ssh-keygen failed: " << k1.err << k2.err;
        return;
    }
    // The user's public key becomes the only entry in authorized_keys.
    write_file(d / "authorized_keys", read_file(key_.string() + ".pub"));
    port_ = free_port();

    write_file(d / "sshd_config", "Port " + port_text() +
                                      "\n"
                                      "ListenAddress 127.0.0.1\n"
                                      "HostKey " +
                                      (d / "host_key").string() +
                                      "\n"
                                      "AuthorizedKeysFile " +
                                      (d / "authorized_keys").string() +
                                      "\n"
                                      "PidFile none\n"
                                      "StrictModes no\n"
                                      "UsePAM no\n"
                                      "PermitRootLogin prohibit-password\n"
                                      "PubkeyAuthentication yes\n"
                                      "PasswordAuthentication no\n"
                                      "KbdInteractiveAuthentication no\n"
                                      "PermitUserRC no\n"
                                      "PermitUserEnvironment no\n"
                                      "PrintMotd no\n"
                                      "PrintLastLog no\n"
                                      "X11Forwarding no\n"
                                      "AllowTcpForwarding no\n"
                                      "AllowAgentForwarding no\n"
                                      "AcceptEnv none\n"
                                      "LogLevel VERBOSE\n"
                                      // Sessions must never read the real user's shell files.
                                      "SetEnv HOME=" +
                                      server_home().string() + "\n");

    // The "[host]:port" form is the one ssh looks up for a non-default port.
    std::string host_pub = first_two_fields(read_file(d / "host_key.pub"));
    write_file(d / "known_hosts", "[127.0.0.1]:" + port_text() + " " + host_pub + "\n");
    write_file(d / "known_hosts_empty", "");
    std::string block = "  HostName 127.0.0.1\n  Port " + port_text() + "\n  User " + user_ + "\n  IdentityFile " +
                        key_.string() + "\n";
    // Both aliases share the same connection block and differ only in their known_hosts file. ssh
    // keeps the first value it finds for each option, so the unknown alias's empty file takes
    // precedence over the "Host *" default.
    write_file(d / "ssh_config", "Host " + unknown_alias() + "\n" + block + "  UserKnownHostsFile " +
                                     (d / "known_hosts_empty").string() +
                                     "\n"
                                     "Host " +
                                     alias() + "\n" + block +
                                     "Host *\n"
                                     "  UserKnownHostsFile " +
                                     (d / "known_hosts").string() +
                                     "\n"
                                     "  GlobalKnownHostsFile /dev/null\n"
                                     "  IdentitiesOnly yes\n"
                                     "  IdentityAgent none\n"
                                     "  UpdateHostKeys no\n"
                                     "  LogLevel ERROR\n");
    // With -F, ssh reads only this file and skips the system and per-user config files.
    write_file(env.bin() / "ssh", "#!/bin/sh\nexec /usr/bin/ssh -F '" + (d / "ssh_config").string() + "' \"$@\"\n");
    make_executable(env.bin() / "ssh");

    // sshd re-executes itself and so needs its absolute path.
    std::string config = (d / "sshd_config").string();
    std::string logf = (d / "sshd.log").string();
    // -D keeps sshd in the foreground, so the spawned pid is the server itself and can be waited
    // on; -e sends its log to stderr.
    std::vector<std::string> argv_s{"/usr/sbin/sshd", "-D", "-e", "-f", config};
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // stdin comes from /dev/null, stdout goes to a truncated sshd.log created with mode 0600, and
    // stderr is duplicated from stdout.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, logf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno, hence g_strerror(rc).
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        ADD_FAILURE() << "could not start /usr/sbin/sshd: " << g_strerror(rc);
        return;
    }
    pid_ = pid;
    // Polls every 20 ms for up to 10 s. A WNOHANG wait that returns the pid means sshd has exited,
    // and pid_ is then cleared so the destructor will not signal a process that is already reaped.
    gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (!port_open(port_)) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            ADD_FAILURE() << "sshd exited at start-up:\n" << log();
            return;
        }
        if (g_get_monotonic_time() > deadline) {
            ADD_FAILURE() << "sshd did not listen on port " << port_ << ":\n" << log();
            // On timeout the process keeps running and pid_ is kept, so the destructor still stops
            // it.
            break;
        }
        g_usleep(20000);
    }
}

Sshd::~Sshd() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Waits again only when a signal interrupted the wait, so the server is reaped before dir_ is
    // removed.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
}

std::string Sshd::log() const { return read_file(dir_.path() / "sshd.log"); }

}  // namespace support
