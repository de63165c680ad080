// Owning pointers to C library objects: std::unique_ptr<T, CFree<T_free>> frees with the library's own
// function.
#pragma once

namespace rollbook {

template <auto Free>
struct CFree {
  void operator()(auto* p) const noexcept { Free(p); }
};

}  // namespace rollbook
