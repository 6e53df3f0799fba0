#pragma once

#include <jack/jack.h>

#include <map>
#include <set>
#include <string>

namespace vantorel::test {

// A JACK client of the test's own that reads the server's port graph, so that a test checks what the server
// connected rather than what the code under test reports. With `inputPorts` it also stands for a device that
// only plays (input ports and nothing to capture from, like a meter). Reaches the server named by
// JACK_DEFAULT_SERVER (the JackDummyServer fixture sets it).
class JackGraph {
public:
    // Throws std::runtime_error when the server cannot be reached or the ports cannot be registered.
    explicit JackGraph(const std::string& name, unsigned int inputPorts = 0);
    ~JackGraph();
    JackGraph(const JackGraph&) = delete;
    JackGraph& operator=(const JackGraph&) = delete;

    // Every audio port of the clients whose names begin with `prefix`, with the ports it is connected to.
    std::map<std::string, std::set<std::string>> connections(const std::string& prefix) const;

private:
    jack_client_t* client_ = nullptr;
};

} // namespace vantorel::test
