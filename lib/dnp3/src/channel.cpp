// The one channel: receive path (bytes, frames, segments) and the transmit queue.
#include <atomic>
#include <cstring>

#include "impl.h"

namespace dnp {
namespace {

// One application and one channel exist for the whole process; dnpchnl_openChannel refuses a
// second open while g_channel.open is set.
DNPAPPL g_appl;
DNPCHNL g_channel;
// Carrier notifications, possibly from another thread: count << 1 | open, read by the stack's input check.
std::atomic<uint32_t> g_carrier{0};

// Runs outside the input check, so it touches nothing but the atomic word. Count and open bit
// change in one step: from 5 (two changes, open) a loss gives (2 + 1) << 1 | 0 = 6.
void carrier_notify(void* param, bool open) {
  if (param != &g_channel) return;
  uint32_t w = g_carrier.load();
  // A failed exchange reloads w, so the next try counts on from the other writer's value and
  // neither change is lost.
  while (!g_carrier.compare_exchange_weak(w, (((w >> 1) + 1) << 1) | (open ? 1u : 0u))) {
  }
}

// A new or lost carrier: nothing of the old link survives, neither bytes nor queued frames.
void carrier_changed(DNPCHNL* ch, bool open) {
  // Half a frame from the old connection must not be joined to the first bytes of the new one.
  ch->rxLen = 0;
  for (SDNPSESN* s : ch->sesn)
    if (s && s->open) sesn_linkLost(s);
  // With a new carrier each open session sees both steps in this order: first the loss of the old
  // link, then coming online.
  if (!open) return;
  for (SDNPSESN* s : ch->sesn)
    if (s && s->open) sesn_online(s);
}

// The top three addresses, 0xFFFD to 0xFFFF, count as broadcast.
bool is_broadcast(uint16_t a) { return a >= 0xFFFD; }

// Answers the master with a frame that is a header alone. No timer is started and no state kept,
// so a lost answer is made good by the master repeating its request.
void send_secondary(DNPCHNL* ch, SDNPSESN* s, uint8_t func) {
  uint8_t buf[LINK_HEADER_SIZE];
  size_t n = link_encode(buf, func, s->cfg.destination, s->cfg.source, nullptr, 0);
  dnptarg_transmit(ch->targ, buf, uint16_t(n));
}

// In SOMETIMES mode a buffer is confirmed once it needs more than one segment; the 1 taken off is
// the transport header byte. chnl_send stores the result, so a later change of mode leaves queued
// buffers as they are.
bool needs_confirm(const DNPCHNL* ch, const TxBuf& b) {
  if (ch->link.confirmMode == DNPDEFS_LINKCNFM_ALWAYS) return true;
  return ch->link.confirmMode == DNPDEFS_LINKCNFM_SOMETIMES && b.len > LINK_MAX_USER_DATA - 1;
}

void link_timeout(void* p);

// The timer runs only when an answer is awaited, so callers set ltx before they call this.
// Unconfirmed frames go out with ltx still Idle.
void transmit_frame(SDNPSESN* s) {
  dnptarg_transmit(s->ch->targ, s->frame, s->frameLen);
  if (s->ltx != LinkTx::Idle) timer_start(&s->linkTimer, s->ch->link.confirmTimeout, link_timeout, s);
}

// Queue position of the session's next buffer (the one in flight while it waits), or -1.
int next_of(const DNPCHNL* ch, const SDNPSESN* s) {
  for (uint8_t i = 0; i < ch->qCount; ++i)
    if (ch->tx[ch->txq[i]].sesn == s) return i;
  return -1;
}

// The slot is freed and the queue closed up before sesn_txDone is called, so the session sees a
// queue without this buffer. Positions behind pos move down by one, which callers that walk the
// queue must allow for.
void release_at(DNPCHNL* ch, int pos, bool ok) {
  TxBuf& b = ch->tx[ch->txq[pos]];
  b.inUse = false;
  std::memmove(ch->txq + pos, ch->txq + pos + 1, size_t(ch->qCount - pos - 1));
  ch->qCount--;
  if (b.sesn) sesn_txDone(b.sesn, b.unsol, ok);
}

bool reachable(const SDNPSESN* s) { return dnptarg_reachable(s->ch->targ, s->cfg.destination, s->cfg.source); }

// Builds the next segment of the buffer into the session's frame.
void build_segment(SDNPSESN* s, TxBuf& b, bool confirmed) {
  // If LINK_MAX_USER_DATA is 250, a 300-byte buffer goes out as 249 bytes and then 51.
  uint16_t n = uint16_t(b.len - b.sent);
  if (n > LINK_MAX_USER_DATA - 1) n = LINK_MAX_USER_DATA - 1;
  uint8_t seg[LINK_MAX_USER_DATA];
  // 0x40 marks the first segment and 0x80 the last, so a fragment that fits in one segment carries
  // both. The low six bits are the running sequence.
  seg[0] = uint8_t((b.sent == 0 ? 0x40 : 0) | (b.sent + n == b.len ? 0x80 : 0) | (s->txSeq & 0x3F));
  std::memcpy(seg + 1, b.data + b.sent, n);
  uint8_t ctrl = LC_PRM;
  if (confirmed)
    ctrl |= uint8_t(LC_FCV | (s->nextFcb ? LC_FCB : 0) | LF_CONFIRMED_DATA);
  else
    ctrl |= LF_UNCONFIRMED_DATA;
  // The encoded frame stays in the session so that link_timeout can resend it byte for byte.
  // b.sent and txSeq don't move here: a segment rebuilt after a NACK has the same data and
  // sequence.
  s->frameLen = uint16_t(link_encode(s->frame, ctrl, s->cfg.destination, s->cfg.source, seg, n + 1u));
  s->frameData = n;
}

// Called once a segment counts as delivered: after the ACK in confirmed mode, right after sending
// otherwise. The sequence goes from 63 to 0 and runs on from one fragment to the next.
void segment_done(SDNPSESN* s, TxBuf& b) {
  b.sent = uint16_t(b.sent + s->frameData);
  s->txSeq = uint8_t((s->txSeq + 1) & 0x3F);
}

// Starts or finishes the buffer at pos, the session's next one. True when it left the queue.
bool start_buffer(DNPCHNL* ch, int pos) {
  TxBuf& b = ch->tx[ch->txq[pos]];
  SDNPSESN* s = b.sesn;
  // An empty buffer has no segment to send and is reported as done at once.
  if (b.sent == 0 && b.len == 0) {
    release_at(ch, pos, true);
    return true;
  }
  // Nobody to hear it: dropped at once, so that an absent master holds no one.
  if (!reachable(s)) {
    release_at(ch, pos, false);
    return true;
  }
  // Confirmed data needs a link reset acknowledged first. The buffer stays at its place in the
  // queue; the ACK sets primReset and pumps again, which leads back here to the data itself.
  if (b.confirmed && !s->primReset) {
    s->frameLen =
        uint16_t(link_encode(s->frame, LC_PRM | LF_RESET_LINK, s->cfg.destination, s->cfg.source, nullptr, 0));
    s->ltx = LinkTx::WaitResetAck;
    s->retries = 0;
    transmit_frame(s);
    return false;
  }
  if (b.confirmed) {
    // One segment per call: the next one starts when on_secondary has seen the ACK and pumps.
    build_segment(s, b, true);
    s->ltx = LinkTx::WaitDataAck;
    s->retries = 0;
    transmit_frame(s);
    return false;
  }
  // Without confirmation all segments leave in one go, and the success reported below means handed
  // to the target, not received by the master.
  while (b.sent < b.len) {
    build_segment(s, b, false);
    transmit_frame(s);
    segment_done(s, b);
  }
  release_at(ch, pos, true);
  return true;
}

// Each session with nothing in flight starts its next buffer; sessions keep their own order.
void pump(DNPCHNL* ch) {
  // i advances only when the entry stays; after a removal the next entry has moved into the same
  // position.
  for (int i = 0; i < ch->qCount;) {
    SDNPSESN* s = ch->tx[ch->txq[i]].sesn;
    // A buffer without a session has nobody to report to, and release_at then makes no call.
    if (!s) {
      release_at(ch, i, false);
      continue;
    }
    // The order of the tests matters, as start_buffer sends. With A1, A2, B1 queued and A waiting
    // for an ACK, both A entries are passed over and B1 starts.
    if (s->ltx != LinkTx::Idle || next_of(ch, s) != i || !start_buffer(ch, i)) ++i;
  }
}

// Link timer of a session. The stored frame is repeated with the same FCB, by which the master can
// tell a repeat from new data. With maxRetries 3 the frame goes out at most four times: once, then
// after each of three timeouts; the fourth timeout gives up.
void link_timeout(void* p) {
  auto* s = static_cast<SDNPSESN*>(p);
  DNPCHNL* ch = s->ch;
  int pos = next_of(ch, s);
  if (s->ltx == LinkTx::Idle || pos < 0) return;
  if (s->retries < ch->link.maxRetries && reachable(s)) {
    s->retries++;
    transmit_frame(s);
    return;
  }
  // Out of retries: the fragment is lost and the link must be reset before the next one.
  s->primReset = false;
  // Must be Idle before pump runs, or the session's next buffer would be passed over with no timer
  // left to wake it.
  s->ltx = LinkTx::Idle;
  release_at(ch, pos, false);
  pump(ch);
}

// Handles the master's answer to the frame in flight. An answer that comes when nothing is awaited
// is ignored.
void on_secondary(DNPCHNL* ch, SDNPSESN* s, uint8_t func) {
  int pos = next_of(ch, s);
  if (s->ltx == LinkTx::Idle || pos < 0) return;
  TxBuf& b = ch->tx[ch->txq[pos]];
  if (func == LF_NACK) {
    timer_cancel(&s->linkTimer);
    // A NACK means the master wants the link reset. With primReset cleared, pump sends the reset
    // first and then the same segment again, since b.sent has not moved.
    s->primReset = false;
    s->ltx = LinkTx::Idle;
    if (++s->retries > ch->link.maxRetries) release_at(ch, pos, false);
    pump(ch);
    return;
  }
  // Other answers, such as a link status, leave the wait and its timer running.
  if (func != LF_ACK) return;
  timer_cancel(&s->linkTimer);
  if (s->ltx == LinkTx::WaitResetAck) {
    s->primReset = true;
    // The first confirmed frame after a reset carries FCB 1; the ACK of each data frame flips it.
    s->nextFcb = true;
  } else {
    s->nextFcb = !s->nextFcb;
    segment_done(s, b);
    // With segments left the buffer keeps its place, and the pump below sends the next one.
    if (b.sent >= b.len) release_at(ch, pos, true);
  }
  // Until here the session still counts as busy, so whatever sesn_txDone queues in release_at
  // waits for this pump.
  s->ltx = LinkTx::Idle;
  pump(ch);
}

// Joins segments into rxFrag and hands over the whole fragment on the last one. A gap in the
// sequence or too much data drops the fragment, and segments are then ignored until the next first
// one.
void transport_rx(SDNPSESN* s, const uint8_t* d, size_t n, bool broadcast) {
  if (n < 1) return;
  uint8_t th = d[0];
  uint8_t seq = th & 0x3F;
  bool fir = th & 0x40, fin = th & 0x80;
  // A first segment starts over even in the middle of a fragment; what was gathered before is
  // dropped. Its sequence number may be any value.
  if (fir) {
    s->rxActive = true;
    s->rxLen = 0;
    // The fragment's time is that of the frame with its first segment, not its last.
    s->rxFirstMs = s->ch->frameMs;
  } else if (!s->rxActive) {
    return;
  } else if (seq == s->rxSeq) {
    return;  // repeated segment
  } else if (seq != ((s->rxSeq + 1) & 0x3F)) {
    s->rxActive = false;
    return;
  }
  s->rxSeq = seq;
  size_t len = n - 1;
  // The configured size can be smaller than the buffer, so both limits are checked before the
  // copy.
  if (s->rxLen + len > s->ch->chnl.rxFragmentSize || s->rxLen + len > DNP_FRAGMENT_SIZE) {
    s->rxActive = false;
    return;
  }
  std::memcpy(s->rxFrag + s->rxLen, d + 1, len);
  s->rxLen = uint16_t(s->rxLen + len);
  if (fin) {
    // Cleared before the handler runs, so a stray later segment can't extend a fragment already
    // delivered.
    s->rxActive = false;
    sesn_fragment(s, s->rxFrag, s->rxLen, broadcast);
  }
}

// Answers frames the master sends as primary. A broadcast gets no answer, as several stations
// would reply at once.
void secondary_rx(DNPCHNL* ch, SDNPSESN* s, const LinkFrame& f, bool broadcast) {
  uint8_t func = f.ctrl & LC_FUNC;
  bool fcv = f.ctrl & LC_FCV, fcb = f.ctrl & LC_FCB;
  switch (func) {
    case LF_RESET_LINK:
      s->secReset = true;
      // After a reset the master's first counted frame must have FCB 1.
      s->expFcb = true;
      if (!broadcast) send_secondary(ch, s, LF_ACK);
      break;
    case LF_TEST_LINK:
      if (!fcv || !s->secReset || broadcast) break;
      // A repeat has the old FCB: it is acknowledged again but doesn't move the expected bit.
      if (fcb == s->expFcb) s->expFcb = !s->expFcb;
      send_secondary(ch, s, LF_ACK);
      break;
    case LF_CONFIRMED_DATA:
      if (!fcv || broadcast) break;
      if (!s->secReset) {
        // Tells the master that its link state isn't valid here and a reset has to come first.
        send_secondary(ch, s, LF_NACK);
        break;
      }
      // The ACK goes out before the repeat check: if the first ACK was lost, the master sends
      // again and needs another. With expFcb 1, a frame with FCB 1 is taken and expFcb becomes 0;
      // the same frame again is acknowledged but not passed on.
      send_secondary(ch, s, LF_ACK);
      if (fcb != s->expFcb) break;  // repeat of a frame already taken
      s->expFcb = !s->expFcb;
      transport_rx(s, f.data, f.dataLen, false);
      break;
    case LF_UNCONFIRMED_DATA:
      if (fcv) break;
      transport_rx(s, f.data, f.dataLen, broadcast);
      break;
    case LF_REQUEST_STATUS:
      if (!broadcast) send_secondary(ch, s, LF_LINK_STATUS);
      break;
    default:
      if (!broadcast) send_secondary(ch, s, LF_NOT_SUPPORTED);
      break;
  }
}

}  // namespace

DNPAPPL* appl_instance() { return &g_appl; }
DNPCHNL* channel_instance() { return &g_channel; }

// Copies the fragment, so the caller may reuse frag afterwards. Returns 0 once queued and -1 when
// no buffer is free. pump may send it and sesn_txDone may report it before this returns, so
// callers set up their own state first.
int chnl_send(DNPCHNL* ch, SDNPSESN* s, const uint8_t* frag, uint16_t len, bool unsol) {
  if (ch->qCount >= DNP_TX_BUFFERS) return -1;
  int slot = -1;
  for (int i = 0; i < DNP_TX_BUFFERS; ++i)
    if (!ch->tx[i].inUse) {
      slot = i;
      break;
    }
  if (slot < 0) return -1;
  TxBuf& b = ch->tx[slot];
  if (len > ch->chnl.txFragmentSize) len = ch->chnl.txFragmentSize;
  std::memcpy(b.data, frag, len);
  b.len = len;
  b.sent = 0;
  b.sesn = s;
  b.unsol = unsol;
  b.inUse = true;
  // Needs b.len, so it comes after the length is set.
  b.confirmed = needs_confirm(ch, b);
  // The queue holds slot numbers, so removing an entry shifts bytes and not whole buffers.
  ch->txq[ch->qCount++] = uint8_t(slot);
  pump(ch);
  return 0;
}

// Counts the buffer in flight too, since it stays in the queue until its last ACK.
bool chnl_queued(const DNPCHNL* ch, const SDNPSESN* s, bool unsol) {
  for (uint8_t i = 0; i < ch->qCount; ++i) {
    const TxBuf& b = ch->tx[ch->txq[i]];
    if (b.sesn == s && b.unsol == unsol) return true;
  }
  return false;
}

void chnl_dropSession(DNPCHNL* ch, SDNPSESN* s) {
  // The session's buffers, the one in flight included, go without a report; the others stay.
  timer_cancel(&s->linkTimer);
  s->ltx = LinkTx::Idle;
  // Closes up the queue in place: n is never ahead of i, so only entries already read are
  // overwritten.
  uint8_t n = 0;
  for (uint8_t i = 0; i < ch->qCount; ++i) {
    uint8_t slot = ch->txq[i];
    if (ch->tx[slot].sesn == s)
      ch->tx[slot].inUse = false;
    else
      ch->txq[n++] = slot;
  }
  ch->qCount = n;
  pump(ch);
}

// Gives a frame to the session whose addresses match. A frame for one station stops at the first
// match, while a broadcast goes to each open session that accepts its source.
void chnl_frame(DNPCHNL* ch, const LinkFrame& f) {
  bool broadcast = is_broadcast(f.dest);
  bool primary = f.ctrl & LC_PRM;
  for (SDNPSESN* s : ch->sesn) {
    if (!s || !s->open) continue;
    if (!broadcast && f.dest != s->cfg.source) continue;
    if (s->cfg.validateSourceAddress && f.src != s->cfg.destination) continue;
    // Its first frame on a new connection: this master's link starts afresh, nobody else's.
    if (!broadcast && dnptarg_newRoute(ch->targ, f.src, f.dest)) sesn_linkLost(s);
    // Any accepted frame proves the master alive and ends a keep-alive probe, not just the answer
    // to the probe.
    s->heardMs = dnptarg_getMSTime();
    s->probing = false;
    // Taken before the frame is handled, as the handling may itself change the session's state.
    bool back = !s->online;
    if (primary)
      secondary_rx(ch, s, f, broadcast);
    else
      on_secondary(ch, s, f.ctrl & LC_FUNC);
    // Heard again after a lost carrier; after the frame, so that a confirm in it counts first.
    if (back && s->open) sesn_online(s);
    if (!broadcast) return;
  }
}

// Collects bytes until link_parse finds a frame. takenMs is when these bytes arrived; each frame
// gets the time of the chunk in which it began.
void chnl_input(DNPCHNL* ch, const uint8_t* bytes, size_t n, uint32_t takenMs) {
  while (n) {
    size_t room = sizeof(ch->rx) - ch->rxLen;
    size_t take = n < room ? n : room;
    // Set only for an empty buffer, so that later chunks don't make a half-received frame look
    // younger; the stale check relies on this.
    if (ch->rxLen == 0 && take) ch->rxStartMs = takenMs;
    std::memcpy(ch->rx + ch->rxLen, bytes, take);
    ch->rxLen = uint16_t(ch->rxLen + take);
    bytes += take;
    n -= take;
    for (;;) {
      // One static frame serves each call, so this must not be entered again from within
      // chnl_frame.
      static LinkFrame f;
      LinkParseResult r = link_parse(ch->rx, ch->rxLen, f);
      if (r.kind == LinkParse::More) break;
      // Kept before rxStartMs is overwritten. If a frame begins at 1000 and is completed at 1400
      // by bytes that also start another, it is stamped 1000 and the rest 1400.
      uint32_t frameMs = ch->rxStartMs;
      std::memmove(ch->rx, ch->rx + r.used, ch->rxLen - r.used);
      ch->rxLen = uint16_t(ch->rxLen - r.used);
      ch->rxStartMs = takenMs;  // what is left came with these bytes
      if (r.kind == LinkParse::Frame) {
        ch->frameMs = frameMs;
        chnl_frame(ch, f);
      }
    }
  }
}

}  // namespace dnp

