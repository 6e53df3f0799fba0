// The fault guard: each kind of fault inside a guarded call ends that call only, again and again and on
// any thread; outside a guarded call a fault still ends the process, or reaches the handler that was
// there before.
#include "platform/faults/FaultGuard.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <thread>

namespace {
namespace fault_guard_test {
using vantorel::platform::FaultGuard;

namespace {

volatile uintptr_t unmappedAddress = 16;
volatile int zero = 0;
volatile int one = 1; // a constant 1 would let the compiler replace the division by a comparison
volatile int recursionGoesOn = 1;

int recurse(int depth) {
    volatile char frame[256]; // small steps: none can jump over a guard page
    frame[0] = static_cast<char>(depth);
    if (recursionGoesOn) return recurse(depth + 1) + frame[0];
    return frame[0];
}

void writeUnmapped(void*) { *reinterpret_cast<volatile int*>(unmappedAddress) = 1; }
void readPastFileEnd(void*) {
    const long page = ::sysconf(_SC_PAGESIZE);
    const int file = ::memfd_create("fault-guard-empty", 0);
    auto* bytes = static_cast<volatile char*>(::mmap(nullptr, page, PROT_READ, MAP_SHARED, file, 0));
    ::close(file);
    ASSERT_NE(bytes, MAP_FAILED);
    (void)bytes[0];
}
void divideByZero(void*) {
    volatile int quotient = one / zero;
    (void)quotient;
}
void illegalInstruction(void*) { __builtin_trap(); }
void overflowStack(void*) { recurse(0); }
void throwStandard(void*) { throw std::runtime_error("out of the foreign code"); }
void throwAnything(void*) { throw 42; }
void countUp(void* context) { ++*static_cast<int*>(context); }

struct Fault {
    const char* what;
    FaultGuard::Body body;
};

const Fault kFaults[] = {
    {"memory fault (SIGSEGV)", writeUnmapped},
    {"bus error (SIGBUS)", readPastFileEnd},
    {"arithmetic fault (SIGFPE)", divideByZero},
    {"illegal instruction (SIGILL)", illegalInstruction},
    {"stack overflow", overflowStack},
    {"a standard exception", throwStandard},
    {"a thrown int", throwAnything},
};

bool blocked(int signal) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, signal) == 1;
}

} // namespace

TEST(FaultGuard, EachFaultEndsOnlyTheCallAndTheNextCallIsGuardedAgain) {
    for (const Fault& fault : kFaults) {
        SCOPED_TRACE(fault.what);
        // Several times in a row: a signal left blocked after the first jump would end the process here.
        for (int round = 0; round < 3; ++round) {
            EXPECT_FALSE(FaultGuard::run(fault.body, nullptr));
            for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) EXPECT_FALSE(blocked(signal)) << signal;
            int calls = 0;
            EXPECT_TRUE(FaultGuard::run(countUp, &calls));
            EXPECT_EQ(calls, 1);
        }
    }
}

TEST(FaultGuard, WhatTheCallWroteBeforeItsFaultStaysWritten) {
    struct Progress {
        volatile int steps = 0; // no store may be dropped as overwritten later
    } progress;
    EXPECT_FALSE(FaultGuard::run(
        [](void* context) {
            static_cast<Progress*>(context)->steps = 2;
            writeUnmapped(nullptr);
            static_cast<Progress*>(context)->steps = 3;
        },
        &progress));
    EXPECT_EQ(progress.steps, 2);
}

TEST(FaultGuard, AThreadIsPreparedOnceAndGuardedOnItsFirstCall) {
    std::thread([] {
        EXPECT_FALSE(FaultGuard::threadPrepared());
        EXPECT_FALSE(FaultGuard::run(overflowStack, nullptr)) << "prepared by the call itself";
        EXPECT_TRUE(FaultGuard::threadPrepared());
        stack_t alternate{};
        ASSERT_EQ(::sigaltstack(nullptr, &alternate), 0);
        EXPECT_FALSE(alternate.ss_flags & SS_DISABLE) << "the thread has its alternate stack";
    }).join();

    std::thread([] {
        FaultGuard::prepareThread();
        EXPECT_TRUE(FaultGuard::threadPrepared());
        for (const Fault& fault : kFaults) EXPECT_FALSE(FaultGuard::run(fault.body, nullptr)) << fault.what;
    }).join();
}

TEST(FaultGuard, ThreadsFaultingAtTheSameTimeEachGetTheirOwnCallBack) {
    std::thread threads[4];
    int survived[4] = {};
    for (int t = 0; t < 4; ++t) {
        threads[t] = std::thread([t, &survived] {
            for (int round = 0; round < 50; ++round) {
                if (!FaultGuard::run(kFaults[(t + round) % 5].body, nullptr)) ++survived[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const int count : survived) EXPECT_EQ(count, 50);
}

TEST(FaultGuard, NestedCallsReturnToTheirOwnCaller) {
    struct Outer {
        bool innerReturned = true;
        int afterInner = 0;
    } outer;
    EXPECT_TRUE(FaultGuard::run(
        [](void* context) {
            auto& o = *static_cast<Outer*>(context);
            o.innerReturned = FaultGuard::run(divideByZero, nullptr);
            o.afterInner = 1;
        },
        &outer));
    EXPECT_FALSE(outer.innerReturned);
    EXPECT_EQ(outer.afterInner, 1);
    // And the outer call is still guarded after the inner one returned.
    EXPECT_FALSE(FaultGuard::run(
        [](void*) {
            int calls = 0;
            FaultGuard::run(countUp, &calls);
            writeUnmapped(nullptr);
        },
        nullptr));
}

// A fault outside any guarded call is the service's own: it must end the process as before.
TEST(FaultGuardDeathTest, AFaultOutsideAGuardedCallStillEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            FaultGuard::prepareThread();
            int calls = 0;
            FaultGuard::run(countUp, &calls);
            writeUnmapped(nullptr);
        },
        testing::KilledBySignal(SIGSEGV), "");
    EXPECT_EXIT(
        {
            FaultGuard::prepareThread();
            std::raise(SIGFPE);
        },
        testing::KilledBySignal(SIGFPE), "");
}

namespace {
void earlierHandler(int) { ::_exit(37); }
} // namespace

TEST(FaultGuardDeathTest, AFaultOutsideAGuardedCallReachesTheEarlierHandler) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The "threadsafe" style runs this in a fresh process, where the guard installs its handlers
            // after this one.
            struct sigaction earlier{};
            earlier.sa_handler = earlierHandler;
            sigemptyset(&earlier.sa_mask);
            ::sigaction(SIGILL, &earlier, nullptr);
            FaultGuard::prepareThread();
            EXPECT_FALSE(FaultGuard::run(illegalInstruction, nullptr));
            illegalInstruction(nullptr);
        },
        testing::ExitedWithCode(37), "");
}

} // namespace fault_guard_test
} // namespace
