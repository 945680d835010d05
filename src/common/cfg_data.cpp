// The configuration service: one request in, one answer out. Blocks are written in the
// parameter map at once and saved to their parameter files on operation 4; every read,
// write and save stays inside the addressed block and inside its file record.
#include "common/cfg_data.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/lib_date.h"
#include "common/module.h"
#include "common/module_queue.h"
#include "map/shared.h"
#include "map/sys_err.h"
#include "common/timer.h"
#include "common/pid.h"
#include "dnp/sdnp_link.h"
#include "dnp/sdnp_mailbox.h"
#include "drivers/ai_driver.h"
#include "drivers/board_def.h"
#include "drivers/usart_driver.h"
#include "drivers/net_driver.h"
#include "map/para_map.h"
#include "map/port_id.h"
#include "map/record_desc.h"
#include "platform/file_store.h"
#include "platform/paths.h"
#include "platform/trace.h"

namespace {

// Which operations are accepted depends on the block. OP_CLEAR works for blocks 2, 4 and 226,
// while OP_CAL_FILE and OP_CAL_DEFAULT exist only for the calibration target.
enum : uint8_t { OP_CLEAR = 0, OP_READ = 1, OP_WRITE = 2, OP_CAL_FILE = 3, OP_SAVE = 4, OP_CAL_DEFAULT = 5 };

constexpr const char* TXT_TYPE = "data type err!\r\n";
constexpr const char* TXT_OPERATION = "operation type err!\r\n";
constexpr const char* TXT_OVERFLOW = "data overflow err!\r\n";
constexpr const char* TXT_VALUE = "data value err!\r\n";

// Block 3 is the part of the system parameters from this byte on, in memory and in the file that
// block 1 also uses.
constexpr int SYS_EVENT_OFS = 192;
constexpr int IOM_EXTRA_FILE_HDR = 16;
// Place of the OTHER part in the channel file. It also anchors kSecrets, so it must equal the
// offset of OTHER within SdnpChnlCfg.
constexpr int CHNL_OTHER_OFS = 5136;
constexpr int AI_PARA_SIZE = 256;

struct Req {
  CfgSession* session;
  const uint8_t* buf;
  uint8_t target, block, op;
  u_short offset;
  uint8_t length;
  const uint8_t* data;
};

// One block: its memory in the map and where it lives in its parameter file.
struct Block {
  uint8_t* mem;
  size_t size;
  const char* file;
  // File position of mem[0]. Blocks 18 and 20 share a file at 0 and 5136, and block 226 starts
  // behind a 16-byte header.
  long file_ofs;
  const char* open_err;
};

uint8_t* bytes(void* p) { return static_cast<uint8_t*>(p); }

u_short answer_text(uint8_t* ack, const char* text, size_t n) {
  // The length travels in one byte, hence the cut at 255. The closing zero is stored but not
  // counted in the returned length, so ack needs room for one byte more.
  n = std::min<size_t>(n, 255);
  std::memcpy(ack + CFG_HDR_LEN, text, n);
  ack[CFG_HDR_LEN + n] = 0;
  ack[7] = static_cast<uint8_t>(n);
  return static_cast<u_short>(CFG_HDR_LEN + n);
}

u_short answer_error(const Req& r, uint8_t* ack, const char* text) {
  // The first seven header bytes are echoed, then 0x80 replaces the block number to mark an error;
  // answer_text() fills in the eighth, the length.
  std::memcpy(ack, r.buf, 7);
  ack[3] = 0x80;
  return answer_text(ack, text, std::strlen(text));
}

// The sum is taken as size_t, so offset 65535 with length 255 gives 65790 and is refused instead
// of wrapping to a small number.
bool in_block(const Req& r, size_t size) { return static_cast<size_t>(r.offset) + r.length <= size; }

// One request at a time: the tools on the network and serial ports may talk to the device
// together, and a write is judged on the block as it stands, then stored, as one step.
// The sessions' ranges are read and changed only under it as well.
std::mutex service_mu;

using Pending = CfgRange;

// Bytes acknowledged in each block since its last save, by any session: the map holds
// them and the file not yet, whichever requester wrote them and whether it is still there.
std::array<Pending, 256> unsaved{};
// Bumped by cfg_pending_clear(): a session of an older generation has nothing pending.
uint32_t clear_epoch = 1;

// The largest block, for the copies of a block image made under service_mu.
constexpr size_t LARGEST_BLOCK = SDNP_DB_ENTRIES * sizeof(SdnpDbCfg);
static_assert(sizeof(SdnpChnlCfg) <= LARGEST_BLOCK && sizeof(SysPara) <= LARGEST_BLOCK &&
              IOM_TABLE_ENTRIES * sizeof(IOMConfig) <= LARGEST_BLOCK && sizeof(PidBlock) <= LARGEST_BLOCK);

void fresh(CfgSession& s) {
  if (s.epoch == clear_epoch) return;
  s.pending.fill({0, 0});
  s.epoch = clear_epoch;
}

void widen(Pending& p, u_short lo, u_short hi) {
  if (p.hi == p.lo) p = {lo, hi};
  else p = {std::min(p.lo, lo), std::max(p.hi, hi)};
}

void accumulate(const Req& r) {
  if (r.length == 0) return;
  const u_short end = static_cast<u_short>(r.offset + r.length);
  widen(r.session->pending[r.block], r.offset, end);
  widen(unsaved[r.block], r.offset, end);
}

// What one save of a block persists: one or two ranges in block order, never overlapping.
struct SaveRanges {
  Pending range[2];
  int n;
};

// Takes the session's own range and the block's unsaved bytes for a save. Other sessions
// keep their ranges: their own next save persists them again, whatever happened between.
SaveRanges take_pending(const Req& r) {
  Pending own = r.session->pending[r.block];
  Pending all = unsaved[r.block];
  r.session->pending[r.block] = {0, 0};
  unsaved[r.block] = {0, 0};
  if (own.hi == own.lo) return {{all}, 1};
  if (all.hi == all.lo) return {{own}, 1};
  if (own.lo > all.lo) std::swap(own, all);
  if (all.lo <= own.hi) return {{{own.lo, std::max(own.hi, all.hi)}}, 1};
  return {{own, all}, 2};
}

// Writes the block bytes of the ranges (clipped to the block) at their places in the
// existing file, after head when given, in one replacement of the file (file_store.h); a
// missing file is reported and the save counts as done.
void save_ranges(const Block& b, const SaveRanges& rs, const platform::FilePatch* head = nullptr) {
  static std::array<uint8_t, LARGEST_BLOCK> image;  // under service_mu
  platform::FilePatch parts[3];
  size_t n = 0;
  if (head) parts[n++] = *head;
  for (int i = 0; i < rs.n; ++i) {
    size_t start = rs.range[i].lo, len = static_cast<size_t>(rs.range[i].hi - rs.range[i].lo);
    if (start >= b.size) continue;
    len = std::min(len, b.size - start);
    // Other threads store into the block meanwhile: its bytes are taken through ld().
    shared_copy_out(image.data() + start, b.mem + start, len);
    parts[n++] = {image.data() + start, len, static_cast<off_t>(b.file_ofs + static_cast<long>(start))};
  }
  if (n == (head ? 1u : 0u)) return;
  platform::file_patch_parts_reported(platform::path(b.file), {parts, n}, b.open_err, "Cfg_data write");
}

void save(const Block& b, size_t start, size_t n) {
  if (start >= b.size) return;
  n = std::min(n, b.size - start);
  save_ranges(b, {{{static_cast<u_short>(start), static_cast<u_short>(start + n)}}, 1});
}

// Whether the records of block image img (the whole block) that overlap [from, from + len)
// are valid; the first breach is reported.
bool judged_valid(uint8_t code, const uint8_t* img, size_t from, size_t len) {
  const BlockDesc* d = block_desc(code);
  // Room for a single breach is enough, since one already refuses the write. A block code without
  // a descriptor has no rules and passes.
  Breach found;
  if (!d || block_breaches(*d, img, from, len, &found, 1) == 0) return true;
  char text[256];
  describe_breach(found, text, sizeof text);
  std::fprintf(stderr, "Cfg_data refused block %u: %s\r\n", code, text);
  return false;
}

// A write is stored only when every record it touches stays valid; the block is judged as
// it would stand after the write.
bool write_valid(const Req& r, const Block& b) {
  const BlockDesc* d = block_desc(r.block);
  if (!d || r.length == 0 || d->size != b.size) return true;
  static std::array<uint8_t, LARGEST_BLOCK> img;  // under service_mu
  shared_copy_out(img.data(), b.mem, b.size);
  std::memcpy(img.data() + r.offset, r.data, r.length);
  return judged_valid(r.block, img.data(), r.offset, r.length);
}

// The DNP3 file-access password and authentication key never leave the device: reads give
// zeros, and a write that leaves a field zero keeps the stored value.
struct Secret {
  size_t ofs, len;  // within the channel block
};
constexpr Secret kSecrets[] = {{CHNL_OTHER_OFS + offsetof(OtherCfg, PassWord), sizeof(OtherCfg::PassWord)},
                               {CHNL_OTHER_OFS + offsetof(OtherCfg, AuthenticationKey), sizeof(uint32_t)}};

// True for blocks 18 and 20 alike, since both lie inside the channel structure; the secrets can be
// reached through either.
bool is_channel(const Block& b) {
  const uint8_t* c = bytes(SDNP_CHNL0_ADDR);
  return b.mem >= c && b.mem < c + sizeof(SdnpChnlCfg);
}

void hide_secrets(const Block& b, const Req& r, uint8_t* out) {
  if (!is_channel(b)) return;
  // Secrets are listed by channel offset, so the request is shifted to match: base is 0 for block
  // 18 and 5136 for block 20, where offset 10 means channel byte 5146. Testing byte by byte also
  // blanks the part of a secret that a read only partly covers.
  size_t base = static_cast<size_t>(b.mem - bytes(SDNP_CHNL0_ADDR));
  for (const Secret& s : kSecrets)
    for (size_t i = s.ofs; i < s.ofs + s.len; ++i)
      if (i >= base + r.offset && i < base + r.offset + r.length) out[i - base - r.offset] = 0;
}

void copy_in(const Req& r, const Block& b) {
  if (!is_channel(b)) {
    shared_copy_in(b.mem + r.offset, r.data, r.length);
    return;
  }
  // The request buffer is const, so stored secrets are merged into a copy. The block then receives
  // the finished bytes and never holds the zeros in between.
  uint8_t data[CFG_MAX_DATA];
  std::memcpy(data, r.data, r.length);
  size_t base = static_cast<size_t>(b.mem - bytes(SDNP_CHNL0_ADDR));
  const uint8_t* chnl = bytes(SDNP_CHNL0_ADDR);
  for (const Secret& s : kSecrets) {
    // A field is looked at only when the write covers all of it, because the test and the refill
    // below touch all s.len bytes of data.
    if (s.ofs < base + r.offset || s.ofs + s.len > base + r.offset + r.length) continue;
    uint8_t* f = data + (s.ofs - base - r.offset);
    if (std::all_of(f, f + s.len, [](uint8_t c) { return c == 0; })) shared_copy_out(f, chnl + s.ofs, s.len);
  }
  shared_copy_in(b.mem + r.offset, data, r.length);
}

u_short answer_read(const Req& r, uint8_t* ack, const Block& b) {
  shared_copy_out(ack + CFG_HDR_LEN, b.mem + r.offset, r.length);
  // Runs on the answer, after the copy, so the block itself keeps its secrets. The length byte
  // needs no change: cfg_data() has already echoed it from the request.
  hide_secrets(b, r, ack + CFG_HDR_LEN);
  return static_cast<u_short>(CFG_HDR_LEN + r.length);
}

using Hook = void (*)(const Req&);
using Saver = void (*)(const Req&, const Block&, const SaveRanges&);

// Blocks sent as chunks and saved at the end: 1 read, 2 write, 4 write and save.
u_short chunked(const Req& r, uint8_t* ack, const Block& b, Hook before_save = nullptr, Hook after_save = nullptr,
                Saver saver = nullptr) {
  if (r.op != OP_READ && r.op != OP_WRITE && r.op != OP_SAVE) return answer_error(r, ack, TXT_OPERATION);
  if (!in_block(r, b.size)) return answer_error(r, ack, TXT_OVERFLOW);
  if (r.op == OP_READ) return answer_read(r, ack, b);
  if (!write_valid(r, b)) return answer_error(r, ack, TXT_VALUE);
  copy_in(r, b);
  accumulate(r);
  if (r.op == OP_SAVE) {
    if (before_save) before_save(r);
    const SaveRanges p = take_pending(r);
    if (saver) saver(r, b, p);
    else save_ranges(b, p);
    if (after_save) after_save(r);
  }
  return CFG_HDR_LEN;
}

Block sys_block() {
  return {bytes(SYS_PARA_ADDR), sizeof(SysPara), SYS_PARA_FILE, 0, "Cfg_data open SYS_PARA_FILE error.\r\n"};
}

u_short block_sys(const Req& r, uint8_t* ack) {
  const Block b = sys_block();
  // There is no plain write here: each accepted request goes straight to the file, so no pending
  // range is kept.
  if (r.op != OP_READ && r.op != OP_SAVE) return answer_error(r, ack, TXT_OPERATION);
  if (!in_block(r, b.size)) return answer_error(r, ack, TXT_OVERFLOW);
  if (r.op == OP_READ) return answer_read(r, ack, b);
  if (!write_valid(r, b)) return answer_error(r, ack, TXT_VALUE);
  SysPara* s = SYS_PARA_ADDR;
  // The stored net_id values are set aside and put back after the copy, so a download cannot
  // change them. This has to happen before save(), which takes its bytes from the block and not
  // from the request.
  uint8_t mac[2][6];
  std::memcpy(mac[0], s->net[0].net_id, 6);
  std::memcpy(mac[1], s->net[1].net_id, 6);
  copy_in(r, b);
  shared_copy_in(s->net[0].net_id, mac[0], 6);
  shared_copy_in(s->net[1].net_id, mac[1], 6);
  save(b, r.offset, r.length);
  cfg_dnp_from_sys();
  // Evaluated after the new settings are in the block. These two labels follow the result, while
  // the three below are raised on every accepted save.
  st(*sys_para_net0_lab, IsNetCfgChange(0));
  st(*sys_para_net1_lab, IsNetCfgChange(1));
  st(*sys_para_us0_lab, 1);
  st(*sys_para_us1_lab, 1);
  st(*sys_para_us2_lab, 1);
  return CFG_HDR_LEN;
}

bool alarm_date_ok(const EventConfig& e) {
  // With the top bit clear the alarm is off and its date is not looked at.
  if (!(e.rtc_alarm_lab & 0x80)) return true;
  TIMER now;
  get_clock(&now);
  // The alarm has no year of its own, so the current one is filled in for the date check.
  TIMER a = {e.rtc_alarm_hour, e.rtc_alarm_minute, e.rtc_alarm_second, now.year, e.rtc_alarm_month,
             e.rtc_alarm_day, 0};
  return filt_date(&a) == 1;
}

u_short block_event(const Req& r, uint8_t* ack) {
  const Block b = {bytes(EVENT_PARA_ADDR), sizeof(SysPara) - SYS_EVENT_OFS, SYS_PARA_FILE, SYS_EVENT_OFS,
                   "Cfg_data open EVENT_PARA_FILE error.\r\n"};
  if (r.op != OP_READ && r.op != OP_SAVE) return answer_error(r, ack, TXT_OPERATION);
  if (!in_block(r, b.size)) return answer_error(r, ack, TXT_OVERFLOW);
  if (r.op == OP_READ) return answer_read(r, ack, b);
  // The alarm is checked on the settings as they would stand after the write.
  EventConfig e;
  shared_copy_out(bytes(&e), b.mem, sizeof e);
  // The request may start beyond the alarm fields or run past them; only the overlap is laid over
  // the copy. A wrong date ends the request with length 0 and nothing stored.
  if (r.offset < sizeof e) {
    size_t n = std::min<size_t>(r.length, sizeof e - r.offset);
    std::memcpy(bytes(&e) + r.offset, r.data, n);
  }
  if (!alarm_date_ok(e)) return 0;
  if (!write_valid(r, b)) return answer_error(r, ack, TXT_VALUE);
  copy_in(r, b);
  save(b, r.offset, r.length);
  return CFG_HDR_LEN;
}

uint8_t folded_init_state() {
  // Bits 8 to 11 are added to the upper half of the low byte: 0x0305 + 0x30 = 0x0335, which is cut
  // to 0x35.
  return static_cast<uint8_t>(Init_State + ((Init_State >> 8) & 0xF) * 16);
}

u_short block_sysinfo(const Req& r, uint8_t* ack) {
  if (r.op != OP_READ && r.op != OP_WRITE) return answer_error(r, ack, TXT_OPERATION);
  if (!in_block(r, sizeof(SysInfo))) return answer_error(r, ack, TXT_OVERFLOW);
  SysInfo info;
  std::memset(&info, 0, sizeof info);
  if (r.op == OP_READ) {
    TIMER t;
    get_clock(&t);
    // Copies across several fields at once, so the fields from hour on must keep the layout of
    // TIMER.
    std::memcpy(&info.hour, &t, sizeof t);
    info.ad0_p = ld(sys_ad_buf.ad0_p);
    info.ad1_p = ld(sys_ad_buf.ad1_p);
    info.ad2_p = ld(sys_ad_buf.ad2_p);
    info.ad3_p = ld(sys_ad_buf.ad3_p);
    info.ad0_f = ld(sys_ad_buf.ad0_f);
    info.ad1_f = ld(sys_ad_buf.ad1_f);
    info.ad2_f = ld(sys_ad_buf.ad2_f);
    info.ad3_f = ld(sys_ad_buf.ad3_f);
    info.sys_err = static_cast<uint16_t>(ld(Sys_Err));
    info.sys_err_save = ld(Sys_Err_Save);
    info.sys_state = 1;
    info.init_state = folded_init_state();
    std::memcpy(ack + CFG_HDR_LEN, &info, sizeof info);
    // A read returns the complete SysInfo whatever offset and length were asked for, so the echoed
    // length is replaced.
    ack[7] = sizeof info;
    return CFG_HDR_LEN + sizeof info;
  }
  // Bytes not sent stay zero from the memset, so a command must carry t_state and the fields it
  // uses in one request. Value 1 sets the clock, 2 the error words, and others are accepted
  // without effect.
  std::memcpy(bytes(&info) + r.offset, r.data, r.length);
  if (info.t_state == 1) {
    TIMER t;
    std::memcpy(&t, &info.hour, sizeof t);
    if (!filt_date(&t)) return 0;
    int w = (diff_day(t.year, t.month, t.day) + 6) % 7;
    // The weekday is worked out from the date, replacing the one sent; a remainder of 0 is stored
    // as 7.
    t.week = static_cast<uint8_t>(w == 0 ? 7 : w);
    set_clock(&t);
  } else if (info.t_state == 2) {
    st(Sys_Err_Save, info.sys_err_save);
    st(Sys_Err, static_cast<uint32_t>(info.sys_err));
  }
  return CFG_HDR_LEN;
}

u_short block_identity(const Req& r, uint8_t* ack) {
  if (r.op != OP_READ) return answer_error(r, ack, TXT_OPERATION);
  char text[400];
  int n = std::snprintf(text, sizeof text, "Configuration:\r\n%.*s\r\nCore Program:\r\n%.*s\r\nFunBlock Ver : %.*s\r\n",
                        static_cast<int>(sizeof CFG_NAME - 8), CFG_NAME + 8,
                        static_cast<int>(sizeof CORE_PROG_NAME - 8), CORE_PROG_NAME + 8,
                        static_cast<int>(sizeof FB_VERSION), FB_VERSION);
  // snprintf returns the length it wanted, which may exceed the buffer, or a negative number on
  // failure. The clamp turns both into a usable count before answer_text() cuts it to 255.
  return answer_text(ack, text, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof text) - 1)));
}

