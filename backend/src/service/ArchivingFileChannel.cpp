#include "service/ArchivingFileChannel.h"

#include "platform/files/DurableFile.h"

#include <Poco/DeflatingStream.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/Path.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vantorel {

namespace {

const std::string kCompressedSuffix = ".gz";

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool isArchiveNumber(const std::string& text) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// The names the file channel's rotation gives an archive, with or without the compressed suffix:
// "<log>.<n>" when archiving by number, "<log>.<YYYYMMDDhhmmssiii>" when archiving by time stamp, and
// "<log>.<YYYYMMDDhhmmssiii>.<n>" when two rotations fall into the same millisecond. Both forms count
// whatever the configured naming, so archives of a run that named them the other way are still purged.
// Anything else beside the log file ("vantorel.log.keep", an operator's copy) is not ours to touch.
bool isArchiveName(const std::string& name, const std::string& baseName) {
    const std::string prefix = baseName + ".";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
    std::string rest = name.substr(prefix.size());
    if (endsWith(rest, kCompressedSuffix)) rest.resize(rest.size() - kCompressedSuffix.size());
    if (isArchiveNumber(rest)) return true;
    constexpr std::size_t kStampDigits = 17;
    const std::string stamp = rest.substr(0, kStampDigits);
    return rest.size() > kStampDigits + 1 && rest[kStampDigits] == '.' && stamp.size() == kStampDigits &&
           isArchiveNumber(stamp) && isArchiveNumber(rest.substr(kStampDigits + 1));
}

std::vector<std::string> archiveNames(const std::string& folder, const std::string& baseName) {
    std::vector<std::string> names;
    try {
        for (Poco::DirectoryIterator it(folder), end; it != end; ++it) {
            if (isArchiveName(it.name(), baseName)) names.push_back(it.name());
        }
    } catch (const Poco::Exception&) {
        // A folder that cannot be listed has nothing to compress or purge this time.
    }
    return names;
}

// The folder of `path` without a trailing separator ("." for a bare file name), so that folder + "/" +
// name is always that folder's entry.
std::string folderOf(const std::string& path) {
    std::string folder = Poco::Path(path).parent().toString();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder.empty() ? "." : folder;
}

std::string archiveStem(const std::string& name) {
    return endsWith(name, kCompressedSuffix) ? name.substr(0, name.size() - kCompressedSuffix.size()) : name;
}

} // namespace

ArchivingFileChannel::ArchivingFileChannel(const std::string& path, bool compress, int purgeCount)
    : Poco::FileChannel(path),
      folder_(folderOf(path)),
      baseName_(Poco::Path(path).getFileName()),
      compress_(compress),
      purgeCount_(purgeCount) {
    if (purgeCount < 1) throw Poco::InvalidArgumentException("purge count must be 1 or more", std::to_string(purgeCount));
    worker_ = std::thread([this] { run(); });
}

ArchivingFileChannel::~ArchivingFileChannel() {
    {
        std::lock_guard<std::mutex> lock(workMutex_);
        stopping_ = true;
    }
    workChanged_.notify_all();
    worker_.join();
}

void ArchivingFileChannel::open() {
    Poco::FileChannel::open();
    // Archives left plain or unpurged by an earlier run (a stop during compression) are seen to at the
    // first open only. The channel is opened again after every line a full disk refused (GuardedLogFile):
    // a round of compression each time would read and deflate the archives once a line, for nothing.
    if (!seenToEarlierArchives_.exchange(true)) wake();
}

void ArchivingFileChannel::log(const Poco::Message& message) {
    bool rotated = false;
    {
        std::lock_guard<std::mutex> lock(renameMutex_);
        const Poco::UInt64 before = size();
        Poco::FileChannel::log(message);
        // A rotation leaves a file shorter than before; an empty one may have been rotated by time.
        rotated = before == 0 || size() < before;
    }
    if (rotated) wake();
}

bool ArchivingFileChannel::waitUntilSettled(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(workMutex_);
    return workChanged_.wait_for(lock, timeout, [this] { return !workPending_ && !working_; });
}

void ArchivingFileChannel::wake() {
    {
        std::lock_guard<std::mutex> lock(workMutex_);
        workPending_ = true;
    }
    workChanged_.notify_all();
}

void ArchivingFileChannel::run() {
    std::unique_lock<std::mutex> lock(workMutex_);
    for (;;) {
        workChanged_.wait(lock, [this] { return workPending_ || stopping_; });
        if (stopping_) return;
        workPending_ = false;
        working_ = true;
        lock.unlock();
        try {
            if (compress_) compressPlainArchives();
            purgeOldArchives();
        } catch (...) {
            // Out of memory or a stream failing in a way of its own: this round's archives wait for the
            // next rotation, and the service goes on (an exception here would end the process).
        }
        lock.lock();
        working_ = false;
        workChanged_.notify_all();
    }
}