using namespace dnp;

// Clears the channel pointer too, so call it before the channel is opened; without that pointer
// dnpappl_checkForInput does nothing.
DNPAPPL* dnpappl_initApplication() {
  g_appl = {};
  return &g_appl;
}

void dnpchnl_initConfig(DNPCHNL_CONFIG* chnl, DNPTPRT_CONFIG* tprt, DNPLINK_CONFIG* link,
                        DNPPHYS_CONFIG* phys) {
  if (chnl) *chnl = {DNP_FRAGMENT_SIZE, DNP_FRAGMENT_SIZE, 10000};
  if (tprt) *tprt = {};
  if (link)
    *link = {DNP_LINK_FRAME_SIZE, DNP_LINK_FRAME_SIZE, 15000, DNPDEFS_LINKCNFM_NEVER, 2000, 3, 10000, 0};
  if (phys) *phys = {0, 256, false};
}

namespace {
// A fragment size out of range becomes the maximum, not the nearest limit: 100 turns into
// DNP_FRAGMENT_SIZE, not 249. Runs after each change of the link or fragment settings.
void clamp_config(DNPCHNL* ch) {
  if (ch->chnl.rxFragmentSize > DNP_FRAGMENT_SIZE || ch->chnl.rxFragmentSize < 249)
    ch->chnl.rxFragmentSize = DNP_FRAGMENT_SIZE;
  if (ch->chnl.txFragmentSize > DNP_FRAGMENT_SIZE || ch->chnl.txFragmentSize < 249)
    ch->chnl.txFragmentSize = DNP_FRAGMENT_SIZE;
  if (ch->link.confirmMode > DNPDEFS_LINKCNFM_ALWAYS) ch->link.confirmMode = DNPDEFS_LINKCNFM_NEVER;
}
}  // namespace

