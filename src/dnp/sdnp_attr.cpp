// Device attributes of group 0 point 0, built from fixed values, the session's point counts
// and the identity block; and the database hooks that only forward or answer "no".
#include "dnp/sdnp_attr.h"

#include <cstdio>
#include <cstring>

#include "dnp/sdnpdata.h"
#include "dnp/sdnpfsim.h"
#include "dnp3/sdnpdata.h"
#include "dnp3/stack.h"
#include "map/para_map.h"
#include "map/port_id.h"
#include "map/shared.h"

namespace {

// One table serves the whole program. UpdataObject0 fills it, sdnpdata_deviceAttrGetPoint hands
// its first element out as the one attribute point, and the stack then walks it by variation. A
// row with variation 0 ends the table, so at least one slot must stay unused: 40 rows are built
// into 41 elements.
DNPSIM_ATTRIBUTE m_Attrib[SDNP_ATTRIBS];

// These codes are copied into DNPSIM_ATTRIBUTE::type, which sdnpdata_deviceAttrRead compares with
// the DNPDATA_ATTRIBUTE_TYPE_ constants, so both sets must keep the same numbers. COMPUTED marks
// rows whose type, length and value are worked out at read time.
enum : uint8_t { VSTR = 1, UINT = 2, INT = 3, FLT = 4, COMPUTED = 0 };

// For numbers, length and value go to the table unchanged; a double holds every 32-bit integer
// exactly, so 2048 survives the way there and back. For texts, set_text replaces length with the
// number of characters copied.
struct Row {
  uint8_t variation, type, length;
  double value;
  const char* text;
  uint8_t property;
};

// Texts of the identity block are filled at build time (nullptr text, VSTR).
constexpr Row kRows[40] = {
    {211, UINT, 1, 1, nullptr, 0},    {212, UINT, 1, 1, nullptr, 0},    {213, UINT, 1, 1, nullptr, 0},
    {214, UINT, 1, 1, nullptr, 0},    {215, UINT, 1, 1, nullptr, 0},    {216, UINT, 1, 10, nullptr, 0},
    {217, UINT, 4, 100, nullptr, 0},  {218, UINT, 4, 100, nullptr, 0},  {219, COMPUTED, 0, 0, nullptr, 0},
    {220, COMPUTED, 0, 0, nullptr, 0}, {221, COMPUTED, 0, 0, nullptr, 0}, {222, COMPUTED, 0, 0, nullptr, 0},
    {223, COMPUTED, 0, 0, nullptr, 0}, {224, COMPUTED, 0, 0, nullptr, 0}, {225, COMPUTED, 0, 0, nullptr, 0},
    {226, COMPUTED, 0, 0, nullptr, 0}, {227, COMPUTED, 0, 0, nullptr, 0}, {228, COMPUTED, 0, 0, nullptr, 0},
    {229, COMPUTED, 0, 0, nullptr, 0}, {230, COMPUTED, 0, 0, nullptr, 0}, {231, COMPUTED, 0, 0, nullptr, 0},
    {232, COMPUTED, 0, 0, nullptr, 0}, {233, COMPUTED, 0, 0, nullptr, 0}, {234, COMPUTED, 0, 0, nullptr, 0},
    {235, COMPUTED, 0, 0, nullptr, 0}, {236, COMPUTED, 0, 0, nullptr, 0}, {237, COMPUTED, 0, 0, nullptr, 0},
    {238, COMPUTED, 0, 0, nullptr, 0}, {239, COMPUTED, 0, 0, nullptr, 0}, {240, UINT, 4, 2048, nullptr, 1},
    {241, UINT, 4, 2048, nullptr, 0}, {242, VSTR, 8, 0, "software", 0}, {243, VSTR, 9, 0, "hardware ", 0},
    {245, VSTR, 0, 0, nullptr, 1},    {246, VSTR, 0, 0, nullptr, 1},    {247, VSTR, 0, 0, nullptr, 1},
    {248, VSTR, 8, 0, nullptr, 0},    {249, VSTR, 6, 0, "2:2005", 0},   {250, VSTR, 0, 0, "Veltrana", 0},
    {252, VSTR, 0, 0, "Kestrand", 0},
};

// Clears the whole buffer before copying, so a shorter text leaves nothing of a longer one behind.
// The cut at 64 keeps the last of the 65 bytes NUL; a text of 80 characters is stored as 64 with
// length 64.
void set_text(DNPSIM_ATTRIBUTE& a, const char* s, size_t n) {
  if (n > 64) n = 64;
  std::memset(a.pBuf, 0, sizeof a.pBuf);
  std::memcpy(a.pBuf, s, n);
  a.length = static_cast<uint8_t>(n);
}

// A text of the identity block, up to its NUL or its field's end.
void set_field(DNPSIM_ATTRIBUTE& a, const char* field, size_t cap) {
  // The field may fill its whole width without a NUL, so the scan is bounded by cap as well as by
  // 64. It collects the text in a local buffer first, because set_text needs the final length.
  char buf[65] = {};
  size_t n = 0;
  while (n < cap && n < 64 && (buf[n] = ld(field[n])) != 0) ++n;
  set_text(a, buf, n);
}

DNPSIM_ATTRIBUTE* attr(void* p) { return static_cast<DNPSIM_ATTRIBUTE*>(p); }

// An empty family gives 0 instead of wrapping round to 4294967295. The result 0 therefore stands
// for no points as well as for one point; the matching count variation tells them apart.
uint32_t max_index(uint16_t n) { return n ? n - 1u : 0u; }

// Variations 219 to 239 from the point counts of the session that built the table.
void computed(const DNPSIM_ATTRIBUTE& a, DNPDATA_ATTRIBUTE_VALUE* d) {
  // The block is read at request time, so a changed point count shows without a rebuild. A table
  // built with a null block reports every family as empty.
  const SdnpSensCfg* b = a.pDbHandle;
  auto cnt = [b](SdnpFamily f) -> uint16_t { return b ? sdnp_family_count(b, f) : 0; };
  uint32_t u = 0;
  // -1 means the variation is a number, not a yes/no answer. Variations 219 and 230 set 1 or 0 and
  // leave as one-byte INT; 233 with 12 analog inputs keeps -1 and leaves as four-byte UINT 12,
  // while 232 gives 11.
  int32_t support = -1;
  switch (a.variation) {
    case 219: case 222: case 225: case 226: case 227: case 231: case 234: case 237: support = 1; break;
    case 230: support = 0; break;
    case 220: u = max_index(cnt(SDNP_AO)); break;
    case 221: u = cnt(SDNP_AO); break;
    case 223: u = max_index(cnt(SDNP_DO)); break;
    case 224: u = cnt(SDNP_DO); break;
    case 228: u = max_index(cnt(SDNP_PI)); break;
    case 229: u = cnt(SDNP_PI); break;
    case 232: u = max_index(cnt(SDNP_AI)); break;
    case 233: u = cnt(SDNP_AI); break;
    case 235: case 236: u = 0; break;
    case 238: u = max_index(cnt(SDNP_DI)); break;
    case 239: u = cnt(SDNP_DI); break;
  }
  if (support >= 0) {
    d->type = DNPDATA_ATTRIBUTE_TYPE_INT;
    d->length = 1;
    d->intValue = support;
  } else {
    d->type = DNPDATA_ATTRIBUTE_TYPE_UINT;
    d->length = 4;
    d->uintValue = u;
  }
}

void put_item(SDNPDATA_XML_SECTION* s, const char* name, const char* value) {
  // A full section drops further items silently, so the order of the calls in a provider decides
  // which ones survive. The value is copied and cut to the item's buffer, which lets callers pass
  // a local array.
  if (s->count >= SDNPDATA_XML_MAX_ITEMS) return;
  SDNPDATA_XML_ITEM& it = s->items[s->count++];
  it.name = name;
  std::snprintf(it.value, sizeof it.value, "%s", value);
}

void put_text_field(SDNPDATA_XML_SECTION* s, const char* name, const char* field, size_t cap) {
  char buf[65] = {};
  // The loop does its copying in the condition: it stops at the NUL, at the field's end or after
  // 64 characters, and the zeroed buf supplies the terminator put_item needs.
  for (size_t n = 0; n < cap && n < 64 && (buf[n] = ld(field[n])) != 0; ++n) {
  }
  put_item(s, name, buf);
}

}  // namespace

