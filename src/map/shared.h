// Access to memory shared without a lock between threads, or with the PLC runtime kernel
// and the board's field side (flags, the register image, the error word, ring indexes).
// Relaxed atomic loads and stores compile to the plain single stores the protocol relies
// on, and keep ThreadSanitizer honest about everything else.
#pragma once
#include <atomic>
#include <bit>
#include <type_traits>

static_assert(std::endian::native == std::endian::little,
              "stored records and the register image are little-endian in memory");

template <class T>
inline T ld(const T& v) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8);
  return std::atomic_ref<T>(const_cast<T&>(v)).load(std::memory_order_relaxed);
}

template <class T, class U>
inline void st(T& v, U x) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8);
  std::atomic_ref<T>(v).store(static_cast<T>(x), std::memory_order_relaxed);
}