u_short block_other(const Req& r, uint8_t* ack) {
  const Block b = {bytes(&SDNP_CHNL0_ADDR->OTHER), sizeof(OtherCfg), SDNP_CHNL0_FILE, CHNL_OTHER_OFS,
                   "Cfg_data open SDNP_CHNL0_OTH error.\r\n"};
  if (r.op != OP_READ && r.op != OP_WRITE && r.op != OP_SAVE) return answer_error(r, ack, TXT_OPERATION);
  if (!in_block(r, b.size)) return answer_error(r, ack, TXT_OVERFLOW);
  if (r.op == OP_READ) return answer_read(r, ack, b);
  if (!write_valid(r, b)) return answer_error(r, ack, TXT_VALUE);
  copy_in(r, b);
  if (r.op == OP_SAVE) {
    save(b, 0, b.size);
    sdnp_post(SdnpMsg::IdentityReplaced);
  }
  return CFG_HDR_LEN;
}

u_short block_iom(const Req& r, uint8_t* ack) {
  if (r.op == OP_CLEAR) {
    clear_all_module_err();
    return CFG_HDR_LEN;
  }
  const Block b = {bytes(IOM_PARA_ADDR), IOM_TABLE_ENTRIES * sizeof(IOMConfig), SYS_IOM_FILE, 0,
                   "Cfg_data open SYS_IOM_FILE error.\r\n"};
  return chunked(r, ack, b, [](const Req&) {
    clear_all_module_err();
    for (int n = 1; n <= 3; ++n) clear_quen_buffer(queue_slot(PortId::serial(n)));
    scan_table_written(false);
  });
}