// Rebuilds from zero, which also discards values stored by sdnpdata_deviceAttrWrite. The loop
// fills elements 0 to 39, and the cleared element 40 remains as the end mark for the searches.
// Every row keeps blk for the computed variations, so the block must outlive the table's use, and
// with several sessions the last one to call this supplies the point counts.
void UpdataObject0(SdnpSensCfg* blk) {
  const OtherCfg& o = SDNP_CHNL0_ADDR->OTHER;
  std::memset(m_Attrib, 0, sizeof m_Attrib);
  for (int i = 0; i < 40; ++i) {
    const Row& r = kRows[i];
    DNPSIM_ATTRIBUTE& a = m_Attrib[i];
    a.point = 0;
    a.variation = r.variation;
    a.property = r.property;
    a.type = r.type;
    a.length = r.length;
    a.value = r.value;
    a.pDbHandle = blk;
    // Numbers and computed rows are complete here; going on would hand their null text to strlen.
    if (r.type != VSTR) continue;
    switch (r.variation) {
      case 245: set_field(a, o.LocationName, sizeof o.LocationName); break;
      case 246: set_field(a, o.OutStationID, sizeof o.OutStationID); break;
      case 247: set_field(a, o.OutStationName, sizeof o.OutStationName); break;
      case 248:
        // Without a hardware block the text stays all NUL and the row keeps its table length of 8.
        // With one, at most 8 characters are taken, fewer when a NUL comes first.
        if (HARD_INFO_ADDR) set_field(a, reinterpret_cast<const char*>(HARD_INFO_ADDR), 8);
        break;
      // Only rows with a text of their own may arrive here. A new VSTR row with a null text needs
      // its own case above.
      default: set_text(a, r.text, std::strlen(r.text));
    }
  }
}