DNPCHNL* dnpchnl_openChannel(DNPAPPL* appl, const DNPCHNL_CONFIG* chnl, const DNPTPRT_CONFIG* tprt,
                             const DNPLINK_CONFIG* link, const DNPPHYS_CONFIG* phys, void* ioContext,
                             const DNPTARG_CONFIG* targ) {
  if (!appl || !chnl || !link || g_channel.open || appl->channel) return nullptr;
  DNPCHNL* ch = &g_channel;
  std::memset(static_cast<void*>(ch), 0, sizeof(*ch));
  ch->appl = appl;
  ch->io = ioContext;
  ch->chnl = *chnl;
  if (tprt) ch->tprt = *tprt;
  ch->link = *link;
  // Defaults first, so that a caller who passes no phys still gets usable values.
  dnpchnl_initConfig(nullptr, nullptr, nullptr, &ch->phys);
  if (phys) ch->phys = *phys;
  if (targ) ch->targCfg = *targ;
  // Set after the copy of the caller's configuration, so its own callback fields are replaced.
  ch->targCfg.pChannelCallback = carrier_notify;
  ch->targCfg.pChannelCallbackParam = ch;
  // Has to match carrierSeen, which the memset made 0, and must come before the target opens, or a
  // notification sent during the open would be wiped.
  g_carrier.store(0);
  clamp_config(ch);
  ch->targ = dnptarg_initChannel(ioContext, &ch->targCfg, ch);
  // open is still false here, so a failed open can be tried again.
  if (!dnptarg_openChannel(ch->targ)) return nullptr;
  ch->open = true;
  appl->channel = ch;
  return ch;
}

