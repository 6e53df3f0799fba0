#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantorel::test {

// True when the environment variable CI is set (the CI run): a test that needs a peer program or
// server must then fail, never skip, when the peer is missing.
bool runningInCi();

// True when `program` is found on PATH.
bool peerAvailable(const std::string& program);

struct PeerResult {
    int exitCode = -1;
    std::string output; // standard output and standard error together
};

// Runs a peer program (sox, ffmpeg, ...) as a child process without a shell and waits for it, at most
// kPeerSeconds: a peer that hangs is killed and its output says so, so the test fails instead of hanging.
constexpr int kPeerSeconds = 300;
PeerResult runPeer(const std::string& program, const std::vector<std::string>& arguments);

// Raw 32-bit float files, the form peers read with "-f f32le" (ffmpeg) or "-t raw -e floating-point -b 32" (sox).
void writeRawFloat(const std::string& path, const std::vector<float>& samples);
std::vector<float> readRawFloat(const std::string& path);

// A fresh folder below the system's temporary folder, removed with everything in it on destruction.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

} // namespace vantorel::test

// Fails the test when a peer program is missing: scripts/bootstrap installs every peer the tests use, so
// a missing one is a broken set-up, never a reason to pass.
#define VANTOREL_REQUIRE_PEER(program)                                                              \
    do {                                                                                            \
        if (!::vantorel::test::peerAvailable(program)) {                                            \
            FAIL() << "peer program '" << (program) << "' is missing (scripts/bootstrap installs it)"; \
        }                                                                                           \
    } while (false)