void SetPassWord() {
  // Works on one copy of the block, so name, password and key are taken from the same copy. The
  // first 8 bytes of each text count, and the ninth byte of the zeroed buffers ends a text that
  // fills all 8.
  const OtherCfg o = shared_copy_out(SDNP_CHNL0_ADDR->OTHER);
  char user[9] = {}, password[9] = {};
  std::memcpy(user, o.UserName, 8);
  std::memcpy(password, o.PassWord, 8);
  sdnpfsim_setAuthentication(&pFDBHandle, o.AuthenticationKey, user, password);
}

uint16_t sdnpdata_deviceAttrQuantity(void*) { return 1; }
// The single point is the whole table; its address comes back as the point argument of
// sdnpdata_deviceAttrNext and sdnpdata_deviceAttrGetVar.
void* sdnpdata_deviceAttrGetPoint(void*, uint16_t n) { return n == 0 ? m_Attrib : nullptr; }
bool sdnpdata_deviceAttrIsClass0(void*) { return true; }

// Steps through the table in row order; variation 0 asks for the first row. After 243 the next row
// is 245, as 244 has no row, and its property is 1. After 252 the step lands on the end mark, so
// next is 0 and the result false.
bool sdnpdata_deviceAttrNext(void* point, uint8_t variation, uint8_t* next, uint8_t* property) {
  DNPSIM_ATTRIBUTE* t = attr(point);
  int i = 0;
  if (variation != 0) {
    while (i < SDNP_ATTRIBS - 1 && t[i].variation != variation && t[i].variation != 0) ++i;
    // A variation that is not in the table stops at the end mark. This must be tested before the
    // increment, which would otherwise step past the last element.
    if (t[i].variation == 0) return (*next = 0), false;
    ++i;
  }
  *next = static_cast<uint8_t>(t[i].variation);
  *property = t[i].property;
  return *next != 0;
}

void* sdnpdata_deviceAttrGetVar(void* point, uint8_t variation) {
  DNPSIM_ATTRIBUTE* t = attr(point);
  // Variation 0 ends the search, so asking for variation 0 yields nullptr, as does a number with
  // no row.
  for (int i = 0; i < SDNP_ATTRIBS && t[i].variation; ++i)
    if (t[i].variation == variation) return &t[i];
  return nullptr;
}

bool sdnpdata_deviceAttrRead(void* attribute, DNPDATA_ATTRIBUTE_VALUE* d) {
  const DNPSIM_ATTRIBUTE& a = *attr(attribute);
  // Must come before the switch: these rows carry type 0 and length 0, and a value written to one
  // of them does not change what is read.
  if (a.variation >= 219 && a.variation <= 239) {
    computed(a, d);
    return true;
  }
  d->type = a.type;
  d->length = a.length;
  switch (a.type) {
    case DNPDATA_ATTRIBUTE_TYPE_UINT: d->uintValue = static_cast<uint32_t>(a.value); break;
    case DNPDATA_ATTRIBUTE_TYPE_INT: d->intValue = static_cast<int32_t>(a.value); break;
    case DNPDATA_ATTRIBUTE_TYPE_FLT: d->fltValue = a.value; break;
    // Hands out a pointer into the table, not a copy. The text changes under the reader when the
    // attribute is written or the table is rebuilt.
    default: d->pData = reinterpret_cast<const uint8_t*>(a.pBuf);
  }
  return true;
}

