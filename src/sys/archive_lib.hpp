// libarchive, opened on first use (sys/dynlib.hpp): only the few commands
// that read or write an archive (a git release's tar stream, a report
// mail's zip part, an account archive) need it, so the program does not link it and every other command
// starts without it and its dependencies.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "base/error.hpp"

namespace kelvra::sys {

struct ArchiveLib {
  ::archive* (*read_new)() = nullptr;
  int (*read_free)(::archive*) = nullptr;
  int (*read_support_format_tar)(::archive*) = nullptr;
  int (*read_support_format_zip)(::archive*) = nullptr;
  int (*read_support_format_zip_seekable)(::archive*) = nullptr;
  int (*read_support_filter_gzip)(::archive*) = nullptr;
  int (*read_support_filter_bzip2)(::archive*) = nullptr;
  int (*read_open_fd)(::archive*, int, size_t) = nullptr;
  int (*read_open)(::archive*, void*, archive_open_callback*, archive_read_callback*,
                   archive_close_callback*) = nullptr;
  int (*read_open_memory)(::archive*, const void*, size_t) = nullptr;
  int (*read_next_header)(::archive*, ::archive_entry**) = nullptr;
  la_ssize_t (*read_data)(::archive*, void*, size_t) = nullptr;
  // The next piece of an entry's content and where it lies in the file: a
  // sparse entry's holes are the gaps between pieces.
  int (*read_data_block)(::archive*, const void**, size_t*, la_int64_t*) = nullptr;
  la_int64_t (*read_header_position)(::archive*) = nullptr;
  const char* (*error_string)(::archive*) = nullptr;
  const char* (*entry_pathname)(::archive_entry*) = nullptr;
  mode_t (*entry_filetype)(::archive_entry*) = nullptr;
  mode_t (*entry_perm)(::archive_entry*) = nullptr;
  const char* (*entry_hardlink)(::archive_entry*) = nullptr;
  const char* (*entry_symlink)(::archive_entry*) = nullptr;
  la_int64_t (*entry_size)(::archive_entry*) = nullptr;
  la_int64_t (*entry_uid)(::archive_entry*) = nullptr;
  la_int64_t (*entry_gid)(::archive_entry*) = nullptr;
  time_t (*entry_mtime)(::archive_entry*) = nullptr;
  mode_t (*entry_mode)(::archive_entry*) = nullptr;

  // Writing.
  ::archive* (*write_new)() = nullptr;
  int (*write_free)(::archive*) = nullptr;
  int (*write_set_format_pax_restricted)(::archive*) = nullptr;
  int (*write_set_format_zip)(::archive*) = nullptr;
  int (*write_zip_set_compression_deflate)(::archive*) = nullptr;
  int (*write_add_filter_gzip)(::archive*) = nullptr;
  int (*write_open_fd)(::archive*, int) = nullptr;
  int (*write_set_bytes_in_last_block)(::archive*, int) = nullptr;
  int (*write_set_bytes_per_block)(::archive*, int) = nullptr;
  int (*write_open)(::archive*, void*, archive_open_callback*, archive_write_callback*,
                    archive_close_callback*) = nullptr;
  int (*write_header)(::archive*, ::archive_entry*) = nullptr;
  la_ssize_t (*write_data)(::archive*, const void*, size_t) = nullptr;
  int (*write_finish_entry)(::archive*) = nullptr;
  int (*write_close)(::archive*) = nullptr;
  void (*set_error)(::archive*, int, const char*, ...) = nullptr;
  ::archive_entry* (*entry_new)() = nullptr;
  void (*entry_free)(::archive_entry*) = nullptr;
  ::archive_entry* (*entry_clear)(::archive_entry*) = nullptr;
  void (*entry_set_pathname)(::archive_entry*, const char*) = nullptr;
  void (*entry_set_size)(::archive_entry*, la_int64_t) = nullptr;
  void (*entry_set_filetype)(::archive_entry*, unsigned int) = nullptr;
  void (*entry_set_perm)(::archive_entry*, mode_t) = nullptr;
  void (*entry_set_uid)(::archive_entry*, la_int64_t) = nullptr;
  void (*entry_set_gid)(::archive_entry*, la_int64_t) = nullptr;
  void (*entry_set_uname)(::archive_entry*, const char*) = nullptr;
  void (*entry_set_gname)(::archive_entry*, const char*) = nullptr;
  void (*entry_set_mtime)(::archive_entry*, time_t, long) = nullptr;
  void (*entry_set_hardlink)(::archive_entry*, const char*) = nullptr;
  void (*entry_set_symlink)(::archive_entry*, const char*) = nullptr;
  // The data ranges of a sparse file (everything else is a hole): the pax
  // writer then stores only them. It still takes the whole content through
  // write_data, holes included, and passes over what falls in a hole.
  void (*entry_sparse_clear)(::archive_entry*) = nullptr;
  void (*entry_sparse_add_entry)(::archive_entry*, la_int64_t offset, la_int64_t length) = nullptr;
};

// The entry points, or "libarchive is not installed: <reason>".
base::Result<const ArchiveLib*> Archive();

}  // namespace kelvra::sys
