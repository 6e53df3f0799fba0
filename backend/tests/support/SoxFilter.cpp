/*
 * Runs a mono float signal through sox as a reference filter. The signal is written as a raw
 * 32-bit float file in a temporary folder, and sox reads it and writes the filtered result in the
 * same raw format. The output is then read back and checked to have the input's length.
 */
#include "support/SoxFilter.h"

#include <stdexcept>

namespace vantorel::test {

std::vector<float> soxFilter(const std::vector<float>& mono, double rate, const std::vector<std::string>& effect) {
    TemporaryFolder folder;
    const std::string in = folder.file("in.f32");
    const std::string out = folder.file("out.f32");
    writeRawFloat(in, mono);
    // Raw files carry no header, so sox needs the format for both input and output; the rate is
    // truncated to a whole number.
    const std::vector<std::string> raw{"-t", "raw", "-e", "floating-point", "-b", "32", "-c", "1",
                                       "-r", std::to_string(static_cast<int>(rate))};
    std::vector<std::string> arguments{"-D", "-V1"};
    arguments.insert(arguments.end(), raw.begin(), raw.end());
    arguments.push_back(in);
    arguments.insert(arguments.end(), raw.begin(), raw.end());
    arguments.push_back(out);
    arguments.insert(arguments.end(), effect.begin(), effect.end());
    const PeerResult result = runPeer("sox", arguments);
    if (result.exitCode != 0) throw std::runtime_error("sox failed: " + result.output);
    std::vector<float> filtered = readRawFloat(out);
    // A different length would misalign sample-by-sample comparisons with the stage under test.
    if (filtered.size() != mono.size()) throw std::runtime_error("sox returned a different length: " + result.output);
    return filtered;
}

} // namespace vantorel::test
