// File transfer (group 70) through four control blocks shared by the sessions. File data
// goes to the master in g70v5 blocks, on a READ of group 70 or of the file event class.
#include <algorithm>
#include <cstring>

#include "impl.h"
#include "objects.h"

namespace dnp {
namespace {

// Also the size of the static buffer in file_read_build, so each blockSize has to stay within it.
inline constexpr uint16_t MAX_BLOCK = 1024;
inline constexpr size_t MAX_NAME = 255;

struct Entry {
  char name[MAX_NAME + 1];
  uint8_t type;
  uint32_t size;
  DNPDTIME created;
  uint16_t perms;
  bool last;
};

// State of one open file. file_open fills it, each block moves nextBlock on, and file_close, the
// timeout or the end of the session frees it.
struct FileCtrl {
  bool inUse;
  SDNPSESN* s;
  uint32_t handle;
  uint8_t mode;
  uint8_t type;
  uint16_t blockSize;
  uint32_t nextBlock;
  bool finished;  // last block reported
  bool havePending;
  Entry pending;  // directory entry read but not yet reported
  uint16_t requestId;
  bool profile;  // the generated device profile, served by the stack itself
  uint32_t profilePos;
  uint32_t profileLen;
  Timer timer;
};

FileCtrl g_files[DNP_MAX_FILE_CTRL];

// The master left the file idle too long. The database closes its handle; the profile has none
// there.
void expired(void* p) {
  auto* f = static_cast<FileCtrl*>(p);
  if (!f->inUse) return;
  if (!f->profile) sdnpdata_closeFile(f->s, f->handle);
  f->inUse = false;
}

// Starts the idle time afresh; called on opening and as blocks are transferred.
void touch(FileCtrl* f) { timer_start(&f->timer, f->s->cfg.fileTransferTimeout, expired, f); }

// The session is part of the match, so one master can't reach a file opened by another, even with
// the same handle.
FileCtrl* find(SDNPSESN* s, uint32_t handle) {
  for (auto& f : g_files)
    if (f.inUse && f.s == s && f.handle == handle) return &f;
  return nullptr;
}

// One g70 object of the request (qualifier 0x5B, one object): its bytes and size.
const uint8_t* request_object(Reader& r, uint8_t var, uint16_t* size, uint16_t& iin) {
  ObjHdr h;
  // Anything but exactly one sized object of the wanted variation is refused.
  if (obj_header(r, h) < 0 || h.group != 70 || h.var != var || !h.sized || h.count != 1) {
    iin |= DNPDEFS_IIN_OUT_OF_RANGE;
    return nullptr;
  }
  *size = r.u16();
  const uint8_t* o = r.take(*size);
  if (!o) iin |= DNPDEFS_IIN_OUT_OF_RANGE;
  return o;
}

// Copies the name at offset/size inside an object of n bytes; false if it does not fit.
bool object_name(const uint8_t* o, uint16_t n, uint16_t off, uint16_t len, char* out) {
  // off is checked first, so n - off can't go negative. With n 30 and off 26, a length of 5
  // exceeds the 4 bytes left and fails.
  if (off > n || len > n - off || len > MAX_NAME) return false;
  std::memcpy(out, o + off, len);
  out[len] = 0;
  return true;
}

// Writes the 6-byte header and returns the place for the contents. Returns nullptr with nothing
// written if the whole object doesn't fit, so callers test the pointer.
uint8_t* begin_object(Writer& w, uint8_t var, uint16_t size) {
  if (!w.fits(6u + size)) return nullptr;
  w.u8(70);
  w.u8(var);
  w.u8(0x5B);
  w.u8(1);
  w.u16(size);
  return w.take(size);
}

void put_status(Writer& w, uint32_t handle, uint32_t size, uint16_t block, uint16_t reqId, uint8_t st) {
  if (uint8_t* o = begin_object(w, 4, 13)) {
    put32(o, handle);
    put32(o + 4, size);
    put16(o + 8, block);
    put16(o + 10, reqId);
    o[12] = st;
  }
}

// Month 0 means that no date was given and is sent as 0.
uint64_t to_ms(const DNPDTIME& t) { return t.month ? dnpdtime_dateTimeToMSSince70(&t) : 0; }

size_t descriptor_size(const Entry& e) { return 20 + std::strlen(e.name); }

// 20 fixed bytes and then the name, whose offset and length come first. o must have room for
// descriptor_size(e).
void put_descriptor(uint8_t* o, const Entry& e, uint16_t reqId) {
  size_t n = std::strlen(e.name);
  put16(o, 20);
  put16(o + 2, uint16_t(n));
  put16(o + 4, e.type);
  put32(o + 6, e.size);
  put48(o + 10, to_ms(e.created));
  put16(o + 16, e.perms);
  put16(o + 18, reqId);
  std::memcpy(o + 20, e.name, n);
}

// Directory block: as many descriptors as fit in the block size.
uint8_t read_directory(FileCtrl* f, uint8_t* buf, uint16_t* len, bool* last) {
  *len = 0;
  *last = false;
  for (;;) {
    // An entry that didn't fit last time is used before another is read. With a block size of 64
    // and 30 bytes per descriptor, two fit and the third waits here for the next block.
    if (!f->havePending) {
      Entry& e = f->pending;
      e = {};
      uint8_t st = sdnpdata_readFileInfo(f->s, f->handle, MAX_NAME, e.name, &e.last, &e.type, &e.size,
                                         &e.created, &e.perms);
      // Entries already in the block are delivered first; the next call reads again and meets the
      // error with an empty block.
      if (st) return *len ? 0 : st;
      e.name[MAX_NAME] = 0;
      f->havePending = true;
    }
    size_t need = descriptor_size(f->pending);
    if (*len + need > f->blockSize) {
      // It doesn't fit even in an empty block, so waiting for the next one would go on forever.
      if (*len == 0) return DNPDEFS_FILE_CMD_STAT_BUFFER_OVERRUN;
      return 0;
    }
    put_descriptor(buf + *len, f->pending, 0);
    *len = uint16_t(*len + need);
    f->havePending = false;
    if (f->pending.last) {
      *last = true;
      return 0;
    }
  }
}

}  // namespace

void file_authenticate(SDNPSESN* s, Reader& r, Writer& w, uint16_t& iin) {
  uint16_t n = 0;
  const uint8_t* o = request_object(r, 2, &n, iin);
  // The fixed part is 12 bytes: two offset and length pairs and the key. A shorter object gets no
  // reply object.
  if (!o || n < 12) return;
  char user[MAX_NAME + 1], pass[MAX_NAME + 1];
  if (!object_name(o, n, get16(o), get16(o + 2), user) || !object_name(o, n, get16(o + 4), get16(o + 6), pass)) {
    iin |= DNPDEFS_IIN_OUT_OF_RANGE;
    return;
  }
  uint32_t key = 0;
  if (!sdnpdata_getAuthentication(s->db, user, pass, &key)) key = 0;
  if (uint8_t* out = begin_object(w, 2, 12)) {
    put16(out, 12);
    put16(out + 2, 0);
    put16(out + 4, 12);
    put16(out + 6, 0);
    put32(out + 8, key);
  }
}

// The g70v3 file command object of a request with its file name; nullptr (IIN set where
// the name is bad) when there is none to act on.
static const uint8_t* file_command(Reader& r, uint16_t& iin, char (&name)[MAX_NAME + 1]) {
  // The fixed part is 26 bytes; the callers read up to offset 24 without checking again.
  uint16_t n = 0;
  const uint8_t* o = request_object(r, 3, &n, iin);
  if (!o || n < 26) return nullptr;
  if (!object_name(o, n, get16(o), get16(o + 2), name)) {
    iin |= DNPDEFS_IIN_OUT_OF_RANGE;
    return nullptr;
  }
  return o;
}

// Opens a file and answers with its handle and size. The free control block is looked up first but
// filled only on success, so a refused open leaves it free.
void file_open(SDNPSESN* s, Reader& r, Writer& w, uint16_t& iin) {
  char name[MAX_NAME + 1];
  const uint8_t* o = file_command(r, iin, name);
  if (!o) return;
  uint32_t key = get32(o + 12);
  uint8_t mode = uint8_t(get16(o + 20));
  uint16_t block = get16(o + 22);
  uint16_t reqId = get16(o + 24);
  FileCtrl* f = nullptr;
  for (auto& c : g_files)
    if (!c.inUse) {
      f = &c;
      break;
    }
  if (!f) {
    put_status(w, 0, 0, block, reqId, DNPDEFS_FILE_CMD_STAT_TOO_MANY);
    return;
  }
  // A missing or too large block size becomes 1024, and the reply tells the master which one
  // holds.
  if (block == 0 || block > MAX_BLOCK) block = MAX_BLOCK;
  bool accepted = false;
  if (sdnpdata_deviceProfileFile(s->db, name, key, &accepted)) {
    uint8_t st = 0;
    size_t len = 0;
    if (mode != DNPDEFS_FILE_MODE_READ)
      st = DNPDEFS_FILE_CMD_STAT_INV_MODE;
    else if (!accepted)
      st = DNPDEFS_FILE_CMD_STAT_DENIED;
    else if ((len = xml_build(s)) == 0)
      st = DNPDEFS_FILE_CMD_STAT_FATAL;
    if (st) {
      put_status(w, 0, 0, block, reqId, st);
      return;
    }
    *f = {};
    f->inUse = true;
    f->s = s;
    // Made from the position in g_files: the third control block gives 0xD0C00002.
    f->handle = 0xD0C00000u + uint32_t(f - g_files);
    f->mode = DNPDEFS_FILE_MODE_READ;
    f->type = DNPDEFS_FILE_TYPE_SIMPLE;
    f->blockSize = block;
    f->requestId = reqId;
    f->profile = true;
    f->profileLen = uint32_t(len);
    touch(f);
    put_status(w, f->handle, f->profileLen, block, reqId, 0);
    return;
  }
  uint16_t perms = get16(o + 10);
  DNPDTIME created;
  dnpdtime_msSince70ToDateTime(&created, get48(o + 4));
  uint32_t handle = 0, size = get32(o + 16);
  uint8_t type = DNPDEFS_FILE_TYPE_SIMPLE;
  // The pointers carry the master's wishes in and the database's answers out.
  uint8_t st = sdnpdata_openFile(s, name, key, mode, &block, &perms, &created, &handle, &size, &type);
  // The database may have changed the block size, so it is limited again.
  if (block == 0 || block > MAX_BLOCK) block = MAX_BLOCK;
  if (st == 0 && handle != 0) {
    *f = {};
    f->inUse = true;
    f->s = s;
    f->handle = handle;
    f->mode = mode;
    f->type = type;
    f->blockSize = block;
    f->requestId = reqId;
    touch(f);
  }
  put_status(w, handle, size, block, reqId, st);
}

void file_close(SDNPSESN* s, Reader& r, Writer& w, uint16_t& iin) {
  uint16_t n = 0;
  const uint8_t* o = request_object(r, 4, &n, iin);
  if (!o || n < 13) return;
  uint32_t handle = get32(o);
  uint16_t reqId = get16(o + 10);
  FileCtrl* f = find(s, handle);
  // The database is asked even without a control block, which the timeout may have freed; if it
  // then reports success, the master still gets an invalid handle.
  uint8_t st = f && f->profile ? 0 : sdnpdata_closeFile(s, handle);
  if (f) {
    timer_cancel(&f->timer);
    f->inUse = false;
  } else if (st == 0) {
    st = DNPDEFS_FILE_CMD_STAT_INV_HANDLE;
  }
  put_status(w, handle, 0, 0, reqId, st);
}

void file_delete(SDNPSESN* s, Reader& r, Writer& w, uint16_t& iin) {
  char name[MAX_NAME + 1];
  const uint8_t* o = file_command(r, iin, name);
  if (!o) return;
  put_status(w, 0, 0, 0, get16(o + 24), sdnpdata_deleteFile(s->db, name, get32(o + 12)));
}

void file_info(SDNPSESN* s, Reader& r, Writer& w, uint16_t& iin) {
  uint16_t n = 0;
  const uint8_t* o = request_object(r, 7, &n, iin);
  if (!o || n < 20) return;
  Entry e{};
  if (!object_name(o, n, get16(o), get16(o + 2), e.name)) {
    iin |= DNPDEFS_IIN_OUT_OF_RANGE;
    return;
  }
  uint16_t reqId = get16(o + 18);
  uint8_t st = sdnpdata_getFileInfo(s, e.name, &e.type, &e.size, &e.created, &e.perms);
  if (st) {
    put_status(w, 0, 0, 0, reqId, st);
    return;
  }
  if (uint8_t* out = begin_object(w, 7, uint16_t(descriptor_size(e)))) put_descriptor(out, e, reqId);
}

void file_write(SDNPSESN* s, const ObjHdr& h, Reader& r, Writer& w, uint16_t& iin) {
  if (!h.sized || h.count != 1) {
    iin |= DNPDEFS_IIN_OUT_OF_RANGE;
    // Without a valid size the end of this object is unknown, so nothing after it can be parsed.
    r.bad = true;
    return;
  }
  uint16_t n = r.u16();
  const uint8_t* o = r.take(n);
  if (!o || n < 8) {
    iin |= DNPDEFS_IIN_OUT_OF_RANGE;
    r.bad = true;
    return;
  }
  // The top bit marks the last block: 0x80000003 is block 3 and the end of the file. The reply
  // returns the word as received.
  uint32_t handle = get32(o), block = get32(o + 4);
  bool last = block & 0x80000000u;
  uint32_t num = block & 0x7FFFFFFFu;
  FileCtrl* f = find(s, handle);
  uint8_t st;
  if (!f)
    st = DNPDEFS_FILE_CMD_STAT_INV_HANDLE;
  else if (num != f->nextBlock)
    st = DNPDEFS_FILE_CMD_STAT_BLOCK_SEQ;
  else
    st = sdnpdata_writeFile(s->db, handle, last, uint16_t(n - 8), o + 8);
  // The number moves on only after a successful write, so the master can send a failed block
  // again.
  if (f && st == 0) {
    f->nextBlock++;
    touch(f);
  }
  if (uint8_t* out = begin_object(w, 6, 9)) {
    put32(out, handle);
    put32(out + 4, block);
    out[8] = st;
  }
}

// Next block of the session's file open for reading, if one is due. False when it does not fit.
bool file_read_build(SDNPSESN* s, Writer& w) {
  for (auto& c : g_files) {
    FileCtrl* f = &c;
    if (!f->inUse || f->s != s || f->mode != DNPDEFS_FILE_MODE_READ || f->finished) continue;
    // Checked for a full block before anything is read; a block read and then not sent would be
    // lost, as the position has already moved.
    if (!w.fits(6u + 8u + f->blockSize)) return false;
    static uint8_t buf[MAX_BLOCK];
    uint16_t len = 0;
    bool last = false;
    uint8_t st;
    if (f->profile) {
      // A profile of 2500 bytes in blocks of 1024 goes out as 1024, 1024 and 452, the last one
      // marked.
      len = uint16_t(std::min<uint32_t>(f->blockSize, f->profileLen - f->profilePos));
      std::memcpy(buf, xml_data() + f->profilePos, len);
      f->profilePos += len;
      last = f->profilePos >= f->profileLen;
      st = 0;
    } else if (f->type == DNPDEFS_FILE_TYPE_DIRECTORY)
      st = read_directory(f, buf, &len, &last);
    else
      st = sdnpdata_readFile(s, f->handle, &last, &len, buf);
    touch(f);
    if (st) {
      // An error goes out as a status object in place of data, and the file then yields no more
      // blocks. The control block stays until a close or the timeout.
      if (uint8_t* out = begin_object(w, 6, 9)) {
        put32(out, f->handle);
        put32(out + 4, f->nextBlock);
        out[8] = st;
      }
      f->finished = true;
      return true;
    }
    // Limits what the database reports to the size checked above, so begin_object has room.
    if (len > f->blockSize) len = f->blockSize;
    uint8_t* out = begin_object(w, 5, uint16_t(8 + len));
    put32(out, f->handle);
    put32(out + 4, f->nextBlock | (last ? 0x80000000u : 0));
    std::memcpy(out + 8, buf, len);
    f->nextBlock++;
    f->finished = last;
    return true;
  }
  // Nothing due is not a failure: false is kept for a block that needs another response.
  return true;
}

// The timer is cancelled along with each file, or it could later close a file that has since taken
// the same control block.
void file_closeSession(SDNPSESN* s) {
  for (auto& f : g_files)
    if (f.inUse && f.s == s) {
      timer_cancel(&f.timer);
      if (!f.profile) sdnpdata_closeFile(s, f.handle);
      f.inUse = false;
    }
}

}  // namespace dnp
