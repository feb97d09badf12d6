// SPDX-License-Identifier: MIT
// Freed memory kept for reuse on Windows: the process heap keeps it already.
#include "platform/memory_reuse.hpp"

namespace kestrix {

void KeepFreedMemoryForReuse() {}

}  // namespace kestrix
