/*
 * Opens a JACK client of its own on a running server, optionally with input ports that only
 * receive, and reads the server's current port graph on demand. The constructor closes the client
 * before each throw, since the destructor never runs for a half-built object.
 */
#include "support/JackGraph.h"

#include <stdexcept>

namespace vantorel::test {

JackGraph::JackGraph(const std::string& name, unsigned int inputPorts) {
    jack_status_t status{};
    client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (client_ == nullptr) throw std::runtime_error("JackGraph: cannot reach the JACK server");
    for (unsigned int c = 0; c < inputPorts; ++c) {
        // Names count from 1: two ports give in_1 and in_2.
        if (jack_port_register(client_, ("in_" + std::to_string(c + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                               JackPortIsInput, 0) == nullptr) {
            jack_client_close(client_);
            throw std::runtime_error("JackGraph: cannot register ports");
        }
    }
    if (jack_activate(client_) != 0) {
        jack_client_close(client_);
        throw std::runtime_error("JackGraph: cannot activate");
    }
}

JackGraph::~JackGraph() {
    jack_deactivate(client_);
    jack_client_close(client_);
}

std::map<std::string, std::set<std::string>> JackGraph::connections(const std::string& prefix) const {
    std::map<std::string, std::set<std::string>> result;
    const char** ports = jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, 0);
    if (ports == nullptr) return result;
    for (const char** port = ports; *port != nullptr; ++port) {
        const std::string name = *port;
        // A starts-with test on the full "client:port" name; an empty prefix keeps every audio
        // port.
        if (name.rfind(prefix, 0) != 0) continue;
        // The entry is made before peers are looked up, so an unconnected port still appears with
        // an empty set.
        std::set<std::string>& peers = result[name];
        const char** connected = jack_port_get_all_connections(client_, jack_port_by_name(client_, *port));
        if (connected == nullptr) continue;
        for (const char** peer = connected; *peer != nullptr; ++peer) peers.insert(*peer);
        jack_free(connected);
    }
    jack_free(ports);
    return result;
}

} // namespace vantorel::test
