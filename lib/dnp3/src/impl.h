// Internal state of the channel and sessions; all of it lives in static pools.
#pragma once
#include "dnp3/dnptarg.h"
#include "dnp3/sdnpdata.h"
#include "dnp3/stack.h"
#include "link.h"
#include "timer.h"
#include "wire.h"

namespace dnp {

// Event buffer families, in the order a class read reports them.
enum EvType : uint8_t { EV_BIN, EV_CNTR, EV_FRZN, EV_ANLG, EV_STR, EV_NTYPES };

struct Event {
  uint64_t timeMs;
  DNPDATA_ANALOG_VALUE value;  // counters keep their uint32 in lval
  uint16_t point;
  uint8_t flags;
  uint8_t cls;  // one class bit
  uint8_t sesn;
  uint8_t sent;  // SENT_RESP or SENT_UNSOL: reported, waiting for that confirm
  int16_t prev;
  int16_t next;
  uint32_t arrivedMs;  // on the millisecond count, for the unsolicited hold time
};

struct EventQueue {
  int16_t head = -1;
  int16_t tail = -1;
  uint16_t count = 0;
};

struct ReadItem {
  uint8_t group;
  uint8_t var;
  uint16_t start;
  uint16_t stop;
  uint16_t limit;  // event count limit, 0 = none
  uint16_t idxOff;  // index list of qualifiers 0x17/0x28 inside the request
  uint16_t idxCount;
  uint8_t idxSize;
};

struct ReadCursor {
  uint8_t item;
  uint8_t sub;
  uint32_t point;
  uint16_t left;  // events still allowed by the item's count limit
  bool started;
};

enum class UnsolState : uint8_t { Idle, WaitConfirm, RetryWait };

enum class LinkTx : uint8_t { Idle, WaitResetAck, WaitDataAck };

// Which response carries an event, so that one confirm or timeout leaves the other's alone.
enum : uint8_t { SENT_RESP = 1, SENT_UNSOL = 2 };

inline constexpr uint8_t MAX_READ_ITEMS = 32;

}  // namespace dnp

struct SDNPSESN {
  bool open;
  uint8_t index;
  DNPCHNL* ch;
  SDNPSESN_CONFIG cfg;
  void* userHandle;
  void* db;

  // link: secondary (master's requests) and primary (our confirmed data)
  bool secReset;
  bool expFcb;
  bool primReset;
  bool nextFcb;

  // link transmit: this master's frame in flight, so that a silent master holds nobody else
  dnp::LinkTx ltx;
  uint8_t retries;
  uint8_t frame[dnp::LINK_MAX_FRAME];
  uint16_t frameLen;
  uint16_t frameData;  // fragment bytes carried by the frame in flight
  dnp::Timer linkTimer;

  // carrier and keep-alive
  bool online;      // the master is reachable as far as we know
  uint32_t heardMs;  // last frame from the master
  bool probing;     // REQUEST_LINK_STATUS sent, no frame from the master since
  uint32_t probeMs;

  // transport
  uint8_t rxFrag[DNP_FRAGMENT_SIZE];
  uint16_t rxLen;
  uint8_t rxSeq;
  bool rxActive;
  uint32_t rxFirstMs;  // first byte of the fragment's first segment taken in
  uint8_t txSeq;

  // last request and the response sent to it
  uint8_t req[DNP_FRAGMENT_SIZE];
  uint16_t reqLen;
  bool haveReq;
  uint32_t reqMs;  // the request's first byte taken in
  uint8_t resp[DNP_FRAGMENT_SIZE];
  uint16_t respLen;
  bool haveResp;

  // solicited response waiting for a confirm
  bool respPending;
  bool respMore;
  uint8_t respSeq;
  dnp::Timer respTimer;
  dnp::ReadItem items[dnp::MAX_READ_ITEMS];
  uint8_t nItems;
  dnp::ReadCursor cur;
  uint16_t readIin;

  // unsolicited
  dnp::UnsolState unsol;
  bool nullDone;
  uint8_t unsolSeq;
  uint8_t unsolEnabled;
  uint8_t unsolRetries;
  uint8_t unsolBuf[DNP_FRAGMENT_SIZE];
  uint16_t unsolLen;
  dnp::Timer unsolTimer;
  bool deferredRead;

  // select-before-operate
  uint8_t sel[DNP_FRAGMENT_SIZE];
  uint16_t selLen;
  uint8_t selSeq;
  uint32_t selMs;
  bool selValid;

  // IIN state
  bool restartIin;
  bool overflow;
  bool timeSynced;
  uint32_t syncMs;
  bool allStations;
  bool recorded;
  uint32_t recordedMs;

  // events
  dnp::EventQueue q[dnp::EV_NTYPES];
  uint16_t classCount[3];
  uint16_t classSent[3];
  uint32_t classSinceMs[3];  // when the oldest unreported event of the class arrived
  dnp::Timer scanTimer[dnp::EV_NTYPES];
  uint8_t markAs;  // SENT_RESP or SENT_UNSOL while a response is built
};

namespace dnp {

struct TxBuf {
  uint8_t data[DNP_FRAGMENT_SIZE];
  uint16_t len;
  uint16_t sent;
  SDNPSESN* sesn;
  bool unsol;
  bool confirmed;
  bool inUse;
};

}  // namespace dnp

