/*
 * Looks up the libarchive functions at run time and keeps the outcome, table or error, for the
 * rest of the process.
 */
#include "mailsec/archive_lib.hpp"

#include "sys/dynlib.hpp"

namespace kelvra::mailsec {

namespace {

struct Loaded {
  ArchiveLib lib;
  base::Error err;
};

Loaded load() {
  Loaded l;
  ArchiveLib& a = l.lib;
  const sys::LibSymbol symbols[] = {
      sys::Sym("archive_read_new", a.read_new),
      sys::Sym("archive_read_free", a.read_free),
      sys::Sym("archive_read_support_format_zip", a.read_support_format_zip),
      sys::Sym("archive_read_open_memory", a.read_open_memory),
      sys::Sym("archive_read_next_header", a.read_next_header),
      sys::Sym("archive_read_data", a.read_data),
      sys::Sym("archive_entry_filetype", a.entry_filetype),
  };
  l.err = sys::OpenLibrary("libarchive.so.13", "libarchive", symbols);
  return l;
}

}  // namespace

base::Result<const ArchiveLib*> Archive() {
  // A failure is kept too: if the library is installed later, a running process still gets the
  // first error until it restarts.
  static const Loaded loaded = load();  // once, on the first call of any thread
  if (loaded.err) return base::Fail(loaded.err);
  return &loaded.lib;
}

}  // namespace kelvra::mailsec