// Sessions are closed first, while the target they send through still exists.
bool dnpchnl_closeChannel(DNPCHNL* ch) {
  if (!ch || !ch->open) return false;
  for (SDNPSESN* s : ch->sesn)
    if (s) sdnpsesn_closeSession(s);
  dnptarg_closeChannel(ch->targ);
  dnptarg_deleteChannel(ch->targ);
  ch->open = false;
  if (ch->appl) ch->appl->channel = nullptr;
  return true;
}

bool dnpchnl_getChannelConfig(DNPCHNL* ch, DNPCHNL_CONFIG* chnl, DNPTPRT_CONFIG* tprt,
                              DNPLINK_CONFIG* link, DNPPHYS_CONFIG* phys) {
  if (!ch || !ch->open) return false;
  if (chnl) *chnl = ch->chnl;
  if (tprt) *tprt = ch->tprt;
  if (link) *link = ch->link;
  if (phys) *phys = ch->phys;
  return true;
}

// A null argument leaves that part as it is. New timeouts count from the next timer start; a timer
// already running keeps its old one.
bool dnpchnl_setChannelConfig(DNPCHNL* ch, const DNPCHNL_CONFIG* chnl, const DNPTPRT_CONFIG* tprt,
                              const DNPLINK_CONFIG* link, const DNPPHYS_CONFIG* phys) {
  if (!ch || !ch->open) return false;
  if (chnl) ch->chnl = *chnl;
  if (tprt) ch->tprt = *tprt;
  if (link) ch->link = *link;
  if (phys) ch->phys = *phys;
  clamp_config(ch);
  return true;
}

