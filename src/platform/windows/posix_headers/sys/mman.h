// SPDX-License-Identifier: MIT
#pragma once
// On Windows the calls of this POSIX header are declared in
// platform/windows/posix_compat.hpp, which every file of the build includes.
