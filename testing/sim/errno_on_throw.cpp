// Programs on the simulated device catch a late read of errno: the exception object of a throw is
// allocated before the thrown expression is evaluated, so an error number read inside that
// expression would come after this allocation, which sets errno to 0.
#include <dlfcn.h>

#include <cerrno>
#include <cstddef>

extern "C" void* __cxa_allocate_exception(std::size_t size) noexcept {
  using Allocate = void* (*)(std::size_t) noexcept;
  static const auto real = reinterpret_cast<Allocate>(dlsym(RTLD_NEXT, "__cxa_allocate_exception"));
  void* memory = real(size);
  errno = 0;
  return memory;
}
