#pragma once

namespace vantorel {

// The recorder that writes the processed programme to hourly WAV files. The engine owns it; its
// writer thread, block ring and settings come with the block handler's hand-off to the consumers.
class FileWriter {
public:
    FileWriter();
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;
};

} // namespace vantorel
