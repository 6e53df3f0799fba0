#pragma once

// Header-only: what the process writes to its standard error (file descriptor 2, whoever writes it: a
// library's own fprintf included) while the object lives, kept in a temporary file and readable at any
// time; the destructor puts the original standard error back.

#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace vantorel::test {

class StandardErrorCapture {
public:
    StandardErrorCapture() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        if (file_ == nullptr) throw std::runtime_error("no temporary file for the standard error");
        saved_ = ::dup(STDERR_FILENO);
        if (saved_ < 0 || ::dup2(::fileno(file_), STDERR_FILENO) < 0) {
            std::fclose(file_);
            throw std::runtime_error("cannot redirect the standard error");
        }
    }
    ~StandardErrorCapture() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        std::fclose(file_);
    }
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

    // Everything written so far.
    std::string text() const {
        std::fflush(stderr);
        std::string all;
        char buffer[4096];
        const int fd = ::fileno(file_);
        off_t at = 0;
        for (;;) {
            const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
            if (n <= 0) break;
            all.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
        return all;
    }

private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

} // namespace vantorel::test
