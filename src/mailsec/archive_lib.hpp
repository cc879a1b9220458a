// libarchive, opened on first use (sys/dynlib.hpp): only report mails with
// a zip part need it, so the program does not link it and every other
// command starts without it and its dependencies. `Archive()` gives the
// entry points the zip reader uses, or "libarchive is not installed: <reason>".
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "base/error.hpp"

namespace kelvra::mailsec {

struct ArchiveLib {
  archive* (*read_new)() = nullptr;
  int (*read_free)(archive*) = nullptr;
  int (*read_support_format_zip)(archive*) = nullptr;
  int (*read_open_memory)(archive*, const void*, size_t) = nullptr;
  int (*read_next_header)(archive*, archive_entry**) = nullptr;
  la_ssize_t (*read_data)(archive*, void*, size_t) = nullptr;
  mode_t (*entry_filetype)(archive_entry*) = nullptr;
};

base::Result<const ArchiveLib*> Archive();

}  // namespace kelvra::mailsec
