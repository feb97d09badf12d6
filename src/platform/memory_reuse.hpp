// SPDX-License-Identifier: MIT
#pragma once

// How a process hands freed memory back to the system. Reading a container
// back takes and frees a package's bytes and a record's files for every
// record; glibc, by default, gives such blocks back to the system as they are
// freed, and the next record's are then faulted in again, zeroed by the
// system, page by page.

namespace kestrix {

// Keeps freed blocks of up to 32 MiB in the process for the next allocation,
// instead of handing them back at once (glibc); nothing elsewhere. For a
// command that allocates alike over and over; it moves no peak: what is kept
// was in use a moment before. Call before starting threads.
void KeepFreedMemoryForReuse();

}  // namespace kestrix