// The row takes over the type of the written value, so a number can become a text and the next
// read follows the new type. The change lives in m_Attrib only and lasts until UpdataObject0 runs
// again.
bool sdnpdata_deviceAttrWrite(void* attribute, const DNPDATA_ATTRIBUTE_VALUE* d) {
  DNPSIM_ATTRIBUTE& a = *attr(attribute);
  a.type = d->type;
  a.length = d->length;
  switch (d->type) {
    case DNPDATA_ATTRIBUTE_TYPE_UINT: a.value = d->uintValue; break;
    case DNPDATA_ATTRIBUTE_TYPE_INT: a.value = d->intValue; break;
    case DNPDATA_ATTRIBUTE_TYPE_FLT: a.value = d->fltValue; break;
    // A null text is stored as an empty one. set_text sets length once more, so a text cut to 64
    // does not keep the longer length assigned above.
    default: set_text(a, d->pData ? reinterpret_cast<const char*>(d->pData) : "", d->pData ? d->length : 0);
  }
  return true;
}

// File transfer, forwarded to the one file store.
uint8_t sdnpdata_fileEventClass(void*) { return sdnpfsim_fileEventClass(&pFDBHandle); }
bool sdnpdata_fileAssignClass(void*, uint8_t classMask) { return sdnpfsim_setFileEventClass(&pFDBHandle, classMask); }
uint8_t sdnpdata_getFileInfo(SDNPSESN* s, const char* name, uint8_t* type, uint32_t* size, DNPDTIME* created,
                             uint16_t* permissions) {
  return sdnpfsim_getFileInfo(s, &pFDBHandle, name, type, size, created, permissions);
}
// The handle argument is not passed on; the file store gets no position from here and tells the
// end through last.
uint8_t sdnpdata_readFileInfo(SDNPSESN* s, uint32_t, uint16_t maxNameSize, char* name, bool* last, uint8_t* type,
                              uint32_t* size, DNPDTIME* created, uint16_t* permissions) {
  return sdnpfsim_readFileInfo(s, &pFDBHandle, maxNameSize, name, last, type, size, created, permissions);
}
bool sdnpdata_getAuthentication(void*, const char* user, const char* password, uint32_t* key) {
  return sdnpfsim_getAuthentication(&pFDBHandle, user, password, key);
}
uint8_t sdnpdata_deleteFile(void*, const char* name, uint32_t key) { return sdnpfsim_deleteFile(&pFDBHandle, name, key); }
uint8_t sdnpdata_openFile(SDNPSESN* s, const char* name, uint32_t key, uint8_t mode, uint16_t* maxBlockSize,
                          uint16_t* permissions, DNPDTIME* created, uint32_t* fileHandle, uint32_t* size, uint8_t* type) {
  return sdnpfsim_openFile(s, &pFDBHandle, name, key, mode, maxBlockSize, permissions, created, fileHandle, size, type);
}
uint8_t sdnpdata_closeFile(SDNPSESN* s, uint32_t fileHandle) { return sdnpfsim_closeFile(s, &pFDBHandle, fileHandle); }
uint8_t sdnpdata_readFile(SDNPSESN* s, uint32_t fileHandle, bool* last, uint16_t* bytesRead, uint8_t* buf) {
  return sdnpfsim_readFile(s, &pFDBHandle, fileHandle, last, bytesRead, buf);
}
uint8_t sdnpdata_writeFile(void*, uint32_t fileHandle, bool last, uint16_t numBytes, const uint8_t* buf) {
  return sdnpfsim_writeFile(&pFDBHandle, fileHandle, last, numBytes, buf);
}
void sdnpdata_confirmFileRead(void*, uint32_t) {}
bool sdnpdata_deviceProfileFile(void*, const char* name, uint32_t key, bool* keyAccepted) {
  return sdnpfsim_deviceProfileFile(&pFDBHandle, name, key, keyAccepted);
}