// The request's header goes into the file's first 8 bytes and the table bytes after the
// file's 16-byte header, in one replacement of the file.
void save_iom_extra(const Req& r, const Block& b, const SaveRanges& p) {
  const platform::FilePatch head = {r.buf, CFG_HDR_LEN, 0};
  save_ranges(b, p, &head);
}

u_short block_iom_extra(const Req& r, uint8_t* ack) {
  u_short n = CFG_HDR_LEN;
  if (r.op == OP_CLEAR) {
    clear_all_extra_module_err();
  } else {
    const Block b = {bytes(IOM_EXTRA_PARA_ADDR), IOM_TABLE_ENTRIES * sizeof(IOMConfig), SYS_IOM_EXTRA_FILE,
                     IOM_EXTRA_FILE_HDR, "Cfg_data open SYS_IOM_EXTRA_FILE error.\r\n"};
    n = chunked(
        r, ack, b,
        [](const Req&) {
          clear_all_extra_module_err();
          clear_quen_buffer(queue_slot(PortId::can()));
          scan_table_written(true);
        },
        nullptr, save_iom_extra);
    if (ack[3] == 0x80) return n;
  }
  ack[2] = 1;
  ack[3] = 1;
  return n;
}

u_short block_pid_adr(const Req& r, uint8_t* ack) {
  if (r.op == OP_CLEAR) {
    close_all_pid();
    return CFG_HDR_LEN;
  }
  const Block b = {bytes(PID_PARA_ADDR->adr), sizeof PID_PARA_ADDR->adr, SYS_PID_FILE, 0,
                   "Cfg_data open SYS_PID_FILE error.\r\n"};
  return chunked(r, ack, b);
}