bool dnpchnl_modifyPhys(DNPCHNL* ch, const DNPPHYS_CONFIG* phys, uint32_t mask) {
  if (!ch || !ch->open || !phys) return false;
  if (mask & DNPPHYS_MODIFY_FIRST_CHAR_WAIT) ch->phys.firstCharWait = phys->firstCharWait;
  return true;
}

// Copies only the fields named in mask; other bits are ignored.
bool dnpchnl_modifyLink(DNPCHNL* ch, const DNPLINK_CONFIG* link, uint32_t mask) {
  if (!ch || !ch->open || !link) return false;
  if (mask & DNPLINK_MODIFY_RX_FRAME_TIMEOUT) ch->link.rxFrameTimeout = link->rxFrameTimeout;
  if (mask & DNPLINK_MODIFY_OFFLINE_POLL) ch->link.offlinePollPeriod = link->offlinePollPeriod;
  if (mask & DNPLINK_MODIFY_CONFIRM_MODE) ch->link.confirmMode = link->confirmMode;
  if (mask & DNPLINK_MODIFY_CONFIRM_TIMEOUT) ch->link.confirmTimeout = link->confirmTimeout;
  if (mask & DNPLINK_MODIFY_MAX_RETRIES) ch->link.maxRetries = link->maxRetries;
  clamp_config(ch);
  return true;
}

