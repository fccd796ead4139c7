#pragma once

#include <cstddef>

// Advice to the kernel about memory the caller owns. Only advice: where the kernel does not take
// it, nothing else changes.
namespace ipu::platform {

// Asks for huge pages over the whole 2 MiB pages inside `bytes` bytes at `data`, when there are
// at least `min_bytes` of them: a buffer written whole right after it is mapped then takes one
// page fault per 2 MiB instead of one per 4 KiB.
void advise_huge_pages(void* data, std::size_t bytes, std::size_t min_bytes) noexcept;

// Asks for the pages of `bytes` bytes at `data` to be made present and writable now, in one call
// rather than one page fault each; a kernel that does not know the advice leaves them to the
// first write.
void advise_populate(void* data, std::size_t bytes) noexcept;

}  // namespace ipu::platform