u_short block_pid_value(const Req& r, uint8_t* ack) {
  const Block b = {bytes(PID_PARA_ADDR->value), sizeof PID_PARA_ADDR->value, SYS_PID_VALUE_FILE, 0,
                   "Cfg_data open SYS_PID_VALUE_FILE error.\r\n"};
  return chunked(
      r, ack, b, [](const Req&) { pid_save_hold(); },
      [](const Req&) {
        pid_fill_data();
        pid_save_release();
      });
}

u_short block_dnp_db(const Req& r, uint8_t* ack) {
  const Block b = {bytes(SDNP_DB_ADDR), SDNP_DB_ENTRIES * sizeof(SdnpDbCfg), SDNP_DB_FILE, 0,
                   "Cfg_data open SDNP_DB_FILE error.\r\n"};
  return chunked(r, ack, b);
}

u_short block_dnp_chnl(const Req& r, uint8_t* ack) {
  const Block b = {bytes(SDNP_CHNL0_ADDR), sizeof(SdnpChnlCfg), SDNP_CHNL0_FILE, 0,
                   "Cfg_data open SDNP_CHNL0_FILE error.\r\n"};
  return chunked(r, ack, b, nullptr, [](const Req&) {
    sdnp_post(SdnpMsg::ChannelReplaced);
    cfg_dnp_from_dnp();
  });
}

