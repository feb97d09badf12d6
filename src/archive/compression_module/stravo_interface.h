// SPDX-License-Identifier: MIT
#pragma once

/*
 * The interface of the compression module "stravo.dll": the six entry points
 * that the archive component looks up after loading the module, and the add
 * command it hands to DZ_ZipExec. Plain C, so that any build of the module
 * can be loaded by any build of the component that agrees on
 * KX_ZIP_COMMAND_VERSION.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Versions that the component accepts from DZ_Version, inclusive. */
#define KX_MODULE_VERSION_MIN 179
#define KX_MODULE_VERSION_MAX 300

#define KX_ZIP_COMMAND_VERSION 7

/* Results of DZ_ZipExec below 0. */
#define KX_RESULT_USER_CANCELLED (-1)
#define KX_RESULT_ABORTING (-2)
#define KX_RESULT_EXCEPTION (-3)
#define KX_RESULT_NO_MEMORY (-4)
#define KX_RESULT_INVALID_STRUCTURE (-5)
#define KX_RESULT_CALL_FAILED (-7)
/* The archive could not be written; *archive_error holds the system's error
   number (ENOSPC when the disk is full). */
#define KX_RESULT_WRITE_FAILED (-8)

/* What became of one listed file, in file_results. */
#define KX_FILE_MISSING 0    /* it does not exist: passed over */
#define KX_FILE_ADDED 1      /* it is in the archive */
#define KX_FILE_UNREADABLE 2 /* it exists but could not be read */
#define KX_FILE_CHANGED 3    /* its size or time changed while it was read, or it
                                yielded more or fewer bytes than its size stated */

/*
 * One add: every listed file that exists is added to the archive under its
 * bare file name (read from the caller's descriptor when it gives one); listed files that do not exist are passed over. The archive
 * is created when it does not exist. Names whose suffix (compared without
 * regard to letter case) is one of store_suffixes are stored; every other
 * entry is deflated at compression_level.
 */
typedef struct KxZipCommand {
  uint32_t version;                 /* KX_ZIP_COMMAND_VERSION */
  const char* archive_path;
  const char* const* files;
  uint32_t file_count;
  const char* const* store_suffixes; /* each with its leading dot: ".gif" */
  uint32_t store_suffix_count;
  int32_t compression_level;        /* 0 to 9 */
  /* Out: what the module has to say about single files (a listed file that
     could not be read), for the component's records. May be NULL. */
  char* message;
  size_t message_size;
  /* Files up to this many bytes are deflated whole in memory, larger ones are
     streamed. 0 means the module's own limit; a value may lower that limit,
     never raise it. */
  uint64_t whole_file_limit;
  /* The most that the whole-file buffers of all adds running at once may take
     together, in bytes. 0 means the module's own budget; a value may lower it
     (to no less than 8 MiB), never raise it. Files whose buffers would not fit
     in it are streamed. */
  uint64_t whole_file_budget;
  /* Out: one KX_FILE_ result per listed file. May be NULL. When the add fails
     as a whole, the archive is not to be used whatever these say. */
  int32_t* file_results;
  /* Out: the system's error number when the result is KX_RESULT_WRITE_FAILED.
     May be NULL. */
  int32_t* archive_error;
  /* Polled while the add works; a non-zero answer ends it with
     KX_RESULT_ABORTING. May be NULL. */
  int32_t (*should_stop)(void* stop_context);
  void* stop_context;
  /* May be NULL. Otherwise a new archive that the module builds in memory
     (its files are small) is first offered to this function: the bytes are
     valid during the call only. A zero answer means it took them and the
     archive file is not written; any other answer, and every archive built
     through a file, leaves the module to write the archive file as usual. */
  int32_t (*take_archive)(void* take_context, const void* bytes, uint64_t size);
  void* take_context;
  /* Non-zero when the caller has made sure that no file of archive_path
     exists (it has just looked, or removed it), so that the module need not
     look again: the archive is then a new one. */
  uint32_t archive_is_new;
  /* May be NULL: every listed file is then opened by its name. Otherwise one
     value per listed file: a descriptor that the caller opened for reading
     (and closes after the add), which the module reads instead of opening the
     file, so that what is added is exactly what the caller opened and
     checked; files[i] then only names the entry and the file in messages. A
     value below 0 is the negated system error number of the caller's open,
     taken as if the module's own open had failed with it. */
  const int32_t* descriptors;
} KxZipCommand;

typedef int32_t (*KxZipExecFunction)(const KxZipCommand* command);
typedef int32_t (*KxUnzExecFunction)(const void* command);
typedef int32_t (*KxVersionFunction)(void);
typedef int32_t (*KxPrivVersionFunction)(void);
typedef int32_t (*KxAbortFunction)(void);
typedef const char* (*KxPathFunction)(void);

/*
 * DZ_ZipExec(command): the number of files added (> 0), 0 when none was
 * added, or one of the negative results above.
 * DZ_UnzExec: extraction is not offered by this module; it returns
 * KX_RESULT_INVALID_STRUCTURE.
 * DZ_Version, DZ_PrivVersion: the module's versions.
 * DZ_Abort: asks a running add to stop; it then returns KX_RESULT_ABORTING.
 * DZ_Path: the module's name.
 */

#ifdef __cplusplus
}
#endif