struct DNPCHNL {
  bool open;
  DNPAPPL* appl;
  void* io;
  void* targ;
  DNPCHNL_CONFIG chnl;
  DNPTPRT_CONFIG tprt;
  DNPLINK_CONFIG link;
  DNPPHYS_CONFIG phys;
  DNPTARG_CONFIG targCfg;

  uint8_t rx[2 * dnp::LINK_MAX_FRAME];
  uint16_t rxLen;
  uint32_t rxStartMs;  // first byte in rx taken in
  uint32_t frameMs;    // first byte of the frame being handled taken in
  uint32_t carrierSeen;  // carrier notifications handled

  dnp::TxBuf tx[DNP_TX_BUFFERS];
  uint8_t txq[DNP_TX_BUFFERS];  // queued buffers in order; each session's first one is its next
  uint8_t qCount;

  SDNPSESN* sesn[DNP_MAX_SESSIONS];
};

struct DNPAPPL {
  DNPCHNL* channel;
};

namespace dnp {

// channel.cpp
// Queues a finished fragment for transmission; copies it. Returns 0 or -1 (no buffer).
int chnl_send(DNPCHNL* ch, SDNPSESN* s, const uint8_t* frag, uint16_t len, bool unsol);
bool chnl_queued(const DNPCHNL* ch, const SDNPSESN* s, bool unsol);
// Drops the session's queued fragments, the one in flight included.
void chnl_dropSession(DNPCHNL* ch, SDNPSESN* s);
// takenMs: when the first of the bytes was taken in.
void chnl_input(DNPCHNL* ch, const uint8_t* bytes, size_t n, uint32_t takenMs);
void chnl_frame(DNPCHNL* ch, const LinkFrame& f);

// session.cpp
void sesn_fragment(SDNPSESN* s, const uint8_t* frag, uint16_t len, bool broadcast);
void sesn_txDone(SDNPSESN* s, bool unsol, bool ok);
// The master's carrier went away (offline) or is new (online): link and pending state start afresh.
void sesn_linkLost(SDNPSESN* s);
void sesn_online(SDNPSESN* s);
void unsol_check(SDNPSESN* s);
// Adds when unsol_check would send, if it would; canQueue: the channel has a free buffer.
void unsol_due(const SDNPSESN* s, bool canQueue, Soonest& out);
uint16_t sesn_iin(SDNPSESN* s);
uint64_t now_ms70();

// read.cpp
int read_parse(SDNPSESN* s, const uint8_t* objs, uint16_t len);  // fills items, readIin
// Builds the next read fragment's objects. Returns true when the read is complete.
bool read_build(SDNPSESN* s, Writer& w, bool& anyEvents);
// Writes unsolicited events of classMask. Returns true when all fitted.
bool events_build(SDNPSESN* s, Writer& w, uint8_t classMask, uint8_t group, uint8_t var,
                  uint16_t* limit, bool& anyEvents);

// attributes.cpp
struct ObjHdr;
bool attr_known(SDNPSESN* s, uint8_t var, uint16_t point);
uint16_t attr_quantity(SDNPSESN* s);
bool attr_build(SDNPSESN* s, Writer& w, uint8_t var, uint16_t stop, uint32_t* point, uint8_t* lastVar);
void attr_write(SDNPSESN* s, Reader& r, const ObjHdr& h, uint16_t& iin);

// file.cpp
void file_authenticate(SDNPSESN* s, Reader& r, Writer& w, uint16_t& iin);
void file_open(SDNPSESN* s, Reader& r, Writer& w, uint16_t& iin);
void file_close(SDNPSESN* s, Reader& r, Writer& w, uint16_t& iin);
void file_delete(SDNPSESN* s, Reader& r, Writer& w, uint16_t& iin);
void file_info(SDNPSESN* s, Reader& r, Writer& w, uint16_t& iin);
void file_write(SDNPSESN* s, const ObjHdr& h, Reader& r, Writer& w, uint16_t& iin);
bool file_read_build(SDNPSESN* s, Writer& w);
void file_closeSession(SDNPSESN* s);

// xml.cpp
size_t xml_build(SDNPSESN* s);
const char* xml_data();

// events.cpp
void events_reset();
void events_add(SDNPSESN* s, EvType t, uint16_t point, void* pt, uint8_t cls, uint8_t flags,
                const DNPDATA_ANALOG_VALUE& v, const uint8_t* str, uint8_t strLen);
// kind: SENT_RESP or SENT_UNSOL.
void events_removeSent(SDNPSESN* s, uint8_t kind);
void events_unmarkSent(SDNPSESN* s, uint8_t kind);
void events_clearSession(SDNPSESN* s);
Event* events_at(EvType t, int16_t i);
const uint8_t* events_str(int16_t i, uint8_t* len);
void events_markSent(SDNPSESN* s, EvType t, int16_t i);
uint16_t events_available(const SDNPSESN* s, uint8_t classMask);
void scan_start(SDNPSESN* s);

inline uint8_t class_index(uint8_t cls) { return cls & 1 ? 0 : cls & 2 ? 1 : 2; }
inline uint8_t lowest_class(uint8_t mask) {
  return mask & 1 ? 1 : mask & 2 ? 2 : mask & 4 ? 4 : 0;
}

}  // namespace dnp