std::atomic<CfgNetStatus> net_status_hook{nullptr};

const auto started = std::chrono::steady_clock::now();

void fill_status(StatusBlock& s) {
  std::memset(&s, 0, sizeof s);
  using namespace std::chrono;
  s.uptime_ms = static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now() - started).count());
  s.module_end = ld(IO_MOD_MAX_NUM);
  s.extra_end = ld(FC_MAX_NUM);
  s.can_present = FC_DEF.state == 1;
  s.sys_err = ld(Sys_Err);
  for (int p = 0; p < 4; ++p) {
    StatusSerial& u = s.serial[p];
    if (us_def(p + 1).state != 1 || us_get_config(p + 1, &u.cfg) != 1) continue;
    u.mode = u.cfg.state == 1 ? SERIAL_MASTER : SERIAL_SLAVE;
  }
  const NetDefine* defs[2] = {&NET0_DEF, &NET1_DEF};
  const IPConfig* masks[2] = {&net0_mask_old, &net1_mask_old};
  const IPConfig* gws[2] = {&net0_gw_old, &net1_gw_old};
  const CfgNetStatus hook = net_status_hook.load(std::memory_order_acquire);
  for (int p = 0; p < 2; ++p) {
    StatusNet& n = s.net[p];
    n.present = defs[p]->state == 1;
    n.cfg = net_in_force(p);
    n.mask = shared_copy_out(*masks[p]);
    n.gateway = shared_copy_out(*gws[p]);
    if (hook) hook(p, n);
    uint16_t mst[STATUS_MASTERS], sla[STATUS_MASTERS];
    const int k = sdnp_route_masters(p, mst, sla, STATUS_MASTERS);
    n.masters = static_cast<uint8_t>(k);
    for (int i = 0; i < k; ++i) n.master[i] = {mst[i], sla[i]};
  }
  for (uint16_t i = 0; i < STATUS_ENTRIES; ++i) {
    s.modules[i] = module_health(ModuleTable::MODULES, i);
    s.extra[i] = module_health(ModuleTable::EXTRA, i);
  }
}

