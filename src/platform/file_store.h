// Parameter files are replaced whole, never written in place: the new contents go to a
// temporary file in the same directory, which is synced, renamed over the old file, and the
// directory synced. A power loss or kill at any moment leaves each file wholly old or wholly
// new (rename is atomic on the board's flash file system as on any POSIX one), with the
// file's format and size untouched. Every save in the process is serialised, so two threads
// saving parts of one file both keep their bytes. A kill between the write and the rename
// leaves the temporary NAME.tmp behind; remove_leftover_temporaries clears those at start.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>

namespace platform {

// Rewrites bytes [ofs, ofs + n) of an existing file and keeps every other byte; a file
// shorter than ofs + n grows, zeros in any gap. n, or -1 with errno intact (ENOENT when the
// file is missing).
ssize_t file_patch(const std::string& path, const void* data, size_t n, off_t ofs);
// Several parts of one file rewritten in one replacement: the file holds all of them or
// none. The bytes written in all, or -1 with errno intact.
struct FilePatch {
  const void* data;
  size_t n;
  off_t ofs;
};
ssize_t file_patch_parts(const std::string& path, std::span<const FilePatch> parts);
// file_patch that reports its failure: open_err on standard error when the file is
// missing, else report_io_error(write_what) for a short or failed write. Whether all n
// bytes went in.
bool file_patch_reported(const std::string& path, const void* data, size_t n, off_t ofs, const char* open_err,
                         const char* write_what);
// The same for the parts of file_patch_parts.
bool file_patch_parts_reported(const std::string& path, std::span<const FilePatch> parts, const char* open_err,
                               const char* write_what);
// Replaces the file (or creates it, mode 0600) with one of ofs + n bytes: zeros, then data.
// n, or -1 with errno intact.
ssize_t file_replace(const std::string& path, const void* data, size_t n, off_t ofs);
// Removes the temporaries a kill left in dir: regular files named NAME.tmp (NAME not
// empty), never following a symlink and leaving everything else alone; each removal, and
// each that fails, is reported on standard error. Call it before the files of dir are
// loaded, while nothing saves into it. The count removed, or -1 with errno intact when dir
// cannot be read.
int remove_leftover_temporaries(const std::string& dir);

}  // namespace platform