namespace {
// Keep-alive: after linkStatusPeriod without a frame from the master, REQUEST_LINK_STATUS;
// no frame back within the link confirm timeout means the master's carrier is gone.
void keep_alive(DNPCHNL* ch, SDNPSESN* s) {
  uint32_t period = s->cfg.linkStatusPeriod;
  if (!period || !s->online) return;
  uint32_t now = dnptarg_getMSTime();
  if (s->probing) {
    uint32_t wait = ch->link.confirmTimeout ? ch->link.confirmTimeout : period;
    if (ms_reached(now, s->probeMs + wait)) sesn_linkLost(s);
    return;
  }
  // A confirmed frame in flight already asks the master for an answer.
  if (s->ltx != LinkTx::Idle || !ms_reached(now, s->heardMs + period)) return;
  uint8_t buf[LINK_HEADER_SIZE];
  size_t n = link_encode(buf, LC_PRM | LF_REQUEST_STATUS, s->cfg.destination, s->cfg.source, nullptr, 0);
  dnptarg_transmit(ch->targ, buf, uint16_t(n));
  s->probing = true;
  s->probeMs = now;
}
// When keep_alive next acts, if it will.
void keep_alive_due(const DNPCHNL* ch, const SDNPSESN* s, Soonest& out) {
  uint32_t period = s->cfg.linkStatusPeriod;
  if (!period || !s->online) return;
  if (s->probing) {
    out.add(s->probeMs + (ch->link.confirmTimeout ? ch->link.confirmTimeout : period));
    return;
  }
  // With a frame in flight its link timer wakes the loop, and keep_alive looks again then.
  if (s->ltx == LinkTx::Idle) out.add(s->heardMs + period);
}
}  // namespace