u_short block_status(const Req& r, uint8_t* ack) {
  if (r.op != OP_READ) return answer_error(r, ack, TXT_OPERATION);
  if (!in_block(r, sizeof(StatusBlock))) return answer_error(r, ack, TXT_OVERFLOW);
  static StatusBlock s;  // under service_mu
  fill_status(s);
  std::memcpy(ack + CFG_HDR_LEN, bytes(&s) + r.offset, r.length);
  return static_cast<u_short>(CFG_HDR_LEN + r.length);
}

u_short settings(const Req& r, uint8_t* ack) {
  switch (r.block) {
    case 1: return block_sys(r, ack);
    case 2: return block_iom(r, ack);
    case 3: return block_event(r, ack);
    case 4: return block_pid_adr(r, ack);
    case 5: return block_pid_value(r, ack);
    case 6: return block_sysinfo(r, ack);
    case STATUS_BLOCK: return block_status(r, ack);
    case 8: return 0;
    case 17: return block_dnp_db(r, ack);
    case 18: return block_dnp_chnl(r, ack);
    case 20: return block_other(r, ack);
    case 128: return block_identity(r, ack);
    case 226: return block_iom_extra(r, ack);
    default: return answer_error(r, ack, TXT_TYPE);
  }
}

// Calibration records are process memory read by the analog scan: field-wise stores.
void store_ai_para(const uint8_t* src) {
  for (int i = 0; i < AI_CHANNELS; ++i) {
    AiPara a;
    // The source is a position in a byte buffer with no promised alignment, so each record is
    // copied out before its fields are used. AI_CHANNELS records must fit in the 256 bytes the
    // caller checked.
    std::memcpy(&a, src + i * sizeof(AiPara), sizeof a);
    AiPara& d = Ai_Para[i];
    st(d.state, a.state);
    st(d.rt, a.rt);
    st(d.std_n0, a.std_n0);
    st(d.std_n1, a.std_n1);
    st(d.n0, a.n0);
    st(d.n1, a.n1);
    st(d.a0, a.a0);
    st(d.a1, a.a1);
    st(d.a_min, a.a_min);
    st(d.a_max, a.a_max);
    st(d.reserve[0], a.reserve[0]);
    st(d.reserve[1], a.reserve[1]);
  }
}

