#pragma once

#include <atomic>
#include <type_traits>

namespace vantorel {

// Values that a control thread writes while the audio thread reads them live in plain records
// (EngineConfig, DspState) so those records stay copyable. Every cross-thread access goes through
// these helpers, which treat the field as an atomic object for that one access: each read sees a
// whole old or new value, never a torn one, and there is no data race. Relaxed ordering is enough
// for independent parameters; use the release/acquire pair only where a later read depends on it.

template <typename T>
inline T relaxedLoad(const T& field) noexcept {
    static_assert(std::is_trivially_copyable_v<T>);
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

template <typename T>
inline void relaxedStore(T& field, std::type_identity_t<T> value) noexcept {
    static_assert(std::is_trivially_copyable_v<T>);
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

template <typename T>
inline T acquireLoad(const T& field) noexcept {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}

template <typename T>
inline void releaseStore(T& field, std::type_identity_t<T> value) noexcept {
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

} // namespace vantorel

namespace vantorel {

// Meters shared with the monitor thread: the audio thread raises peaks and lowers gain minima with
// compare-and-swap loops; the monitor takes a value and puts back the neutral one in one exchange.
inline void atomicRaise(float& meter, float value) noexcept {
    std::atomic_ref<float> ref(meter);
    float current = ref.load(std::memory_order_relaxed);
    while (value > current && !ref.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
    }
}

inline void atomicLower(float& meter, float value) noexcept {
    std::atomic_ref<float> ref(meter);
    float current = ref.load(std::memory_order_relaxed);
    while (value < current && !ref.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
    }
}

// Adds a block's sum to a meter sum; a take by the monitor between the load and the store is never
// lost (the addition retries on the value the take left).
inline void atomicAdd(double& sum, double value) noexcept {
    std::atomic_ref<double>(sum).fetch_add(value, std::memory_order_relaxed);
}

template <typename T>
inline T atomicTake(T& meter, std::type_identity_t<T> neutral) noexcept {
    return std::atomic_ref<T>(meter).exchange(neutral, std::memory_order_relaxed);
}

} // namespace vantorel