void ArchivingFileChannel::compressPlainArchives() {
    for (const auto& name : archiveNames(folder_, baseName_)) {
        if (endsWith(name, kCompressedSuffix)) continue;
        {
            std::lock_guard<std::mutex> lock(workMutex_);
            if (stopping_) return;
        }
        compressArchive(name);
    }
}

// The compressed copy is written and synchronised beside the archive under a name that is no archive's,
// then, with renames held off, put in place under the archive's name of that moment (numbered archives
// move up while the copy is made), and only then is the plain archive removed. A failure keeps the plain
// archive; the next rotation tries again.
void ArchivingFileChannel::compressArchive(const std::string& name) {
    const std::string partial = folder_ + "/." + baseName_ + ".compressing";
    const int fd = ::open((folder_ + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return; // gone meanwhile
    struct stat source {};
    bool read = ::fstat(fd, &source) == 0;
    std::ostringstream compressed;
    if (read) {
        Poco::DeflatingOutputStream deflater(compressed, Poco::DeflatingStreamBuf::STREAM_GZIP);
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) read = false;
            if (n <= 0) break;
            deflater.write(buffer, n);
        }
        deflater.close();
        read = read && deflater.good() && compressed.good();
    }
    ::close(fd);
    if (!read) return;

    try {
        platform::writeSyncedFile(partial, compressed.str(), platform::FileAccess::Default);
    } catch (const Poco::Exception&) {
        ::unlink(partial.c_str());
        return;
    }

    std::lock_guard<std::mutex> lock(renameMutex_);
    std::string current;
    for (const auto& candidate : archiveNames(folder_, baseName_)) {
        struct stat now {};
        if (!endsWith(candidate, kCompressedSuffix) && ::stat((folder_ + "/" + candidate).c_str(), &now) == 0 &&
            now.st_ino == source.st_ino && now.st_dev == source.st_dev) {
            current = candidate;
            break;
        }
    }
    if (current.empty()) {
        ::unlink(partial.c_str()); // the archive was removed while it was compressed
        return;
    }
    const std::string target = folder_ + "/" + current + kCompressedSuffix;
    try {
        platform::renameSynced(partial, target);
    } catch (const Poco::Exception&) {
        ::unlink(partial.c_str());
        return;
    }
    // The compressed archive keeps the time of its last line, which orders the archives for purging.
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    ::utimensat(AT_FDCWD, target.c_str(), times, 0);
    ::unlink((folder_ + "/" + current).c_str());
}

void ArchivingFileChannel::purgeOldArchives() {
    std::lock_guard<std::mutex> lock(renameMutex_);
    // One entry per archive, whether plain, compressed or both, dated by its newest file.
    std::map<std::string, struct timespec> newestByStem;
    for (const auto& name : archiveNames(folder_, baseName_)) {
        struct stat info {};
        if (::stat((folder_ + "/" + name).c_str(), &info) != 0) continue;
        auto& newest = newestByStem.try_emplace(archiveStem(name), info.st_mtim).first->second;
        if (info.st_mtim.tv_sec > newest.tv_sec ||
            (info.st_mtim.tv_sec == newest.tv_sec && info.st_mtim.tv_nsec > newest.tv_nsec)) {
            newest = info.st_mtim;
        }
    }
    if (newestByStem.size() <= static_cast<std::size_t>(purgeCount_)) return;

    std::vector<std::pair<struct timespec, std::string>> byAge;
    for (const auto& [stem, time] : newestByStem) byAge.emplace_back(time, stem);
    // Newest first; equal times fall back on the name, which for time-stamped archives is the time again.
    std::sort(byAge.begin(), byAge.end(), [](const auto& a, const auto& b) {
        if (a.first.tv_sec != b.first.tv_sec) return a.first.tv_sec > b.first.tv_sec;
        if (a.first.tv_nsec != b.first.tv_nsec) return a.first.tv_nsec > b.first.tv_nsec;
        return a.second > b.second;
    });
    for (std::size_t i = static_cast<std::size_t>(purgeCount_); i < byAge.size(); ++i) {
        const std::string stem = folder_ + "/" + byAge[i].second;
        ::unlink(stem.c_str());
        ::unlink((stem + kCompressedSuffix).c_str());
    }
}

} // namespace vantorel
