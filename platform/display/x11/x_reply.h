#pragma once
// A libxcb reply (or error), freed with free() when it goes.
#include <cstdlib>
#include <memory>

namespace platform::display::x11 {

struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

}  // namespace platform::display::x11
