// SPDX-License-Identifier: MIT
#pragma once

// The local time zone, read once per process. The zip library turns the DOS
// time of every entry it lists into a local time, and the C library looks at
// its time zone file again for each such turn; an extraction of thousands of
// files then spends a good part of its time asking whether that file changed,
// with every thread waiting on the one lock of the time zone.

namespace kestrix {

// Makes the time zone of this moment the process's time zone for the rest of
// the run (on glibc, TZ=":/etc/localtime" when TZ is not set, which names the
// same zone without the check per call). Call first thing in main, before any
// thread starts: it changes the environment. Does nothing where the system
// reads its zone otherwise (Windows) or TZ names a zone already.
void KeepLocalTimeZone();

}  // namespace kestrix