u_short calibration(const Req& r, uint8_t* ack, int command_len) {
  if (r.block != 161) return 0;
  const std::string file = platform::path(AI_PARA_FILE);
  switch (r.op) {
    case OP_READ:
      for (int i = 0; i < AI_CHANNELS; ++i) {
        // Each value is loaded once, so both of its bytes come from the same scan; the low byte
        // goes first.
        uint16_t v = ld(ai_org[i]);
        ack[CFG_HDR_LEN + 2 * i] = static_cast<uint8_t>(v);
        ack[CFG_HDR_LEN + 2 * i + 1] = static_cast<uint8_t>(v >> 8);
      }
      return CFG_HDR_LEN + 2 * AI_CHANNELS;
    case OP_CAL_FILE: {
      // Cleared first, so a missing or short file gives zeros in the part not read and the answer
      // keeps its fixed size.
      std::memset(ack + CFG_HDR_LEN, 0, AI_PARA_SIZE);
      int fd = open(file.c_str(), O_RDONLY);
      if (fd < 0) {
        std::fputs("Cfg_data open AI_PARA_FILE error.\r\n", stderr);
      } else {
        if (pread(fd, ack + CFG_HDR_LEN, AI_PARA_SIZE, 0) < 0) std::fputs("Cfg_data read AI_PARA_FILE error.\r\n", stderr);
        close(fd);
      }
      return CFG_HDR_LEN + AI_PARA_SIZE;
    }
    // A one-byte length cannot express 256, so command_len is checked instead. The data is judged
    // before the file or the live records change. File errors are only reported on stderr, and the
    // records in memory are updated regardless.
    case OP_SAVE: {
      // The 256 calibration bytes follow the header whatever the length byte says.
      if (command_len < CFG_HDR_LEN + AI_PARA_SIZE) return 0;
      const uint8_t* data = r.buf + CFG_HDR_LEN;
      if (!judged_valid(r.block, data, 0, AI_PARA_SIZE)) return answer_error(r, ack, TXT_VALUE);
      ssize_t w = platform::file_patch(file, data, AI_PARA_SIZE, 0);
      if (w < 0 && errno == ENOENT) std::fputs("Cfg_data open AI_PARA_FILE error.\r\n", stderr);
      else if (w != AI_PARA_SIZE) std::fputs("Cfg_data write AI_PARA_FILE error.\r\n", stderr);
      store_ai_para(data);
      return CFG_HDR_LEN;
    }
    case OP_CAL_DEFAULT:
      set_Ai_Adjust_value();
      return CFG_HDR_LEN;
    default: return answer_error(r, ack, TXT_OPERATION);
  }
}

}  // namespace

