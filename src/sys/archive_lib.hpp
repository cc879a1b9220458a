// libarchive, opened on first use (sys/dynlib.hpp): only the few commands
// that read an archive (a git release's tar stream, a report mail's zip
// part) need it, so the program does not link it and every other command
// starts without it and its dependencies.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "base/error.hpp"

namespace kelvra::sys {

struct ArchiveLib {
  archive* (*read_new)() = nullptr;
  int (*read_free)(archive*) = nullptr;
  int (*read_support_format_tar)(archive*) = nullptr;
  int (*read_support_format_zip)(archive*) = nullptr;
  int (*read_open_fd)(archive*, int, size_t) = nullptr;
  int (*read_open_memory)(archive*, const void*, size_t) = nullptr;
  int (*read_next_header)(archive*, archive_entry**) = nullptr;
  la_ssize_t (*read_data)(archive*, void*, size_t) = nullptr;
  const char* (*error_string)(archive*) = nullptr;
  const char* (*entry_pathname)(archive_entry*) = nullptr;
  mode_t (*entry_filetype)(archive_entry*) = nullptr;
  mode_t (*entry_perm)(archive_entry*) = nullptr;
  const char* (*entry_hardlink)(archive_entry*) = nullptr;
  const char* (*entry_symlink)(archive_entry*) = nullptr;
  la_int64_t (*entry_size)(archive_entry*) = nullptr;
};

// The entry points, or "libarchive is not installed: <reason>".
base::Result<const ArchiveLib*> Archive();

}  // namespace kelvra::sys
