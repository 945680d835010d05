// The one channel: receive path (bytes, frames, segments) and the transmit queue.
#include <atomic>
#include <cstring>

#include "impl.h"

namespace dnp {
namespace {

DNPAPPL g_appl;
DNPCHNL g_channel;
// Carrier notifications, possibly from another thread: count << 1 | open, read by the stack's input check.
std::atomic<uint32_t> g_carrier{0};

void carrier_notify(void* param, bool open) {
  if (param != &g_channel) return;
  uint32_t w = g_carrier.load();
  while (!g_carrier.compare_exchange_weak(w, (((w >> 1) + 1) << 1) | (open ? 1u : 0u))) {
  }
}

// A new or lost carrier: nothing of the old link survives, neither bytes nor queued frames.
void carrier_changed(DNPCHNL* ch, bool open) {
  ch->rxLen = 0;
  for (SDNPSESN* s : ch->sesn)
    if (s && s->open) sesn_linkLost(s);
  if (!open) return;
  for (SDNPSESN* s : ch->sesn)
    if (s && s->open) sesn_online(s);
}

bool is_broadcast(uint16_t a) { return a >= 0xFFFD; }

void send_secondary(DNPCHNL* ch, SDNPSESN* s, uint8_t func) {
  uint8_t buf[LINK_HEADER_SIZE];
  size_t n = link_encode(buf, func, s->cfg.destination, s->cfg.source, nullptr, 0);
  dnptarg_transmit(ch->targ, buf, uint16_t(n));
}

bool needs_confirm(const DNPCHNL* ch, const TxBuf& b) {
  if (ch->link.confirmMode == DNPDEFS_LINKCNFM_ALWAYS) return true;
  return ch->link.confirmMode == DNPDEFS_LINKCNFM_SOMETIMES && b.len > LINK_MAX_USER_DATA - 1;
}

void link_timeout(void* p);

void transmit_frame(DNPCHNL* ch) {
  dnptarg_transmit(ch->targ, ch->frame, ch->frameLen);
  if (ch->ltx != LinkTx::Idle) timer_start(&ch->linkTimer, ch->link.confirmTimeout, link_timeout, ch);
}

void release_head(DNPCHNL* ch, bool ok) {
  TxBuf& b = ch->tx[ch->txq[ch->qHead]];
  b.inUse = false;
  ch->qHead = uint8_t((ch->qHead + 1) % DNP_TX_BUFFERS);
  ch->qCount--;
  if (b.sesn) sesn_txDone(b.sesn, b.unsol, ok);
}

// Builds the next segment of the head buffer into ch->frame.
void build_segment(DNPCHNL* ch, TxBuf& b, bool confirmed) {
  SDNPSESN* s = b.sesn;
  uint16_t n = uint16_t(b.len - b.sent);
  if (n > LINK_MAX_USER_DATA - 1) n = LINK_MAX_USER_DATA - 1;
  uint8_t seg[LINK_MAX_USER_DATA];
  seg[0] = uint8_t((b.sent == 0 ? 0x40 : 0) | (b.sent + n == b.len ? 0x80 : 0) | (s->txSeq & 0x3F));
  std::memcpy(seg + 1, b.data + b.sent, n);
  uint8_t ctrl = LC_PRM;
  if (confirmed)
    ctrl |= uint8_t(LC_FCV | (s->nextFcb ? LC_FCB : 0) | LF_CONFIRMED_DATA);
  else
    ctrl |= LF_UNCONFIRMED_DATA;
  ch->frameLen = uint16_t(link_encode(ch->frame, ctrl, s->cfg.destination, s->cfg.source, seg, n + 1u));
  ch->frameData = n;
}

void segment_done(DNPCHNL* ch, TxBuf& b) {
  b.sent = uint16_t(b.sent + ch->frameData);
  b.sesn->txSeq = uint8_t((b.sesn->txSeq + 1) & 0x3F);
}

void pump(DNPCHNL* ch) {
  while (ch->ltx == LinkTx::Idle && ch->qCount) {
    TxBuf& b = ch->tx[ch->txq[ch->qHead]];
    if (b.sent == 0 && b.len == 0) {
      release_head(ch, true);
      continue;
    }
    if (b.confirmed && !b.sesn->primReset) {
      ch->frameLen = uint16_t(
          link_encode(ch->frame, LC_PRM | LF_RESET_LINK, b.sesn->cfg.destination, b.sesn->cfg.source, nullptr, 0));
      ch->ltx = LinkTx::WaitResetAck;
      ch->retries = 0;
      transmit_frame(ch);
      return;
    }
    build_segment(ch, b, b.confirmed);
    if (b.confirmed) {
      ch->ltx = LinkTx::WaitDataAck;
      ch->retries = 0;
      transmit_frame(ch);
      return;
    }
    transmit_frame(ch);
    segment_done(ch, b);
    if (b.sent >= b.len) release_head(ch, true);
  }
}

void link_timeout(void* p) {
  auto* ch = static_cast<DNPCHNL*>(p);
  if (ch->ltx == LinkTx::Idle || !ch->qCount) return;
  if (ch->retries < ch->link.maxRetries) {
    ch->retries++;
    transmit_frame(ch);
    return;
  }
  // Out of retries: the fragment is lost and the link must be reset before the next one.
  ch->tx[ch->txq[ch->qHead]].sesn->primReset = false;
  ch->ltx = LinkTx::Idle;
  release_head(ch, false);
  pump(ch);
}

void on_secondary(DNPCHNL* ch, SDNPSESN* s, uint8_t func) {
  if (ch->ltx == LinkTx::Idle || !ch->qCount) return;
  TxBuf& b = ch->tx[ch->txq[ch->qHead]];
  if (b.sesn != s) return;
  if (func == LF_NACK) {
    timer_cancel(&ch->linkTimer);
    s->primReset = false;
    ch->ltx = LinkTx::Idle;
    if (++ch->retries > ch->link.maxRetries) release_head(ch, false);
    pump(ch);
    return;
  }
  if (func != LF_ACK) return;
  timer_cancel(&ch->linkTimer);
  if (ch->ltx == LinkTx::WaitResetAck) {
    s->primReset = true;
    s->nextFcb = true;
  } else {
    s->nextFcb = !s->nextFcb;
    segment_done(ch, b);
    if (b.sent >= b.len) release_head(ch, true);
  }
  ch->ltx = LinkTx::Idle;
  pump(ch);
}

void transport_rx(SDNPSESN* s, const uint8_t* d, size_t n, bool broadcast) {
  if (n < 1) return;
  uint8_t th = d[0];
  uint8_t seq = th & 0x3F;
  bool fir = th & 0x40, fin = th & 0x80;
  if (fir) {
    s->rxActive = true;
    s->rxLen = 0;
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
  if (s->rxLen + len > s->ch->chnl.rxFragmentSize || s->rxLen + len > DNP_FRAGMENT_SIZE) {
    s->rxActive = false;
    return;
  }
  std::memcpy(s->rxFrag + s->rxLen, d + 1, len);
  s->rxLen = uint16_t(s->rxLen + len);
  if (fin) {
    s->rxActive = false;
    sesn_fragment(s, s->rxFrag, s->rxLen, broadcast);
  }
}

void secondary_rx(DNPCHNL* ch, SDNPSESN* s, const LinkFrame& f, bool broadcast) {
  uint8_t func = f.ctrl & LC_FUNC;
  bool fcv = f.ctrl & LC_FCV, fcb = f.ctrl & LC_FCB;
  switch (func) {
    case LF_RESET_LINK:
      s->secReset = true;
      s->expFcb = true;
      if (!broadcast) send_secondary(ch, s, LF_ACK);
      break;
    case LF_TEST_LINK:
      if (!fcv || !s->secReset || broadcast) break;
      if (fcb == s->expFcb) s->expFcb = !s->expFcb;
      send_secondary(ch, s, LF_ACK);
      break;
    case LF_CONFIRMED_DATA:
      if (!fcv || broadcast) break;
      if (!s->secReset) {
        send_secondary(ch, s, LF_NACK);
        break;
      }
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
  b.confirmed = needs_confirm(ch, b);
  ch->txq[(ch->qHead + ch->qCount) % DNP_TX_BUFFERS] = uint8_t(slot);
  ch->qCount++;
  pump(ch);
  return 0;
}

bool chnl_queued(const DNPCHNL* ch, const SDNPSESN* s, bool unsol) {
  for (uint8_t i = 0; i < ch->qCount; ++i) {
    const TxBuf& b = ch->tx[ch->txq[(ch->qHead + i) % DNP_TX_BUFFERS]];
    if (b.sesn == s && b.unsol == unsol) return true;
  }
  return false;
}

void chnl_dropSession(DNPCHNL* ch, SDNPSESN* s) {
  // Buffers of a closed session stay queued but report to nobody; the head one in flight is ended.
  for (auto& b : ch->tx)
    if (b.inUse && b.sesn == s) {
      b.len = b.sent;
      b.sesn = nullptr;
    }
  if (ch->qCount && !ch->tx[ch->txq[ch->qHead]].sesn) {
    timer_cancel(&ch->linkTimer);
    ch->ltx = LinkTx::Idle;
  }
  // Drop ownerless buffers from the queue front so the pump never touches a closed session.
  while (ch->qCount && !ch->tx[ch->txq[ch->qHead]].sesn) release_head(ch, false);
  if (ch->qCount) {
    // ownerless buffers behind the head are compacted out
    uint8_t keep[DNP_TX_BUFFERS];
    uint8_t n = 0;
    for (uint8_t i = 0; i < ch->qCount; ++i) {
      uint8_t slot = ch->txq[(ch->qHead + i) % DNP_TX_BUFFERS];
      if (ch->tx[slot].sesn)
        keep[n++] = slot;
      else
        ch->tx[slot].inUse = false;
    }
    ch->qHead = 0;
    ch->qCount = n;
    std::memcpy(ch->txq, keep, n);
  }
  pump(ch);
}

void chnl_frame(DNPCHNL* ch, const LinkFrame& f) {
  bool broadcast = is_broadcast(f.dest);
  bool primary = f.ctrl & LC_PRM;
  for (SDNPSESN* s : ch->sesn) {
    if (!s || !s->open) continue;
    if (!broadcast && f.dest != s->cfg.source) continue;
    if (s->cfg.validateSourceAddress && f.src != s->cfg.destination) continue;
    s->heardMs = dnptarg_getMSTime();
    s->probing = false;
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

void chnl_input(DNPCHNL* ch, const uint8_t* bytes, size_t n, uint32_t takenMs) {
  while (n) {
    size_t room = sizeof(ch->rx) - ch->rxLen;
    size_t take = n < room ? n : room;
    if (ch->rxLen == 0 && take) ch->rxStartMs = takenMs;
    std::memcpy(ch->rx + ch->rxLen, bytes, take);
    ch->rxLen = uint16_t(ch->rxLen + take);
    bytes += take;
    n -= take;
    for (;;) {
      static LinkFrame f;
      LinkParseResult r = link_parse(ch->rx, ch->rxLen, f);
      if (r.kind == LinkParse::More) break;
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
  dnpchnl_initConfig(nullptr, nullptr, nullptr, &ch->phys);
  if (phys) ch->phys = *phys;
  if (targ) ch->targCfg = *targ;
  ch->targCfg.pChannelCallback = carrier_notify;
  ch->targCfg.pChannelCallbackParam = ch;
  g_carrier.store(0);
  clamp_config(ch);
  ch->targ = dnptarg_initChannel(ioContext, &ch->targCfg, ch);
  if (!dnptarg_openChannel(ch->targ)) return nullptr;
  ch->open = true;
  appl->channel = ch;
  return ch;
}

bool dnpchnl_closeChannel(DNPCHNL* ch) {
  if (!ch || !ch->open) return false;
  for (SDNPSESN* s : ch->sesn)
    if (s) sdnpsesn_closeSession(s);
  timer_cancel(&ch->linkTimer);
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
  if (ch->ltx != LinkTx::Idle || !ms_reached(now, s->heardMs + period)) return;
  uint8_t buf[LINK_HEADER_SIZE];
  size_t n = link_encode(buf, LC_PRM | LF_REQUEST_STATUS, s->cfg.destination, s->cfg.source, nullptr, 0);
  dnptarg_transmit(ch->targ, buf, uint16_t(n));
  s->probing = true;
  s->probeMs = now;
}
}  // namespace

void dnpappl_checkForInput(DNPAPPL* appl) {
  if (!appl || !appl->channel || !appl->channel->open) return;
  DNPCHNL* ch = appl->channel;
  uint32_t carrier = g_carrier.load();
  if ((carrier >> 1) != ch->carrierSeen) {
    ch->carrierSeen = carrier >> 1;
    carrier_changed(ch, carrier & 1);
  }
  if (ch->rxLen && ch->link.rxFrameTimeout &&
      ms_reached(dnptarg_getMSTime(), ch->rxStartMs + ch->link.rxFrameTimeout))
    ch->rxLen = 0;  // an incomplete frame went stale
  uint8_t buf[256];
  uint32_t now = dnptarg_getMSTime();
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
