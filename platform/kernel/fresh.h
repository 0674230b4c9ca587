// Fresh memory for the machine's allocators (pool, process heap).
#pragma once

#include <cstddef>

namespace standin {

// A block of `bytes` filled with `fill`, or nullptr. The fill is not checked by the race checker
// byte by byte: the allocation already counts as the allocating thread's write of the whole block.
void *AllocateFresh(size_t bytes, unsigned char fill);
// A zeroed block as the C library gives it (large blocks as untouched zero pages where the
// allocator can), unless huge pages make touching it all at once the cheaper way.
void *AllocateZeroed(size_t bytes);

}  // namespace standin
