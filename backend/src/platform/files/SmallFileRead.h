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

// Reads the file at `path` when it is a regular file of at most `maxBytes` bytes. Its type is checked
// before it is opened, so a pipe (which would wait for a writer), a folder or a device is never opened:
// opening some devices acts ("/dev/watchdog" starts the host's watchdog), and one that never ends
// ("/dev/zero") would fill the reader. It is checked again on the open file, which is opened without
// blocking.
SmallFileRead readSmallRegularFile(const std::string& path, std::size_t maxBytes);

// What readSmallRegularFile would come to now, without reading: the same checks and the same open, then
// the file is closed unread. Outcome::Read (with an empty text) means that it can be read. A watcher uses
// it to tell, between changes of a file it does not read again, whether the file can still be read.
SmallFileRead checkSmallRegularFile(const std::string& path, std::size_t maxBytes);

} // namespace vantorel::platform
