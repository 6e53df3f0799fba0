#pragma once

#include "platform/libraries/SharedLibrary.h"

#include <cstdarg>
#include <mutex>
#include <string>

struct lame_global_struct;

namespace vantorel {

// The LAME entry points the MP3 encoder calls, as LAME declares them (LameLibrary.cpp checks them
// against LAME's own header).
struct LameEntryPoints {
    using Handle = lame_global_struct*;
    using ReportFunction = void (*)(const char* format, va_list arguments);

    Handle (*lame_init)() = nullptr;
    int (*lame_set_errorf)(Handle, ReportFunction) = nullptr;
    int (*lame_set_debugf)(Handle, ReportFunction) = nullptr;
    int (*lame_set_msgf)(Handle, ReportFunction) = nullptr;
    int (*lame_set_in_samplerate)(Handle, int) = nullptr;
    int (*lame_set_out_samplerate)(Handle, int) = nullptr;
    int (*lame_set_num_channels)(Handle, int) = nullptr;
    int (*lame_set_brate)(Handle, int) = nullptr;
    int (*lame_set_mode)(Handle, int) = nullptr; // LAME's MPEG_mode: 0 stereo, 3 mono
    int (*lame_set_quality)(Handle, int) = nullptr;
    int (*lame_set_bWriteVbrTag)(Handle, int) = nullptr;
    int (*lame_init_params)(Handle) = nullptr;
    int (*lame_encode_buffer_interleaved_ieee_float)(Handle, const float* pcm, int frames, unsigned char* out,
                                                     int outSize) = nullptr;
    int (*lame_encode_buffer_ieee_float)(Handle, const float* left, const float* right, int frames,
                                         unsigned char* out, int outSize) = nullptr;
    int (*lame_encode_flush_nogap)(Handle, unsigned char* out, int outSize) = nullptr;
    int (*lame_close)(Handle) = nullptr;
    // Optional: only the load line reads it.
    const char* (*get_lame_version)() = nullptr;
};

// LAME, opened at run time: a machine without it still streams every other codec, and the library can be
// replaced without rebuilding the service (LGPL). The library is opened by the first call that needs it,
// once however many stream workers reach that call together, and stays loaded for the life of the
// process (it is never closed: encoders point into it). A library installed later is seen only after a
// restart.
class LameLibrary {
public:
    // What the service opens, on the loader's ordinary search path.
    static constexpr const char* kFileName = "libmp3lame.so.0";

    // The process's library, kFileName; created on first use and never released.
    static LameLibrary& processLibrary();

    // A library to be opened from `fileName` (a bare name or a path) at its first use. Tests open
    // libraries of their own this way.
    explicit LameLibrary(std::string fileName);
    LameLibrary(const LameLibrary&) = delete;
    LameLibrary& operator=(const LameLibrary&) = delete;

    // Each of these opens the library first if that has not happened yet: the first caller opens it,
    // resolves the entry points and writes the one line on "vantorel.stream" that says whether MP3
    // encoding is available; callers that arrive meanwhile wait for it.

    // True when the library opened and has every required entry point.
    bool usable();
    // Why MP3 encoding is unavailable; empty when the library is usable.
    const std::string& error();
    // The resolved entry points (null where missing). Only meant to be called when usable.
    const LameEntryPoints& entryPoints();

    const std::string& fileName() const noexcept { return fileName_; }

private:
    void ensureLoaded();
    void load();
    void logLoadResult() const;

    std::string fileName_;
    std::once_flag loaded_;
    platform::SharedLibrary library_;
    LameEntryPoints entryPoints_;
    bool usable_ = false;
    std::string error_;
};

// Empty when LAME is usable, else why MP3 encoding is unavailable; opens the library if that has not
// happened yet.
std::string mp3UnavailableReason(LameLibrary& library = LameLibrary::processLibrary());

} // namespace vantorel
