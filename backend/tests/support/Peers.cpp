/*
 * Helpers for tests that drive outside programs. They find a program on PATH, run one under a time
 * limit with its stdout and stderr captured together, write and read raw float samples, and
 * provide a temporary folder that lasts as long as its object. Every external command goes through
 * runPeer, so its time limit applies to all of them.
 */
#include "support/Peers.h"

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>
#include <Poco/TemporaryFile.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vantorel::test {

bool runningInCi() {
    const char* ci = std::getenv("CI");
    // A CI variable that is set but empty counts as not running in CI.
    return ci != nullptr && *ci != '\0';
}

bool peerAvailable(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return false;
    }
    std::stringstream folders(path);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        Poco::File candidate(folder + "/" + program);
        if (candidate.exists() && candidate.isFile() && candidate.canExecute()) {
            return true;
        }
    }
    return false;
}

PeerResult runPeer(const std::string& program, const std::vector<std::string>& arguments) {
    // coreutils' timeout bounds the run (and its output pipe) without a watcher thread of our own.
    std::vector<std::string> bounded{"--kill-after=10", std::to_string(kPeerSeconds), program};
    bounded.insert(bounded.end(), arguments.begin(), arguments.end());
    Poco::Pipe outPipe;
    // stdout and stderr share one pipe, so the captured output holds both, interleaved.
    Poco::ProcessHandle handle = Poco::Process::launch("timeout", bounded, nullptr, &outPipe, &outPipe);
    PeerResult result;
    Poco::PipeInputStream output(outPipe);
    // All output is read until the pipe closes before waiting, so a program that writes a lot
    // cannot block on a full pipe that nothing is reading.
    Poco::StreamCopier::copyToString(output, result.output);
    result.exitCode = handle.wait();
    // 124: timeout stopped it; 137: it had to be killed after ignoring the stop.
    if (result.exitCode == 124 || result.exitCode == 137) {
        result.output += "\n[peer '" + program + "' did not finish within " + std::to_string(kPeerSeconds) + " s]";
    }
    return result;
}

void writeRawFloat(const std::string& path, const std::vector<float>& samples) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * sizeof(float)));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::vector<float> readRawFloat(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    const auto bytes = static_cast<std::size_t>(in.tellg());
    // A trailing partial sample is dropped: a 10-byte file gives 2 floats.
    std::vector<float> samples(bytes / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
    return samples;
}

// tempName only yields a unique path; the folder itself is created here.
TemporaryFolder::TemporaryFolder() : path_(Poco::TemporaryFile::tempName()) {
    Poco::File(path_).createDirectories();
}

TemporaryFolder::~TemporaryFolder() {
    try {
        Poco::File(path_).remove(true);
    } catch (...) {
        // A folder that cannot be removed is left behind in the temporary folder; the test result stands.
    }
}

} // namespace vantorel::test
