// A private session bus with a real gnome-keyring-daemon on it, its login
// keyring created and unlocked with a test password, for the vault tests.
// The bus has no activatable services, so a stopped daemon stays stopped.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zoq::test {

class KeyringSession {
public:
    KeyringSession();
    ~KeyringSession();
    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;

    // "DBUS_SESSION_BUS_ADDRESS=..." and the keyring's HOME/XDG_RUNTIME_DIR,
    // for a child process (the harness) that should use this keyring.
    std::vector<std::string> env() const;
    const std::string& bus_address() const { return bus_address_; }
    // Ends the keyring daemon; the bus stays.
    void stop_keyring();

private:
    void start();

    std::filesystem::path root_;
    std::string bus_address_;
    int bus_pid_ = -1;
    int keyring_pid_ = -1;
};

}  // namespace zoq::test
