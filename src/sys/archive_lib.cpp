/*
 * Fills a table of libarchive function pointers when it is first asked for and hands every caller
 * the same one. Archive() runs load() through a function-local static, load() has OpenLibrary
 * resolve the names into the table, and the outcome, good or bad, is kept for the life of the
 * process.
 */
#include "sys/archive_lib.hpp"

#include "sys/dynlib.hpp"

namespace kelvra::sys {

namespace {

// The table and the outcome of filling it, kept together so that one static holds both; lib is
// handed out only when err is unset.
struct Loaded {
  ArchiveLib lib;
  base::Error err;
};

Loaded load() {
  Loaded l;
  // The slots listed below belong to l, so l has to stay in place until OpenLibrary has returned.
  // Returning l afterwards is fine, as the table holds plain function addresses and no pointers
  // into itself.
  ArchiveLib& a = l.lib;
  // Pairs each exported name with the field that receives its address. A field added to ArchiveLib
  // needs an entry here too, or it stays null and a call through it crashes; the name must be that
  // of the function whose signature the field declares.
  const LibSymbol symbols[] = {
      Sym("archive_read_new", a.read_new),
      Sym("archive_read_free", a.read_free),
      Sym("archive_read_support_format_tar", a.read_support_format_tar),
      Sym("archive_read_support_format_zip", a.read_support_format_zip),
      Sym("archive_read_support_format_zip_seekable", a.read_support_format_zip_seekable),
      Sym("archive_read_support_filter_gzip", a.read_support_filter_gzip),
      Sym("archive_read_support_filter_bzip2", a.read_support_filter_bzip2),
      Sym("archive_read_open_fd", a.read_open_fd),
      Sym("archive_read_open", a.read_open),
      Sym("archive_read_open_memory", a.read_open_memory),
      Sym("archive_read_next_header", a.read_next_header),
      Sym("archive_read_data", a.read_data),
      Sym("archive_read_data_block", a.read_data_block),
      Sym("archive_read_header_position", a.read_header_position),
      Sym("archive_error_string", a.error_string),
      Sym("archive_entry_pathname", a.entry_pathname),
      Sym("archive_entry_filetype", a.entry_filetype),
      Sym("archive_entry_perm", a.entry_perm),
      Sym("archive_entry_hardlink", a.entry_hardlink),
      Sym("archive_entry_symlink", a.entry_symlink),
      Sym("archive_entry_size", a.entry_size),
      Sym("archive_entry_uid", a.entry_uid),
      Sym("archive_entry_gid", a.entry_gid),
      Sym("archive_entry_mtime", a.entry_mtime),
      Sym("archive_entry_mode", a.entry_mode),
      Sym("archive_write_new", a.write_new),
      Sym("archive_write_free", a.write_free),
      Sym("archive_write_set_format_pax_restricted", a.write_set_format_pax_restricted),
      Sym("archive_write_set_format_zip", a.write_set_format_zip),
      Sym("archive_write_zip_set_compression_deflate", a.write_zip_set_compression_deflate),
      Sym("archive_write_add_filter_gzip", a.write_add_filter_gzip),
      Sym("archive_write_open_fd", a.write_open_fd),
      Sym("archive_write_set_bytes_in_last_block", a.write_set_bytes_in_last_block),
      Sym("archive_write_set_bytes_per_block", a.write_set_bytes_per_block),
      Sym("archive_write_open", a.write_open),
      Sym("archive_write_header", a.write_header),
      Sym("archive_write_data", a.write_data),
      Sym("archive_write_finish_entry", a.write_finish_entry),
      Sym("archive_write_close", a.write_close),
      Sym("archive_set_error", a.set_error),
      Sym("archive_entry_new", a.entry_new),
      Sym("archive_entry_free", a.entry_free),
      Sym("archive_entry_clear", a.entry_clear),
      Sym("archive_entry_set_pathname", a.entry_set_pathname),
      Sym("archive_entry_set_size", a.entry_set_size),
      Sym("archive_entry_set_filetype", a.entry_set_filetype),
      Sym("archive_entry_set_perm", a.entry_set_perm),
      Sym("archive_entry_set_uid", a.entry_set_uid),
      Sym("archive_entry_set_gid", a.entry_set_gid),
      Sym("archive_entry_set_uname", a.entry_set_uname),
      Sym("archive_entry_set_gname", a.entry_set_gname),
      Sym("archive_entry_set_mtime", a.entry_set_mtime),
      Sym("archive_entry_set_hardlink", a.entry_set_hardlink),
      Sym("archive_entry_set_symlink", a.entry_set_symlink),
      Sym("archive_entry_sparse_clear", a.entry_sparse_clear),
      Sym("archive_entry_sparse_add_entry", a.entry_sparse_add_entry),
  };
  // The versioned file name ties the loaded library to one binary interface, which has to match
  // the headers the pointer types were written from.
  l.err = OpenLibrary("libarchive.so.13", "libarchive", symbols);
  return l;
}

}  // namespace

// The pointer refers to static storage: callers share it, must not free it, and may keep it while
// the program runs.
base::Result<const ArchiveLib*> Archive() {
  // Threads that arrive during the load wait for it to finish. A failure is kept as well, so a
  // library installed later is found only after a restart.
  static const Loaded loaded = load();  // once, on the first call of any thread
  if (loaded.err) return base::Fail(loaded.err);
  return &loaded.lib;
}

}  // namespace kelvra::sys