int32_t dnpappl_msUntilNext(DNPAPPL* appl) {
  Soonest due;
  polled_due(due);
  const uint32_t now = dnptarg_getMSTime();
  if (!appl || !appl->channel || !appl->channel->open) return due.ms_from(now);
  const DNPCHNL* ch = appl->channel;
  if ((g_carrier.load() >> 1) != ch->carrierSeen) due.add(now);
  if (ch->rxLen && ch->link.rxFrameTimeout) due.add(ch->rxStartMs + ch->link.rxFrameTimeout);
  const bool canQueue = ch->qCount < DNP_TX_BUFFERS;
  for (const SDNPSESN* s : ch->sesn) {
    if (!s || !s->open) continue;
    keep_alive_due(ch, s, due);
    unsol_due(s, canQueue, due);
  }
  return due.ms_from(now);
}

// One pass of the stack's input. The carrier comes first, so that bytes read afterwards belong to
// the new link; keep-alive comes after the reading, so that frames just received count as signs of
// life.
void dnpappl_checkForInput(DNPAPPL* appl) {
  if (!appl || !appl->channel || !appl->channel->open) return;
  DNPCHNL* ch = appl->channel;
  uint32_t carrier = g_carrier.load();
  // Comparing counts catches a loss and reopening between two calls, where the open bit alone
  // looks unchanged. Several changes are handled as one, with the latest state.
  if ((carrier >> 1) != ch->carrierSeen) {
    ch->carrierSeen = carrier >> 1;
    carrier_changed(ch, carrier & 1);
  }
  if (ch->rxLen && ch->link.rxFrameTimeout &&
      ms_reached(dnptarg_getMSTime(), ch->rxStartMs + ch->link.rxFrameTimeout))
    ch->rxLen = 0;  // an incomplete frame went stale
  uint8_t buf[256];
  uint32_t now = dnptarg_getMSTime();
  // At most 64 reads of 256 bytes, 16384 in all, so a steady stream can't keep the caller here.
  for (int rounds = 0; rounds < 64; ++rounds) {
    bool ic = false;
    uint32_t first = now;
    uint16_t n = dnptarg_receive(ch->targ, buf, sizeof(buf), 0, &ic, &first);
    if (!n) break;
    if (!ms_reached(now, first)) first = now;  // a stamp from the future is not believed
    chnl_input(ch, buf, n, first);
  }
  for (SDNPSESN* s : ch->sesn)
    if (s && s->open) keep_alive(ch, s);
  for (SDNPSESN* s : ch->sesn)
    if (s && s->open) unsol_check(s);
}
