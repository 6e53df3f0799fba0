// A library the loader keeps until the process ends, as it keeps many C++ plug-ins: an inline function's
// static with default visibility becomes a unique symbol (STB_GNU_UNIQUE), and the loader never unloads a
// library that defines one.
#define EXPORTED __attribute__((visibility("default")))

inline EXPORTED int& uniqueCounter() {
    static int counter = 7;
    return counter;
}

extern "C" EXPORTED int* vantorel_test_unique_counter() { return &uniqueCounter(); }
