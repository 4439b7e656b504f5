#pragma once
// A real sshd on 127.0.0.1 for one test, and a client set up to reach it.
//
// The server runs as the current user (root in CI) on a free port with its own
// host key, authorized_keys and config; remote sessions get HOME = server_home().
// The client side lives in an IsolatedEnv: the user key is written to
// ~/.ssh/corvane_test_key (with .pub) in the isolated HOME, and an `ssh`
// wrapper in the bin folder runs /usr/bin/ssh with our own config file (ssh
// takes ~ from the password database, not HOME, so an isolated ~/.ssh/config
// would never be read). That config pins the known_hosts file, turns off the
// agent and defines two aliases:
//   alias()         -> this server, host key known;
//   unknown_alias() -> this server, host key NOT known (empty known_hosts).
// A plain destination "user@127.0.0.1" with "-p port" also works.
#include <filesystem>
#include <string>

#include "support/support.hpp"

namespace support {

class Sshd {
public:
    explicit Sshd(const IsolatedEnv& env);
    ~Sshd();
    Sshd(const Sshd&) = delete;
    Sshd& operator=(const Sshd&) = delete;

    bool running() const { return pid_ > 0; }  // false: start-up failed (the test has failed already)
    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }
    const std::string& user() const { return user_; }
    std::string destination() const { return user_ + "@127.0.0.1"; }
    std::string alias() const { return "corvane-sshd"; }
    std::string unknown_alias() const { return "corvane-sshd-unknown"; }
    std::string identity() const { return "~/.ssh/corvane_test_key"; }  // as a user would type it
    fs::path key_path() const { return key_; }
    fs::path server_home() const { return dir_.path() / "server-home"; }
    std::string log() const;  // sshd's own log, for failure messages

private:
    TempDir dir_;
    fs::path key_;
    std::string user_;
    int port_ = 0;
    int pid_ = -1;
};

}  // namespace support
