#pragma once

#include <memory>
#include <string>

namespace vantorel::test {

// A JACK server with the dummy driver (no sound card, exact period timing) for the life of the object,
// under a server name no other live test uses (one of a few slots, so that JACK's server registry never
// fills up with names of servers that died). The constructor points this process
// at it (JACK_DEFAULT_SERVER) and returns once the server answers; the destructor kills it by its process
// id and reaps it; the server also ends when the thread that created it ends (a crashed test leaves no
// server behind), so create it on the thread that outlives it. Tests that use it start with
// VANTOREL_REQUIRE_PEER("jackd").
class JackDummyServer {
public:
    explicit JackDummyServer(unsigned int sampleRate = 48000, unsigned int periodFrames = 256);
    ~JackDummyServer();
    JackDummyServer(const JackDummyServer&) = delete;
    JackDummyServer& operator=(const JackDummyServer&) = delete;

    const std::string& name() const { return name_; }
    bool running() const;
    // Stops the server now, without waiting for its clients, and reaps it.
    void kill();
    // Suspends the server process (it then answers no client, the way a wedged server looks), and lets it
    // go on again.
    void freeze();
    void thaw();

private:
    static constexpr int kSlotCount = 6;

    bool launch(unsigned int sampleRate, unsigned int periodFrames);
    bool exited() const;

    std::string name_;
    int pid_ = -1;
    int lockFd_ = -1;
    mutable bool exited_ = false;
};

} // namespace vantorel::test
