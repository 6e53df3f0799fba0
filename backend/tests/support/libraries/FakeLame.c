/* A stand-in for LAME, opened by the tests in LAME's place: it records every call with its arguments as
 * one text line and answers as the test told it to. Built three times: complete, without lame_set_msgf
 * and lame_close (FAKE_LAME_WITHOUT_MSGF_AND_CLOSE) and without get_lame_version
 * (FAKE_LAME_WITHOUT_VERSION). The control functions (fake_lame_*) are reached by name like LAME's. */
#include <lame.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#define FAKE_EXPORT __attribute__((visibility("default")))

enum { kMaxCalls = 256, kLineBytes = 160, kMaxHandles = 64 };

static char calls[kMaxCalls][kLineBytes];
static int callCount;
/* Handles are addresses into this array; a line names a handle by its number (1 for the first). */
static char handles[kMaxHandles];
static int handlesGiven;

static int initReturnsNone;
static int initParamsResult;
static int encodeResult;
static int flushResult;
static lame_report_function reporters[3];

static void record(const char* format, ...) {
    if (callCount >= kMaxCalls) return;
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(calls[callCount++], kLineBytes, format, arguments);
    va_end(arguments);
}

static int handleNumber(const lame_global_flags* gfp) {
    return (int)((const char*)gfp - handles) + 1;
}

/* Calls a report function the way LAME does, with its arguments as a va_list. */
static void callReporter(lame_report_function reporter, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    reporter(format, arguments);
    va_end(arguments);
}

FAKE_EXPORT void fake_lame_reset(void) {
    callCount = 0;
    handlesGiven = 0;
    initReturnsNone = 0;
    initParamsResult = 0;
    encodeResult = 0;
    flushResult = 0;
    memset(reporters, 0, sizeof reporters);
}
FAKE_EXPORT int fake_lame_call_count(void) { return callCount; }
FAKE_EXPORT const char* fake_lame_call(int index) { return index >= 0 && index < callCount ? calls[index] : ""; }
FAKE_EXPORT void fake_lame_set_init_returns_none(int none) { initReturnsNone = none; }
FAKE_EXPORT void fake_lame_set_init_params_result(int result) { initParamsResult = result; }
FAKE_EXPORT void fake_lame_set_encode_result(int result) { encodeResult = result; }
FAKE_EXPORT void fake_lame_set_flush_result(int result) { flushResult = result; }

FAKE_EXPORT lame_global_flags* lame_init(void) {
    if (initReturnsNone || handlesGiven >= kMaxHandles) {
        record("lame_init -> none");
        return 0;
    }
    lame_global_flags* gfp = (lame_global_flags*)&handles[handlesGiven++];
    record("lame_init -> #%d", handleNumber(gfp));
    return gfp;
}

static int setReporter(int which, const char* name, lame_global_flags* gfp, lame_report_function f) {
    reporters[which] = f;
    record("%s #%d %s", name, handleNumber(gfp), f ? "function" : "none");
    return 0;
}

FAKE_EXPORT int lame_set_errorf(lame_global_flags* gfp, lame_report_function f) {
    return setReporter(0, "lame_set_errorf", gfp, f);
}
FAKE_EXPORT int lame_set_debugf(lame_global_flags* gfp, lame_report_function f) {
    return setReporter(1, "lame_set_debugf", gfp, f);
}
#ifndef FAKE_LAME_WITHOUT_MSGF_AND_CLOSE
FAKE_EXPORT int lame_set_msgf(lame_global_flags* gfp, lame_report_function f) {
    return setReporter(2, "lame_set_msgf", gfp, f);
}
#endif

#define FAKE_SETTER(name, type)                                      \
    FAKE_EXPORT int name(lame_global_flags* gfp, type value) {      \
        record(#name " #%d %d", handleNumber(gfp), (int)value);      \
        return 0;                                                    \
    }
FAKE_SETTER(lame_set_in_samplerate, int)
FAKE_SETTER(lame_set_out_samplerate, int)
FAKE_SETTER(lame_set_num_channels, int)
FAKE_SETTER(lame_set_brate, int)
FAKE_SETTER(lame_set_mode, MPEG_mode)
FAKE_SETTER(lame_set_quality, int)
FAKE_SETTER(lame_set_bWriteVbrTag, int)

FAKE_EXPORT int lame_init_params(lame_global_flags* gfp) {
    record("lame_init_params #%d -> %d", handleNumber(gfp), initParamsResult);
    /* Real LAME reports its settings here: whatever the encoder installed must keep it quiet. */
    for (int which = 0; which < 3; ++which)
        if (reporters[which]) callReporter(reporters[which], "fake LAME report %d: %s\n", which, "settings");
    return initParamsResult;
}

/* Fills the first bytes with a pattern the test can recognise: 0, 1, 2, ... */
static int answer(unsigned char* out, int size, int result) {
    for (int i = 0; i < result && i < size; ++i) out[i] = (unsigned char)i;
    return result;
}

FAKE_EXPORT int lame_encode_buffer_interleaved_ieee_float(lame_global_flags* gfp, const float pcm[], const int frames,
                                                          unsigned char* out, const int size) {
    record("lame_encode_buffer_interleaved_ieee_float #%d frames %d bytes %d first %.3f %.3f", handleNumber(gfp),
           frames, size, pcm[0], pcm[1]);
    return answer(out, size, encodeResult);
}

FAKE_EXPORT int lame_encode_buffer_ieee_float(lame_global_flags* gfp, const float left[], const float right[],
                                              const int frames, unsigned char* out, const int size) {
    record("lame_encode_buffer_ieee_float #%d frames %d bytes %d %s first %.3f", handleNumber(gfp), frames, size,
           left == right ? "same-buffer" : "two-buffers", left[0]);
    return answer(out, size, encodeResult);
}

FAKE_EXPORT int lame_encode_flush_nogap(lame_global_flags* gfp, unsigned char* out, int size) {
    record("lame_encode_flush_nogap #%d bytes %d", handleNumber(gfp), size);
    return answer(out, size, flushResult);
}

#ifndef FAKE_LAME_WITHOUT_MSGF_AND_CLOSE
FAKE_EXPORT int lame_close(lame_global_flags* gfp) {
    record("lame_close #%d", handleNumber(gfp));
    return 0;
}
#endif

#ifndef FAKE_LAME_WITHOUT_VERSION
FAKE_EXPORT const char* get_lame_version(void) { return "3.100-fake"; }
#endif
