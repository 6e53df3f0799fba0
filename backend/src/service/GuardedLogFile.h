#pragma once

#include <Poco/Channel.h>
#include <Poco/Formatter.h>
#include <Poco/Timestamp.h>
#include <Poco/Mutex.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace vantorel {

// The log file behind a guard, so that logging never fails its caller: a line the file channel cannot
// take (a full disk, an I/O error) is dropped and counted instead of thrown into whatever was logging.
// The first dropped line is reported on the console at once, the count once a minute after that, and the
// file is reopened for the next line, so logging resumes by itself once there is room again; the first
// line the file takes then says how many lines it lacks and between which times they were logged, so that
// the hole is never silent. A folder that is missing (it could not be made when logging was set up) is made
// again with the next line, so the file is opened once its folder can be written. When the log path stops being a regular file (something else was put in its
// place), the file is left alone for good: rotating or compressing a device or a pipe would never end.
class GuardedLogFile : public Poco::Channel {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `file` writes `path`; `console` receives the reports. `clock` is the steady clock unless a test
    // gives its own. `formatter` formats the guard's own line about lost lines as the file's other lines
    // are (they reach the guard formatted); without one it goes in as its plain text.
    GuardedLogFile(Poco::Channel::Ptr file, std::string path, Poco::Channel::Ptr console, Clock clock = {},
                   Poco::Formatter::Ptr formatter = nullptr);

    void open() override;
    void close() override;
    void log(const Poco::Message& message) override;

    // Lines dropped since the start.
    std::uint64_t droppedLines() const;

    // Tells the console now how many lines were dropped since its last report (nothing when none were): a
    // stop calls it before its last line, after which nothing more is said.
    void reportDropped();

protected:
    ~GuardedLogFile() override;

private:
    void report(const std::string& text);
    // The caller holds mutex_: makes the log file's folder when it is not there; throws when it cannot.
    void makeFolder();
    // The caller holds mutex_: writes the line that names the lines the file lacks; throws like the file.
    void writeLostLinesNote();

    Poco::Channel::Ptr file_;
    const std::string path_;
    Poco::Channel::Ptr console_;
    Clock clock_;

    mutable Poco::FastMutex mutex_;
    bool abandoned_ = false;
    std::uint64_t droppedTotal_ = 0;
    std::uint64_t droppedUnreported_ = 0;
    bool reportDue_ = false;
    std::chrono::steady_clock::time_point lastReport_{};
    Poco::Formatter::Ptr formatter_;
    // The lines the file lacks since it last took one: how many, when the first and the last were logged
    // and why the last could not be written.
    std::uint64_t missingInFile_ = 0;
    Poco::Timestamp firstMissing_;
    Poco::Timestamp lastMissing_;
    std::string missingReason_;
};

} // namespace vantorel