void cfg_set_net_status(CfgNetStatus f) { net_status_hook.store(f, std::memory_order_release); }

void cfg_session_reset(CfgSession& s) {
  std::lock_guard<std::mutex> hold(service_mu);
  s.pending.fill({0, 0});
  s.epoch = clear_epoch;
}

CfgSession& CfgPeerSessions::of(uint32_t addr, uint16_t port) {
  ++clock_;
  Peer* pick = &peers_[0];
  for (Peer& p : peers_) {
    if (p.used && p.addr == addr && p.port == port) {
      p.heard = clock_;
      return p.session;
    }
    // Ages as differences from now, so that the clock may wrap.
    if (!p.used || (pick->used && clock_ - p.heard > clock_ - pick->heard)) pick = &p;
  }
  cfg_session_reset(pick->session);
  pick->addr = addr;
  pick->port = port;
  pick->used = true;
  pick->heard = clock_;
  return pick->session;
}

CfgInfo cfg_pending(const CfgSession& s, uint8_t block) {
  std::lock_guard<std::mutex> hold(service_mu);
  if (s.epoch != clear_epoch) return {0, 0};
  const Pending p = s.pending[block];
  return {p.lo, static_cast<u_short>(p.hi - p.lo)};
}

CfgInfo cfg_unsaved(uint8_t block) {
  std::lock_guard<std::mutex> hold(service_mu);
  const Pending p = unsaved[block];
  return {p.lo, static_cast<u_short>(p.hi - p.lo)};
}

void cfg_pending_clear() {
  std::lock_guard<std::mutex> hold(service_mu);
  unsaved.fill({0, 0});
  ++clear_epoch;
}

u_short cfg_data(CfgSession& s, const uint8_t* command_buf, uint8_t* ack_buf, int command_len) {
  if (command_buf == nullptr || ack_buf == nullptr || command_len < CFG_HDR_LEN) return 0;
  Req r;
  r.session = &s;
  r.buf = command_buf;
  r.target = command_buf[2];
  r.block = command_buf[3];
  r.op = command_buf[4];
  r.offset = static_cast<u_short>(command_buf[5] << 8 | command_buf[6]);
  r.length = command_buf[7];
  r.data = command_buf + CFG_HDR_LEN;
  std::memcpy(ack_buf, command_buf, CFG_HDR_LEN);
  std::lock_guard<std::mutex> one_at_a_time(service_mu);
  fresh(s);
  if (r.target == CFG_TARGET_CALIBRATION) return calibration(r, ack_buf, command_len);
  if (r.target != CFG_TARGET_SETTINGS) return 0;
  // A write whose data did not all arrive would store whatever the buffer held before.
  if ((r.op == OP_WRITE || r.op == OP_SAVE) && command_len < CFG_HDR_LEN + r.length) return 0;
  return settings(r, ack_buf);
}
