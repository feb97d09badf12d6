// SPDX-License-Identifier: MIT
// The POSIX calls that the core, kvq and the compression module make outside
// the platform seams, declared in their Windows form.
#pragma once
// POSIX names declared the POSIX way, which -Wshadow would flag here.
#pragma GCC system_header

// Included ahead of every C++ file of the Windows build, so that those files
// stay as they are.
//
// Descriptors that POSIX code opens with O_CLOEXEC are opened here in binary
// mode and not inherited by child processes: text mode would turn every
// "\r\n" read into "\n". Narrow file names are UTF-8, as the programs'
// manifest makes UTF-8 the process code page.

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#ifndef O_CLOEXEC
#define O_CLOEXEC (_O_BINARY | _O_NOINHERIT)
#endif

// Opening a file never waits on this system: no FIFOs in the file system.
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif

// The longest path of the wide-character calls with the "\\?\" prefix; the
// C runtime's own 260 is no limit of this system.
#include <limits.h>
#undef PATH_MAX
#define PATH_MAX 32767

// mkdir(path, mode): Windows folders have no mode bits.
#define mkdir(path, mode) _mkdir(path)

#ifdef __cplusplus
// stat(path, status) through the wide-character call, so that a path with a
// trailing "/" (which the C runtime refuses) and a long path work as on POSIX.
// <sys/stat.h> has made `stat` stand for `_stat64`; this makes it stand for
// a struct of the same layout and for a call of our own.
struct kx_stat64 : _stat64 {};
int kx_stat64(const char* path, struct kx_stat64* status);
#define _stat64 kx_stat64
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Reads at `offset` without moving the descriptor's position.
ssize_t pread(int descriptor, void* buffer, size_t size, off_t offset);

// Anonymous private mappings only, from VirtualAlloc.
#define PROT_READ 1
#define PROT_WRITE 2
#define MAP_PRIVATE 2
#define MAP_ANONYMOUS 0x20
#define MAP_FAILED ((void*)-1)
#define MADV_HUGEPAGE 14
void* mmap(void* address, size_t size, int protection, int flags, int descriptor, off_t offset);
int munmap(void* address, size_t size);
int madvise(void* address, size_t size, int advice);

// A fresh folder from a pattern ending in "XXXXXX", as on POSIX.
char* mkdtemp(char* pattern);

// faccessat relative to the current folder only; X_OK is always granted, as
// this system has no execute bit to ask about.
#define AT_FDCWD (-100)
#define AT_EACCESS 0x200
#ifndef X_OK
#define X_OK 1
#endif
int faccessat(int folder, const char* path, int mode, int flags);

// localtime_r: the local time of `*time`, in `*result`.
#include <time.h>
#ifndef localtime_r
struct tm* localtime_r(const time_t* time, struct tm* result);
#endif
#ifndef gmtime_r
struct tm* gmtime_r(const time_t* time, struct tm* result);
#endif

// GNU strerror_r: the text of `error_number`.
char* strerror_r(int error_number, char* buffer, size_t size);

// nftw with FTW_DEPTH | FTW_PHYS, enough to remove a folder tree.
#define FTW_F 0
#define FTW_D 1
#define FTW_DNR 2
#define FTW_NS 3
#define FTW_DP 5
#define FTW_PHYS 1
#define FTW_DEPTH 8
struct FTW {
  int base;
  int level;
};
int nftw(const char* path, int (*visit)(const char*, const struct stat*, int, struct FTW*),
         int descriptors, int flags);

// sigaction for SIGINT and SIGTERM: a console control handler
// (SetConsoleCtrlHandler) calls the handler for Ctrl-C, Ctrl-Break and the
// console window's close.
#define SA_RESETHAND 0x80000000
struct sigaction {
  void (*sa_handler)(int);
  unsigned sa_flags;
};
int sigaction(int signal_number, const struct sigaction* action, struct sigaction* previous);

#ifdef __cplusplus
}
#endif
