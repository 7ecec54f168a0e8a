#pragma once

namespace qor {

// Hands memory that was freed back to the system where the allocator keeps
// it (glibc keeps the peak of a large table for good); elsewhere nothing.
void releaseFreeMemory();

} // namespace qor
