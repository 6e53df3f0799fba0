#pragma once

#include "platform/libraries/SharedLibrary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantorel::test {

// The fake LAME the tests build (support/libraries/FakeLame.c), in its three forms, and the control of
// its recorder. The control opens the same file as the LameLibrary under test, so both reach one copy of
// the fake and its record. Include only where VANTOREL_TEST_LIBRARY_DIR is defined.
class FakeLame {
public:
    static std::string path(const char* variant) {
        return std::string(VANTOREL_TEST_LIBRARY_DIR) + "/libfake_lame_" + variant + ".so";
    }
    static std::string complete() { return path("complete"); }
    static std::string withoutMsgfAndClose() { return path("without_msgf_and_close"); }
    static std::string withoutVersion() { return path("without_version"); }

    explicit FakeLame(const std::string& file = complete()) : library_(file) {
        EXPECT_TRUE(library_.isOpen()) << library_.loaderError();
        reset_ = library_.function<void (*)()>("fake_lame_reset");
        callCount_ = library_.function<int (*)()>("fake_lame_call_count");
        call_ = library_.function<const char* (*)(int)>("fake_lame_call");
        initReturnsNone_ = library_.function<void (*)(int)>("fake_lame_set_init_returns_none");
        initParamsResult_ = library_.function<void (*)(int)>("fake_lame_set_init_params_result");
        encodeResult_ = library_.function<void (*)(int)>("fake_lame_set_encode_result");
        flushResult_ = library_.function<void (*)(int)>("fake_lame_set_flush_result");
        EXPECT_TRUE(reset_ && callCount_ && call_ && initReturnsNone_ && initParamsResult_ && encodeResult_ &&
                    flushResult_);
        reset();
    }

    // Forgets the calls and answers as a fresh fake: handles from #1, init succeeds, encoding yields 0.
    void reset() { reset_(); }
    void initReturnsNone(bool none) { initReturnsNone_(none ? 1 : 0); }
    void initParamsResult(int result) { initParamsResult_(result); }
    void encodeResult(int bytes) { encodeResult_(bytes); }
    void flushResult(int bytes) { flushResult_(bytes); }

    // Every call since the last reset, one line each, with its handle number and arguments.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        for (int i = 0; i < callCount_(); ++i) lines.emplace_back(call_(i));
        return lines;
    }

private:
    platform::SharedLibrary library_;
    void (*reset_)() = nullptr;
    int (*callCount_)() = nullptr;
    const char* (*call_)(int) = nullptr;
    void (*initReturnsNone_)(int) = nullptr;
    void (*initParamsResult_)(int) = nullptr;
    void (*encodeResult_)(int) = nullptr;
    void (*flushResult_)(int) = nullptr;
};

} // namespace vantorel::test
