// Access to memory shared without a lock between threads, or with the PLC runtime kernel
// and the board's field side (flags, the register image, the error word, ring indexes).
// Relaxed atomic loads and stores compile to the plain single stores the protocol relies
// on, and keep ThreadSanitizer honest about everything else.
#pragma once
#include <atomic>
#include <bit>
#include <cstddef>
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

// An index that announces data written before it (a ring's write or read position): the
// store publishes, the load sees everything published before it.
template <class T>
inline T ld_acquire(const T& v) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8);
  return std::atomic_ref<T>(const_cast<T&>(v)).load(std::memory_order_acquire);
}

template <class T, class U>
inline void st_release(T& v, U x) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8);
  std::atomic_ref<T>(v).store(static_cast<T>(x), std::memory_order_release);
}

// A whole record copied into or out of memory that another thread writes at the same time:
// byte by byte through relaxed atomics. The copy may mix old and new fields, as a plain copy
// on the board would; it is never a data race.
template <class T>
inline void shared_copy_in(T& dst, const T& src) {
  static_assert(std::is_trivially_copyable_v<T>);
  auto* d = reinterpret_cast<unsigned char*>(&dst);
  const auto* s = reinterpret_cast<const unsigned char*>(&src);
  for (size_t i = 0; i < sizeof(T); ++i) std::atomic_ref<unsigned char>(d[i]).store(s[i], std::memory_order_relaxed);
}

template <class T>
inline T shared_copy_out(const T& src) {
  static_assert(std::is_trivially_copyable_v<T>);
  T out;
  auto* d = reinterpret_cast<unsigned char*>(&out);
  auto* s = reinterpret_cast<unsigned char*>(const_cast<T*>(&src));
  for (size_t i = 0; i < sizeof(T); ++i) d[i] = std::atomic_ref<unsigned char>(s[i]).load(std::memory_order_relaxed);
  return out;
}

// The same for n bytes of a block.
inline void shared_copy_in(uint8_t* dst, const uint8_t* src, size_t n) {
  for (size_t i = 0; i < n; ++i) st(dst[i], src[i]);
}
inline void shared_copy_out(uint8_t* dst, const uint8_t* src, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = ld(src[i]);
}
