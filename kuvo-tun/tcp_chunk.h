#pragma once
// The bytes a flow hands to the stack for its application, one chunk per command. The
// chunk is made before it is filled (a read from the node goes straight into it), so
// its bytes are left as they are when it is made or grown instead of being zeroed: at
// 32 KiB per read, zeroing cost a fair share of a busy download.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace kuvo_tun {

// std::allocator, except that elements made without a value are default-initialised
// (for bytes: left alone) instead of value-initialised.
template <class T>
struct DefaultInitAllocator {
  using value_type = T;

  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>{}.deallocate(p, n); }

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  friend bool operator==(const DefaultInitAllocator&, const DefaultInitAllocator&) noexcept { return true; }
};

using TcpChunk = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

}  // namespace kuvo_tun
