// Parameter files are replaced whole, never written in place: the new contents go to a
// temporary file in the same directory, which is synced, renamed over the old file, and the
// directory synced. A power loss or kill at any moment leaves each file wholly old or wholly
// new (rename is atomic on the board's flash file system as on any POSIX one), with the
// file's format and size untouched. Every save in the process is serialised, so two threads
// saving parts of one file both keep their bytes.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace platform {

// Rewrites bytes [ofs, ofs + n) of an existing file and keeps every other byte; a file
// shorter than ofs + n grows, zeros in any gap. n, or -1 with errno intact (ENOENT when the
// file is missing).
ssize_t file_patch(const std::string& path, const void* data, size_t n, off_t ofs);
// file_patch that reports its failure: open_err on standard error when the file is
// missing, else report_io_error(write_what) for a short or failed write. Whether all n
// bytes went in.
bool file_patch_reported(const std::string& path, const void* data, size_t n, off_t ofs, const char* open_err,
                         const char* write_what);
// Replaces the file (or creates it, mode 0600) with one of ofs + n bytes: zeros, then data.
// n, or -1 with errno intact.
ssize_t file_replace(const std::string& path, const void* data, size_t n, off_t ofs);

}  // namespace platform
