#pragma once

// Header-only: a temporary data root for the built service, as the tests that run the executable need
// it: a ProgramData folder holding the service's own folder and a vantorel.cfg on a free port.

#include "support/FreePort.h"
#include "support/Peers.h"

#include <Poco/File.h>

#include <fstream>
#include <string>

namespace vantorel::test {

class ServiceHome {
public:
    // The engine on JACK (the server the tests start; no real-time scheduling), or left off.
    enum class Audio { Jack, Off };

    // bindAddress "0.0.0.0" lets a browser of the tests' network namespace in as well; extraLines are
    // appended to vantorel.cfg as they are.
    explicit ServiceHome(Audio audio = Audio::Jack, const std::string& bindAddress = "127.0.0.1",
                         const std::string& extraLines = {})
        : root_(programData_.path() + "/Orrisfield/Quillbrook/Vantorel"), port_(freePort()) {
        Poco::File(root_ + "/config").createDirectories();
        std::ofstream cfg(configFile());
        cfg << "port = " << port_ << "\nbindAddress = " << bindAddress << "\n";
        if (audio == Audio::Jack) {
            cfg << "vantorel.enabled = true\nvantorel.api = asio\nvantorel.deviceIn = system\n"
                << "vantorel.deviceOut = system\nvantorel.realtime = false\n";
        } else {
            cfg << "vantorel.enabled = false\n";
        }
        cfg << extraLines;
    }

    // What the service reads as PROGRAMDATA.
    std::string programData() const { return programData_.path(); }
    // The service's own folder under it.
    const std::string& root() const { return root_; }
    std::string configFile() const { return root_ + "/config/vantorel.cfg"; }
    std::string settingsFile() const { return root_ + "/config/settings.json"; }
    unsigned short port() const { return port_; }
    std::string localUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    // The console line the service prints once it listens on loopback.
    std::string readyLine() const { return "ready: " + localUrl(); }

private:
    TemporaryFolder programData_;
    std::string root_;
    unsigned short port_;
};

} // namespace vantorel::test