// Device profile sections: what this device's settings say; the rest is left out.
bool sdnpdata_XmlGetDeviceConfig(void*, SDNPDATA_XML_SECTION* s) {
  const OtherCfg& o = SDNP_CHNL0_ADDR->OTHER;
  put_item(s, "vendorName", "Kestrand");
  put_text_field(s, "deviceName", o.OutStationName, sizeof o.OutStationName);
  put_item(s, "hardwareVersion", "hardware");
  put_item(s, "softwareVersion", "software");
  put_item(s, "productName", "Veltrana");
  put_text_field(s, "userAssignedLocation", o.LocationName, sizeof o.LocationName);
  put_text_field(s, "userAssignedID", o.OutStationID, sizeof o.OutStationID);
  put_item(s, "dnpLevelSupported", "2");
  return true;
}
bool sdnpdata_XmlGetSerialConfig(void*, SDNPDATA_XML_SECTION* s) {
  const PortId p = port_of_code(ld(SDNP_CHNL0_ADDR->port));
  if (!p.is(PortKind::Serial)) return false;
  char name[16];
  std::snprintf(name, sizeof name, "ttyS%d", p.serial_no());
  put_item(s, "portName", name);
  return true;
}
bool sdnpdata_XmlGetNetworkConfig(void*, SDNPDATA_XML_SECTION* s) {
  const PortId p = port_of_code(ld(SDNP_CHNL0_ADDR->port));
  if (!p.is(PortKind::Ethernet)) return false;
  const NetConfig& n = SYS_PARA_ADDR->net[p.index];
  char buf[32];
  std::snprintf(buf, sizeof buf, "eth%d", p.eth_no());
  put_item(s, "portName", buf);
  put_item(s, "typeOfEndPoint", "tcpListening");
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ld(n.net_ip[0]), ld(n.net_ip[1]), ld(n.net_ip[2]), ld(n.net_ip[3]));
  put_item(s, "ipAddress", buf);
  std::snprintf(buf, sizeof buf, "%u", ((ld(n.net_port[0]) << 8) | ld(n.net_port[1])) + 5u);
  put_item(s, "tcpListenPort", buf);
  return true;
}
bool sdnpdata_XmlGetOutstationConfig(void*, SDNPDATA_XML_SECTION*) { return false; }
bool sdnpdata_XmlGetOutstationPerform(void*, SDNPDATA_XML_SECTION*) { return false; }
bool sdnpdata_XmlGetFieldConfig(void*, SDNPDATA_XML_SECTION* s) {
  const OtherCfg& o = SDNP_CHNL0_ADDR->OTHER;
  put_text_field(s, "outstationLocation", o.LocationName, sizeof o.LocationName);
  put_text_field(s, "outstationId", o.OutStationID, sizeof o.OutStationID);
  put_text_field(s, "outstationName", o.OutStationName, sizeof o.OutStationName);
  return true;
}
bool sdnpdata_XmlGetSecurityConfig(void*, SDNPDATA_XML_SECTION*) { return false; }
bool sdnpdata_XmlGetBinOutGroupConfig(void*, SDNPDATA_XML_SECTION*) { return false; }
bool sdnpdata_XmlGetCntrGroupConfig(void*, SDNPDATA_XML_SECTION*) { return false; }
bool sdnpdata_XmlGetAnlgInGroupConfig(void*, SDNPDATA_XML_SECTION*) { return false; }
bool sdnpdata_XmlGetFileConfig(void*, SDNPDATA_XML_SECTION*) { return false; }
bool sdnpdata_XmlGetPointListDefinition(void*, SDNPDATA_XML_SECTION*) { return false; }
bool sdnpdata_XmlGetBinInPointConfig(void*, uint16_t, SDNPDATA_XML_SECTION*) { return false; }
bool sdnpdata_XmlGetDblInPointConfig(void*, uint16_t, SDNPDATA_XML_SECTION*) { return false; }
bool sdnpdata_XmlGetBinOutPointConfig(void*, uint16_t, SDNPDATA_XML_SECTION*) { return false; }
bool sdnpdata_XmlGetCntrPointConfig(void*, uint16_t, SDNPDATA_XML_SECTION*) { return false; }
bool sdnpdata_XmlGetAnlgInPointConfig(void*, uint16_t, SDNPDATA_XML_SECTION*) { return false; }
bool sdnpdata_XmlGetAnlgOutPointConfig(void*, uint16_t, SDNPDATA_XML_SECTION*) { return false; }
bool sdnpdata_XmlGetPerFileConfig(void*, SDNPDATA_XML_SECTION*) { return false; }

// The secure-authentication callbacks are the stack's own (no_auth.cpp): the sessions run
// without secure authentication.

uint8_t sdnpdata_activateConfig(void*, const uint8_t*, uint16_t, char*, uint8_t* errorLength) {
  // The configuration data is not looked at; the zero length tells the caller there is no error
  // text to send.
  if (errorLength) *errorLength = 0;
  return 0;
}
