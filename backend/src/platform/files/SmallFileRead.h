#pragma once

#include <cstddef>
#include <string>

namespace vantorel::platform {

// What reading a small text file that someone else writes (a title file of the playout) came to.
struct SmallFileRead {
    enum class Outcome {
        Read,        // text holds the whole file
        Missing,     // no file there
        NotRegular,  // a folder, a device, a pipe or a socket: not read at all
        TooLarge,    // larger than the limit: not read
        Failed,      // could not be opened or read; error says why
    };
    Outcome outcome = Outcome::Failed;
    std::string text;
    std::string error;
};

// Reads the file at `path` when it is a regular file of at most `maxBytes` bytes. It is opened without
// blocking and checked on the open handle, so a pipe put there (which would wait for a writer) or a
// device that never ends ("/dev/zero") is refused at once instead of holding or filling the reader.
SmallFileRead readSmallRegularFile(const std::string& path, std::size_t maxBytes);

} // namespace vantorel::platform
