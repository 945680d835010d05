// The XML device profile: the session's settings and point lists, plus what the database's
// providers add, in the element names of the DNP3 Device Profile schema, written into one
// static buffer.
#include <cstdio>
#include <cstring>
#include <string>

#include "impl.h"

namespace dnp {
namespace {

inline constexpr size_t XML_CAP = 64 * 1024;
// Shared by all sessions: each build starts again at offset 0 and overwrites the document before
// it. No terminator is written, so readers must go by the length from xml_build.
char g_xml[XML_CAP];

// Appends to g_xml. Once over is set it stays set for the life of the object, but later short
// pieces may still be copied, so after an overflow the buffer holds a document with gaps.
struct Out {
  size_t len = 0;
  bool over = false;
  void raw(const char* s) {
    size_t n = std::strlen(s);
    // With >= the last byte of the buffer stays unused, so a document is at most 65535 bytes long.
    // A piece that does not fit is dropped whole.
    if (len + n >= XML_CAP) {
      over = true;
      return;
    }
    std::memcpy(g_xml + len, s, n);
    len += n;
  }
  // Escapes a value for use as element content and drops bytes outside printable ASCII, such as
  // tabs, newlines and the bytes of multi-byte UTF-8 characters.
  void text(const char* s) {
    for (; *s; ++s) {
      switch (*s) {
        case '&': raw("&amp;"); break;
        case '<': raw("&lt;"); break;
        case '>': raw("&gt;"); break;
        case '"': raw("&quot;"); break;
        default: {
          // raw takes a terminated string, so the single character needs its own terminator.
          char c[2] = {*s, 0};
          if (uint8_t(*s) >= 0x20 && uint8_t(*s) < 0x7F) raw(c);
        }
      }
    }
  }
  // The value alone is escaped; name goes out as it is and must already be a valid element name.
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
    // Enough for the 20 digits of the largest 64-bit number and the terminator.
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

// A setting as the schema writes it: <name><currentValue><value>v</value></currentValue></name>.
void setting(Out& o, const char* indent, const char* name, const char* value) {
  o.raw(indent);
  o.raw("<");
  o.raw(name);
  o.raw("><currentValue><value>");
  o.text(value);
  o.raw("</value></currentValue></");
  o.raw(name);
  o.raw(">\n");
}

void setting_num(Out& o, const char* indent, const char* name, unsigned long v) {
  char b[24];
  std::snprintf(b, sizeof(b), "%lu", v);
  setting(o, indent, name, b);
}

// Writes the named items of a filled section. The second loop limit keeps a count larger than the
// array from reading past items, and entries without a name are skipped.
void settings(Out& o, const char* indent, const SDNPDATA_XML_SECTION& s) {
  for (uint8_t i = 0; i < s.count && i < SDNPDATA_XML_MAX_ITEMS; ++i) {
    if (!s.items[i].name) continue;
    // One byte longer than the item's value, so that a value filling its whole array still gets a
    // terminator.
    char v[sizeof(s.items[i].value) + 1];
    std::memcpy(v, s.items[i].value, sizeof(s.items[i].value));
    v[sizeof(s.items[i].value)] = 0;
    setting(o, indent, s.items[i].name, v);
  }
}

// Nothing tracks nesting, so each call needs a close_tag with the same tag and indent after its
// contents.
void open_tag(Out& o, const char* indent, const char* tag) {
  o.raw(indent);
  o.raw("<");
  o.raw(tag);
  o.raw(">\n");
}

void close_tag(Out& o, const char* indent, const char* tag) {
  o.raw(indent);
  o.raw("</");
  o.raw(tag);
  o.raw(">\n");
}

// A configuration section filled by the database's provider; left out when it gives nothing.
void provided(Out& o, void* db, const char* tag, Provider p) {
  // Zeroed, so a provider appends from item 0 and a name it leaves unset reads as null.
  SDNPDATA_XML_SECTION s{};
  // Returning before open_tag keeps an empty element out of the document.
  if (!p(db, &s) || s.count == 0) return;
  open_tag(o, "      ", tag);
  settings(o, "        ", s);
  close_tag(o, "      ", tag);
}

const char* yes(bool b) { return b ? "true" : "false"; }

// The address is the session's own, while the confirm mode, timeout, retries and frame sizes come
// from the link settings of its channel.
void link_config(Out& o, const SDNPSESN* s) {
  const char* in = "        ";
  open_tag(o, "      ", "linkConfig");
  // The temporary string lives until the end of the full call, so the c_str pointer stays good
  // while setting copies it.
  setting(o, in, "dataLinkAddress", std::to_string(s->cfg.source).c_str());
  setting(o, in, "sendsConfirmedUserDataFrames",
          s->ch->link.confirmMode == DNPDEFS_LINKCNFM_NEVER ? "never"
          : s->ch->link.confirmMode == DNPDEFS_LINKCNFM_ALWAYS ? "always" : "sometimes");
  setting_num(o, in, "dataLinkLayerConfirmationTimeout", s->ch->link.confirmTimeout);
  setting_num(o, in, "maxDataLinkRetries", s->ch->link.maxRetries);
  setting_num(o, in, "maxTransmittedFrameSize", s->ch->link.txFrameSize);
  setting_num(o, in, "maxReceivedFrameSize", s->ch->link.rxFrameSize);
  close_tag(o, "      ", "linkConfig");
}

void appl_config(Out& o, const SDNPSESN* s) {
  const char* in = "        ";
  open_tag(o, "      ", "applConfig");
  setting_num(o, in, "maxTransmittedFragmentSize", s->ch->chnl.txFragmentSize);
  setting_num(o, in, "maxReceivedFragmentSize", s->ch->chnl.rxFragmentSize);
  setting_num(o, in, "fragmentTimeout", s->ch->chnl.channelResponseTimeout);
  // One session setting limits both kinds of control request, so both elements carry the same
  // number.
  setting_num(o, in, "maxObjectsInCROBControlRequest", s->cfg.maxControlRequests);
  setting_num(o, in, "maxObjectsInAnalogOutputControlRequest", s->cfg.maxControlRequests);
  setting(o, in, "supportsMixedObjectGroupsInControlRequest", yes(s->cfg.allowMultiCtrlRequests));
  close_tag(o, "      ", "applConfig");
}

void outstation_config(Out& o, const SDNPSESN* s) {
  const char* in = "        ";
  const SDNPSESN_CONFIG& c = s->cfg;
  open_tag(o, "      ", "outstationConfig");
  setting_num(o, in, "masterDataLinkAddress", c.destination);
  setting(o, in, "validateSourceAddress", yes(c.validateSourceAddress));
  setting(o, in, "selfAddressSupport", yes(c.enableSelfAddress));
  setting_num(o, in, "applicationLayerConfirmTimeout", c.applConfirmTimeout);
  // Reports 0 when respondNeedTime is off, whatever clockValidPeriod holds.
  setting_num(o, in, "timeSyncRequired", c.respondNeedTime ? c.clockValidPeriod : 0);
  setting_num(o, in, "selectTimeout", c.selectTimeout);
  setting_num(o, in, "fileTransferTimeout", c.fileTransferTimeout);
  setting_num(o, in, "coldRestartDelay", c.coldRestartDelay);
  setting_num(o, in, "warmRestartDelay", c.warmRestartDelay);
  setting(o, in, "eventBufferOverflowBehavior", c.deleteOldestEvent ? "discardOldest" : "discardNewest");
  SDNPDATA_XML_SECTION sec{};
  // The provider's items join the session's settings inside the same element. If it returns false
  // the element still stands, unlike in provided.
  if (sdnpdata_XmlGetOutstationConfig(s->db, &sec)) settings(o, in, sec);
  close_tag(o, "      ", "outstationConfig");
}

// The retry, trigger and hold settings are written even when unsolAllowed is off, so they show
// what is configured rather than what is in use.
void unsolicited_config(Out& o, const SDNPSESN* s) {
  const char* in = "        ";
  const SDNPSESN_CONFIG& c = s->cfg;
  open_tag(o, "      ", "unsolicitedConfig");
  setting(o, in, "supportsUnsolicitedReporting", yes(c.unsolAllowed));
  setting_num(o, in, "maxNumberOfUnsolicitedRetries", c.unsolMaxRetries);
  setting_num(o, in, "unsolicitedRetryDelay", c.unsolRetryDelay);
  setting_num(o, in, "unsolicitedOfflineRetryDelay", c.unsolOfflineRetryDelay);
  setting_num(o, in, "class1TriggerNumberOfEvents", c.unsolClass1MaxEvents);
  setting_num(o, in, "class2TriggerNumberOfEvents", c.unsolClass2MaxEvents);
  setting_num(o, in, "class3TriggerNumberOfEvents", c.unsolClass3MaxEvents);
  setting_num(o, in, "class1HoldTimeAfterEventAssigned", c.unsolClass1MaxDelay);
  setting_num(o, in, "class2HoldTimeAfterEventAssigned", c.unsolClass2MaxDelay);
  setting_num(o, in, "class3HoldTimeAfterEventAssigned", c.unsolClass3MaxDelay);
  close_tag(o, "      ", "unsolicitedConfig");
}

// One point list of dataPointsList: index, event class and what the provider adds.
void points(Out& o, SDNPSESN* s, const char* list, const char* tag, uint16_t n, uint8_t (*cls)(void*),
            void* (*get)(void*, uint16_t), PointProvider p) {
  // The longest line built here is the changeEventClass one with "three": 53 characters and the
  // terminator.
  char b[64];
  open_tag(o, "      ", list);
  // Stops at the first overflow, because xml_build then reports the whole document as failed.
  for (uint16_t i = 0; i < n && !o.over; ++i) {
    open_tag(o, "        ", tag);
    std::snprintf(b, sizeof(b), "          <index>%u</index>\n", unsigned(i));
    o.raw(b);
    // A missing getter or a null point costs just the event class; the index and the provider's
    // items are still written.
    void* pt = get ? get(s->db, i) : nullptr;
    if (cls && pt) {
      // cls gives a bit mask and the lowest class set wins: 6 (classes 2 and 3) is written as
      // "two", 0 as "none".
      uint8_t c = cls(pt);
      std::snprintf(b, sizeof(b), "          <changeEventClass>%s</changeEventClass>\n",
                    c & 1 ? "one" : c & 2 ? "two" : c & 4 ? "three" : "none");
      o.raw(b);
    }
    // A fresh section for each point; a provider that appends would otherwise add to the items of
    // the point before.
    SDNPDATA_XML_SECTION sec{};
    if (p && p(s->db, i, &sec))
      for (uint8_t k = 0; k < sec.count && k < SDNPDATA_XML_MAX_ITEMS; ++k)
        if (sec.items[k].name) o.item("          ", sec.items[k].name, sec.items[k].value);
    close_tag(o, "        ", tag);
  }
  close_tag(o, "      ", list);
}

}  // namespace

// Builds the document in the structure of the DNP3 Device Profile schema (April 2016
// edition); returns its length (0 if it did not fit).
size_t xml_build(SDNPSESN* s) {
  Out o;
  void* db = s->db;
  o.raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<DNP3DeviceProfileDocument xmlns=\"http://www.dnp3.org/DNP3/DeviceProfile/April2016\" "
        "schemaVersion=\"2.11.00\">\n");
  open_tag(o, "  ", "documentHeader");
  o.item("    ", "documentName", "Outstation device profile");
  o.item("    ", "documentDescription", "Generated by the outstation from its settings in force");
  close_tag(o, "  ", "documentHeader");
  open_tag(o, "  ", "referenceDevice");
  open_tag(o, "    ", "configuration");
  provided(o, db, "deviceConfig", sdnpdata_XmlGetDeviceConfig);
  provided(o, db, "serialConfig", sdnpdata_XmlGetSerialConfig);
  provided(o, db, "networkConfig", sdnpdata_XmlGetNetworkConfig);
  link_config(o, s);
  appl_config(o, s);
  outstation_config(o, s);
  unsolicited_config(o, s);
  provided(o, db, "outstationPerformance", sdnpdata_XmlGetOutstationPerform);
  provided(o, db, "fieldConfig", sdnpdata_XmlGetFieldConfig);
  provided(o, db, "securityConfig", sdnpdata_XmlGetSecurityConfig);
  provided(o, db, "binaryOutputGroupConfig", sdnpdata_XmlGetBinOutGroupConfig);
  provided(o, db, "counterGroupConfig", sdnpdata_XmlGetCntrGroupConfig);
  provided(o, db, "analogInputGroupConfig", sdnpdata_XmlGetAnlgInGroupConfig);
  provided(o, db, "fileConfig", sdnpdata_XmlGetFileConfig);
  provided(o, db, "pointListDefinition", sdnpdata_XmlGetPointListDefinition);
  provided(o, db, "perFileConfig", sdnpdata_XmlGetPerFileConfig);
  close_tag(o, "    ", "configuration");
  open_tag(o, "    ", "dataPointsList");
  points(o, s, "binaryInputPoints", "binaryInput", sdnpdata_binInQuantity(db), sdnpdata_binInEventClass,
         sdnpdata_binInGetPoint, sdnpdata_XmlGetBinInPointConfig);
  // With a count of 0 the list is written as an empty element and the point provider is not
  // called.
  points(o, s, "doubleBitInputPoints", "doubleBitInput", 0, nullptr, nullptr, sdnpdata_XmlGetDblInPointConfig);
  // Outputs pass no class function, so their points carry no changeEventClass.
  points(o, s, "binaryOutputPoints", "binaryOutput", sdnpdata_binOutQuantity(db), nullptr,
         sdnpdata_binOutGetPoint, sdnpdata_XmlGetBinOutPointConfig);
  points(o, s, "counterPoints", "counter", sdnpdata_binCntrQuantity(db), sdnpdata_binCntrEventClass,
         sdnpdata_binCntrGetPoint, sdnpdata_XmlGetCntrPointConfig);
  points(o, s, "analogInputPoints", "analogInput", sdnpdata_anlgInQuantity(db), sdnpdata_anlgInEventClass,
         sdnpdata_anlgInGetPoint, sdnpdata_XmlGetAnlgInPointConfig);
  points(o, s, "analogOutputPoints", "analogOutput", sdnpdata_anlgOutQuantity(db), nullptr,
         sdnpdata_anlgOutGetPoint, sdnpdata_XmlGetAnlgOutPointConfig);
  points(o, s, "octetStringPoints", "octetString", sdnpdata_strQuantity(db), sdnpdata_strEventClass,
         sdnpdata_strGetPoint, nullptr);
  close_tag(o, "    ", "dataPointsList");
  close_tag(o, "  ", "referenceDevice");
  o.raw("</DNP3DeviceProfileDocument>\n");
  // A document that did not fit counts as none at all, although g_xml still holds the pieces that
  // did.
  return o.over ? 0 : o.len;
}

// Meaningful after xml_build has returned a nonzero length, and until the next build for any
// session.
const char* xml_data() { return g_xml; }

}  // namespace dnp

// Finds the size by building the whole document, so the call also replaces what xml_data points
// to. Returns 0 for a null or closed session and for a document that did not fit.
uint32_t sdnpxml2_saveDatabaseGetSize(SDNPSESN* session) {
  if (!session || !session->open) return 0;
  return uint32_t(dnp::xml_build(session));
}
