// The XML device profile: the session's settings and point lists, plus what the database's
// providers add, written into one static buffer.
#include <cstdio>
#include <cstring>

#include "impl.h"

namespace dnp {
namespace {

inline constexpr size_t XML_CAP = 64 * 1024;
char g_xml[XML_CAP];

struct Out {
  size_t len = 0;
  bool over = false;
  void raw(const char* s) {
    size_t n = std::strlen(s);
    if (len + n >= XML_CAP) {
      over = true;
      return;
    }
    std::memcpy(g_xml + len, s, n);
    len += n;
  }
  void text(const char* s) {
    for (; *s; ++s) {
      switch (*s) {
        case '&': raw("&amp;"); break;
        case '<': raw("&lt;"); break;
        case '>': raw("&gt;"); break;
        case '"': raw("&quot;"); break;
        default: {
          char c[2] = {*s, 0};
          if (uint8_t(*s) >= 0x20 && uint8_t(*s) < 0x7F) raw(c);
        }
      }
    }
  }
  void item(const char* indent, const char* name, const char* value) {
    raw(indent);
    raw("<");
    raw(name);
    raw(">");
    text(value);
    raw("</");
    raw(name);
    raw(">\n");
  }
  void num(const char* indent, const char* name, unsigned long v) {
    char b[24];
    std::snprintf(b, sizeof(b), "%lu", v);
    item(indent, name, b);
  }
  void section(const char* indent, const SDNPDATA_XML_SECTION& s) {
    for (uint8_t i = 0; i < s.count && i < SDNPDATA_XML_MAX_ITEMS; ++i) {
      if (!s.items[i].name) continue;
      char v[sizeof(s.items[i].value) + 1];
      std::memcpy(v, s.items[i].value, sizeof(s.items[i].value));
      v[sizeof(s.items[i].value)] = 0;
      item(indent, s.items[i].name, v);
    }
  }
};

using Provider = bool (*)(void*, SDNPDATA_XML_SECTION*);
using PointProvider = bool (*)(void*, uint16_t, SDNPDATA_XML_SECTION*);

void provided(Out& o, void* db, const char* tag, Provider p) {
  SDNPDATA_XML_SECTION s{};
  o.raw("  <");
  o.raw(tag);
  o.raw(">\n");
  if (p(db, &s)) o.section("    ", s);
  o.raw("  </");
  o.raw(tag);
  o.raw(">\n");
}

void outstation(Out& o, const SDNPSESN* s) {
  const SDNPSESN_CONFIG& c = s->cfg;
  const char* in = "    ";
  o.num(in, "sourceAddress", c.source);
  o.num(in, "destinationAddress", c.destination);
  o.item(in, "validateSourceAddress", c.validateSourceAddress ? "true" : "false");
  o.num(in, "rxFragmentSize", s->ch->chnl.rxFragmentSize);
  o.num(in, "txFragmentSize", s->ch->chnl.txFragmentSize);
  o.num(in, "applicationConfirmTimeout", c.applConfirmTimeout);
  o.num(in, "selectTimeout", c.selectTimeout);
  o.num(in, "maxControlsPerRequest", c.maxControlRequests);
  o.item(in, "needTime", c.respondNeedTime ? "true" : "false");
  o.num(in, "clockValidPeriod", c.clockValidPeriod);
  o.num(in, "coldRestartDelay", c.coldRestartDelay);
  o.num(in, "warmRestartDelay", c.warmRestartDelay);
  o.item(in, "unsolicitedAllowed", c.unsolAllowed ? "true" : "false");
  o.num(in, "unsolicitedClassMask", c.unsolClassMask);
  o.num(in, "unsolicitedRetries", c.unsolMaxRetries);
  o.num(in, "unsolicitedRetryDelay", c.unsolRetryDelay);
  o.num(in, "unsolicitedOfflineRetryDelay", c.unsolOfflineRetryDelay);
  o.num(in, "linkConfirmMode", s->ch->link.confirmMode);
  o.num(in, "linkConfirmTimeout", s->ch->link.confirmTimeout);
  o.num(in, "linkRetries", s->ch->link.maxRetries);
  o.num(in, "fileTransferTimeout", c.fileTransferTimeout);
  o.item(in, "deleteOldestEvent", c.deleteOldestEvent ? "true" : "false");
}

void points(Out& o, SDNPSESN* s, const char* list, const char* tag, uint16_t n,
            uint8_t (*cls)(void*), void* (*get)(void*, uint16_t), PointProvider p) {
  char b[64];
  std::snprintf(b, sizeof(b), "    <%s count=\"%u\">\n", list, unsigned(n));
  o.raw(b);
  for (uint16_t i = 0; i < n && !o.over; ++i) {
    std::snprintf(b, sizeof(b), "      <%s index=\"%u\">\n", tag, unsigned(i));
    o.raw(b);
    void* pt = get ? get(s->db, i) : nullptr;
    if (cls && pt) o.num("        ", "eventClass", cls(pt));
    SDNPDATA_XML_SECTION sec{};
    if (p(s->db, i, &sec)) o.section("        ", sec);
    std::snprintf(b, sizeof(b), "      </%s>\n", tag);
    o.raw(b);
  }
  std::snprintf(b, sizeof(b), "    </%s>\n", list);
  o.raw(b);
}

}  // namespace

// Builds the document; returns its length (0 if it did not fit).
size_t xml_build(SDNPSESN* s) {
  Out o;
  void* db = s->db;
  o.raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DNPDeviceProfile>\n");
  provided(o, db, "DeviceConfig", sdnpdata_XmlGetDeviceConfig);
  provided(o, db, "SerialConfig", sdnpdata_XmlGetSerialConfig);
  provided(o, db, "NetworkConfig", sdnpdata_XmlGetNetworkConfig);
  o.raw("  <OutstationConfig>\n");
  outstation(o, s);
  {
    SDNPDATA_XML_SECTION sec{};
    if (sdnpdata_XmlGetOutstationConfig(db, &sec)) o.section("    ", sec);
  }
  o.raw("  </OutstationConfig>\n");
  provided(o, db, "OutstationPerformance", sdnpdata_XmlGetOutstationPerform);
  provided(o, db, "FieldConfig", sdnpdata_XmlGetFieldConfig);
  provided(o, db, "SecurityConfig", sdnpdata_XmlGetSecurityConfig);
  provided(o, db, "BinaryOutputGroup", sdnpdata_XmlGetBinOutGroupConfig);
  provided(o, db, "CounterGroup", sdnpdata_XmlGetCntrGroupConfig);
  provided(o, db, "AnalogInputGroup", sdnpdata_XmlGetAnlgInGroupConfig);
  provided(o, db, "FileConfig", sdnpdata_XmlGetFileConfig);
  o.raw("  <PointList>\n");
  {
    SDNPDATA_XML_SECTION sec{};
    if (sdnpdata_XmlGetPointListDefinition(db, &sec)) o.section("    ", sec);
  }
  points(o, s, "BinaryInputPoints", "BinaryInput", sdnpdata_binInQuantity(db), sdnpdata_binInEventClass,
         sdnpdata_binInGetPoint, sdnpdata_XmlGetBinInPointConfig);
  points(o, s, "DoubleBitInputPoints", "DoubleBitInput", 0, nullptr, nullptr, sdnpdata_XmlGetDblInPointConfig);
  points(o, s, "BinaryOutputPoints", "BinaryOutput", sdnpdata_binOutQuantity(db), nullptr,
         sdnpdata_binOutGetPoint, sdnpdata_XmlGetBinOutPointConfig);
  points(o, s, "CounterPoints", "Counter", sdnpdata_binCntrQuantity(db), sdnpdata_binCntrEventClass,
         sdnpdata_binCntrGetPoint, sdnpdata_XmlGetCntrPointConfig);
  points(o, s, "AnalogInputPoints", "AnalogInput", sdnpdata_anlgInQuantity(db), sdnpdata_anlgInEventClass,
         sdnpdata_anlgInGetPoint, sdnpdata_XmlGetAnlgInPointConfig);
  points(o, s, "AnalogOutputPoints", "AnalogOutput", sdnpdata_anlgOutQuantity(db), nullptr,
         sdnpdata_anlgOutGetPoint, sdnpdata_XmlGetAnlgOutPointConfig);
  char b[64];
  std::snprintf(b, sizeof(b), "    <OctetStringPoints count=\"%u\"/>\n", unsigned(sdnpdata_strQuantity(db)));
  o.raw(b);
  o.raw("  </PointList>\n");
  provided(o, db, "PerFileConfig", sdnpdata_XmlGetPerFileConfig);
  o.raw("</DNPDeviceProfile>\n");
  return o.over ? 0 : o.len;
}

const char* xml_data() { return g_xml; }

}  // namespace dnp

uint32_t sdnpxml2_saveDatabaseGetSize(SDNPSESN* session) {
  if (!session || !session->open) return 0;
  return uint32_t(dnp::xml_build(session));
}
