#pragma once
// Helper servers for the notification tests: a child process killed and
// reaped when it goes, a session bus of the test's own, and a notification
// server on it.
#include <glib.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/support.hpp"

namespace support {

// A helper server started with its own environment additions, its standard
// error discarded; killed and reaped when it goes.
class Daemon {
public:
    Daemon(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env_add,
           bool capture_stdout);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    // The first line of its standard output, waiting at most `timeout_ms`.
    std::optional<std::string> first_line(int timeout_ms);

private:
    bool ok_ = false;
    GPid pid_ = 0;
    int out_ = -1;
    std::string error_;
};

// A session bus of our own, with no activatable services: nothing answers
// for notifications unless a test starts a server on it. The address is
// empty when the bus did not start.
class PrivateBus {
public:
    PrivateBus();
    const std::string& address() const { return address_; }
    // A folder that lives as long as the bus.
    const fs::path& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    std::unique_ptr<Daemon> daemon_;
    std::string address_;
};

// `argv` run on `address`'s bus.
Ran on_bus(const std::string& address, std::vector<std::string> argv);

// dunst on a private bus, showing on no monitor in particular.
class NotificationServer {
public:
    explicit NotificationServer(const PrivateBus& bus);
    bool ok() const { return daemon_.ok(); }
    const std::string& error() const { return daemon_.error(); }
    // Waits until it answers on its bus.
    bool ready(unsigned timeout_ms = 10000) const;

private:
    static std::vector<std::string> argv(const PrivateBus& bus);
    std::string address_;
    Daemon daemon_;
};

}  // namespace support
