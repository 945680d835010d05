// Point database: what the stack asks of the outstation's data. Implemented outside the stack.
// Point handles are opaque; nullptr means no such point.
#pragma once
#include "dnp3/types.h"

// userHandle is the pointer given to sdnpsesn_openSession. The result is the database handle, the
// void* handle of the calls below; it is not a point handle, though both are void* and the
// compiler cannot tell them apart.
void* sdnpdata_init(SDNPSESN* session, void* userHandle);
// Ends the use of the handle from sdnpdata_init.
void sdnpdata_close(void* handle);
// ORs database-owned bits (e.g. DNPDEFS_IIN_LOCAL) into iin.
void sdnpdata_getIIN(SDNPSESN* session, uint16_t* iin);
// Restart calls get the session instead of the database handle; sdnpsesn_getUserHandle leads from
// it back to the userHandle given at open.
void sdnpdata_coldRestart(SDNPSESN* session);
void sdnpdata_warmRestart(SDNPSESN* session);
// Time is UTC, with seconds and milliseconds in one field: 59.999 s arrives as mSecsAndSecs 59999,
// not as a plain seconds count.
bool sdnpdata_setTime(void* handle, const DNPDTIME* time);
// mask is made of the DNPDEFS_CLASS bits; classes 1 and 3 together are 0x05.
void sdnpdata_unsolEventMask(void* handle, uint8_t mask);
// Returns nothing, so a request cannot be refused here.
void sdnpdata_funcCode(void* handle, uint8_t functionCode);

// Binary inputs (groups 1, 2). The state is DNPDEFS_FLAG_BINARY_ON in flags.
uint16_t sdnpdata_binInQuantity(void* handle);
// The handle returned here is the point argument of the other binIn calls.
void* sdnpdata_binInGetPoint(void* handle, uint16_t n);
// Decides whether a class 0 read, the poll for present values, includes this point.
bool sdnpdata_binInIsClass0(void* point);
// The result is a mask, not a class number: class 3 is 0x04, and 0 puts the point in no event
// class.
uint8_t sdnpdata_binInEventClass(void* point);
// Takes the same kind of mask as sdnpdata_binInEventClass returns.
bool sdnpdata_binInAssignClass(void* point, uint8_t classMask);
// Asked when obj01DefaultVariation in the session configuration is 0.
uint8_t sdnpdata_binInDefVariation(void* point);
// Counterpart for events, asked when obj02DefaultVariation is 0. The class mask lets the variation
// depend on the event's class.
uint8_t sdnpdata_binInEventDefVariation(void* point, uint8_t classMask);
// Matters when binaryInputEventMode is SDNPSESN_EVENT_MODE_PER_POINT. The answer should be one of
// the other three modes, as that one only refers back to this call.
SDNPSESN_EVENT_MODE sdnpdata_binInEventMode(void* point);
// State and quality share the byte: a point that is on and on line reads 0x81, while 0x80 alone is
// on without being on line.
void sdnpdata_binInRead(void* point, uint8_t* flags);
// True goes with a new state in *flags, from which an event can be made. Both the number and the
// handle of the point are passed, so neither has to be looked up.
bool sdnpdata_binInChanged(SDNPSESN* session, uint16_t n, void* point, uint8_t* flags);

// Binary outputs (groups 10, 12).
uint16_t sdnpdata_binOutQuantity(void* handle);
void* sdnpdata_binOutGetPoint(void* handle, uint16_t n);
bool sdnpdata_binOutIsClass0(void* point);
// Asked when obj10DefaultVariation is 0.
uint8_t sdnpdata_binOutDefVariation(void* point);
void sdnpdata_binOutRead(void* point, uint8_t* flags);
// First step of select before operate: it checks the request and returns a DNPDEFS_CROB_ST code, 0
// for success. The output itself must not move yet.
uint8_t sdnpdata_binOutSelect(void* point, uint8_t controlCode, uint8_t count, uint32_t onTime,
                              uint32_t offTime);
// Carries out the control. In DNP3 a direct operate has no select before it, so checks made in
// sdnpdata_binOutSelect cannot be relied on here.
uint8_t sdnpdata_binOutOperate(void* point, uint8_t controlCode, uint8_t count, uint32_t onTime,
                               uint32_t offTime);
// mask holds one bit per point from first to last inclusive, lowest bit first. Points 3 to 12 are
// 10 bits in 2 bytes, with point 3 in bit 0 of the first byte. One status answers for the whole
// pattern.
uint8_t sdnpdata_binOutSelPatternMask(void* handle, uint8_t controlCode, uint8_t count,
                                      uint32_t onTime, uint32_t offTime, uint16_t first,
                                      uint16_t last, const uint8_t* mask);
// Applies the same control fields to each point whose mask bit is set; the mask is laid out as for
// the select.
uint8_t sdnpdata_binOutOpPatternMask(void* handle, uint8_t controlCode, uint8_t count,
                                     uint32_t onTime, uint32_t offTime, uint16_t first,
                                     uint16_t last, const uint8_t* mask);

// Analog inputs (groups 30, 32) and their deadbands (group 34).
uint16_t sdnpdata_anlgInQuantity(void* handle);
void* sdnpdata_anlgInGetPoint(void* handle, uint16_t n);
bool sdnpdata_anlgInIsClass0(void* point);
// A DNPDEFS_CLASS mask, as for binary inputs.
uint8_t sdnpdata_anlgInEventClass(void* point);
bool sdnpdata_anlgInAssignClass(void* point, uint8_t classMask);
// Asked when obj30DefaultVariation is 0; the event variation below goes with
// obj32DefaultVariation.
uint8_t sdnpdata_anlgInDefVariation(void* point);
uint8_t sdnpdata_anlgInEventDefVariation(void* point, uint8_t classMask);
// Consulted for analogInputEventMode PER_POINT.
SDNPSESN_EVENT_MODE sdnpdata_anlgInEventMode(void* point);
// The implementation sets value->type together with the matching field: lval for SHORT and LONG,
// dval for SFLOAT and DOUBLE. A number left in the other field is not the value.
void sdnpdata_anlgInRead(void* point, DNPDATA_ANALOG_VALUE* value, uint8_t* flags);
// No deadband is passed in, so comparing the change with one is the implementation's task. The
// value and flags returned belong to the change being reported.
bool sdnpdata_anlgInChanged(SDNPSESN* session, uint16_t n, void* point, DNPDATA_ANALOG_VALUE* value,
                            uint8_t* flags);
// Deadbands have a count and handles of their own, apart from those of the analog inputs.
uint16_t sdnpdata_anlgInDBandQuantity(void* handle);
void* sdnpdata_anlgInDBandGetPoint(void* handle, uint16_t n);

// Analog outputs (groups 40, 41).
uint16_t sdnpdata_anlgOutQuantity(void* handle);
void* sdnpdata_anlgOutGetPoint(void* handle, uint16_t n);
bool sdnpdata_anlgOutIsClass0(void* point);
// Asked when obj40DefaultVariation is 0.
uint8_t sdnpdata_anlgOutDefVariation(void* point);
void sdnpdata_anlgOutRead(void* point, DNPDATA_ANALOG_VALUE* value, uint8_t* flags);
// Check value->type before taking lval or dval. Returns a DNPDEFS_CROB_ST code, as binary outputs
// do, and leaves the output unchanged.
uint8_t sdnpdata_anlgOutSelect(void* point, const DNPDATA_ANALOG_VALUE* value);
// Sets the output. As with binary outputs, a direct operate comes without a select.
uint8_t sdnpdata_anlgOutOperate(void* point, const DNPDATA_ANALOG_VALUE* value);

// Counters (groups 20, 22).
uint16_t sdnpdata_binCntrQuantity(void* handle);
void* sdnpdata_binCntrGetPoint(void* handle, uint16_t n);
bool sdnpdata_binCntrIsClass0(void* point);
uint8_t sdnpdata_binCntrEventClass(void* point);
bool sdnpdata_binCntrAssignClass(void* point, uint8_t classMask);
// Asked when obj20DefaultVariation is 0; obj22DefaultVariation is the setting for events.
uint8_t sdnpdata_binCntrDefVariation(void* point);
uint8_t sdnpdata_binCntrEventDefVariation(void* point, uint8_t classMask);
// Consulted for binaryCounterEventMode PER_POINT.
SDNPSESN_EVENT_MODE sdnpdata_binCntrEventMode(void* point);
void sdnpdata_binCntrRead(void* point, uint32_t* value, uint8_t* flags);
bool sdnpdata_binCntrChanged(SDNPSESN* session, uint16_t n, void* point, uint32_t* value,
                             uint8_t* flags);
// Copies the running count to the frozen one. With clearAfterFreeze the copy must come before the
// clearing: a count of 1200 is then frozen as 1200 and the running counter starts again from 0.
bool sdnpdata_binCntrFreeze(SDNPSESN* session, uint16_t n, void* point, bool clearAfterFreeze);

// Frozen counters (groups 21, 23).
uint16_t sdnpdata_frznCntrQuantity(void* handle);
// A frozen counter has its own handle, not that of the running counter it was taken from.
void* sdnpdata_frznCntrGetPoint(void* handle, uint16_t n);
bool sdnpdata_frznCntrIsClass0(void* point);
uint8_t sdnpdata_frznCntrEventClass(void* point);
bool sdnpdata_frznCntrAssignClass(void* point, uint8_t classMask);
// Asked when obj21DefaultVariation is 0; obj23DefaultVariation is the setting for events.
uint8_t sdnpdata_frznCntrDefVariation(void* point);
uint8_t sdnpdata_frznCntrEventDefVariation(void* point, uint8_t classMask);
SDNPSESN_EVENT_MODE sdnpdata_frznCntrEventMode(void* point);
// timeOfFreeze is the moment the value was frozen, not the time of this read.
void sdnpdata_frznCntrRead(void* point, uint32_t* value, uint8_t* flags, DNPDTIME* timeOfFreeze);
// Unlike the other Changed calls it gets neither session nor point number, so the implementation
// must find what it needs from the point handle.
bool sdnpdata_frznCntrChanged(void* point, uint32_t* value, uint8_t* flags);

// Octet strings (groups 110, 111).
uint16_t sdnpdata_strQuantity(void* handle);
// Strings have no default variation calls, because in groups 110 and 111 the variation is the
// string's length.
void* sdnpdata_strGetPoint(void* handle, uint16_t n);
bool sdnpdata_strIsClass0(void* point);
uint8_t sdnpdata_strEventClass(void* point);
bool sdnpdata_strAssignClass(void* point, uint8_t classMask);
SDNPSESN_EVENT_MODE sdnpdata_strEventMode(void* point);
// buf has room for maxLength bytes, so *length must not exceed it. The length marks the end of the
// string; no terminator is needed.
void sdnpdata_strRead(void* point, uint8_t maxLength, uint8_t* buf, uint8_t* length);
// buf need not end in a zero byte; use length.
bool sdnpdata_strWrite(void* point, const uint8_t* buf, uint8_t length);
// Same limits on buf and *length as sdnpdata_strRead.
bool sdnpdata_strChanged(SDNPSESN* session, uint16_t n, void* point, uint8_t maxLength, uint8_t* buf,
                         uint8_t* length);

// Device attributes (group 0). Data types as on the wire.
enum DNPDATA_ATTRIBUTE_TYPE : uint8_t {
  // put_attr sends these numbers as they are, so they must not be renumbered.
  DNPDATA_ATTRIBUTE_TYPE_VSTR = 1,
  DNPDATA_ATTRIBUTE_TYPE_UINT = 2,
  DNPDATA_ATTRIBUTE_TYPE_INT = 3,
  DNPDATA_ATTRIBUTE_TYPE_FLT = 4,
  DNPDATA_ATTRIBUTE_TYPE_OSTR = 5,
  DNPDATA_ATTRIBUTE_TYPE_BSTR = 6,
};
// Bit in the property byte from sdnpdata_deviceAttrNext. attr_write tests it before it calls
// sdnpdata_deviceAttrWrite.
inline constexpr uint8_t DNPDATA_ATTRIBUTE_WRITABLE = 0x01;

// Strings and bit strings point at pData (length bytes); numbers use the typed fields.
struct DNPDATA_ATTRIBUTE_VALUE {
  // Selects which of the fields below holds the value.
  uint8_t type;
  // Integers use 1 to 4 bytes and floats 4 or 8; any other length for a number is sent as 4 bytes.
  uint8_t length;
  // On a read it must stay valid after the callback returns, since the bytes are copied later by
  // put_attr. A null pointer is sent as an empty string.
  const uint8_t* pData;
  uint32_t uintValue;
  // On a write both integer fields are filled from the same bits: the single byte 0xFE as INT
  // gives intValue -2 and uintValue 0xFFFFFFFE.
  int32_t intValue;
  // Holds single and double precision alike; with any length but 8 it is narrowed to float when
  // sent.
  double fltValue;
};

uint16_t sdnpdata_deviceAttrQuantity(void* handle);
void* sdnpdata_deviceAttrGetPoint(void* handle, uint16_t n);
bool sdnpdata_deviceAttrIsClass0(void* point);
// variation 0 gives the first; true while *next is a variation (not 0).
bool sdnpdata_deviceAttrNext(void* point, uint8_t variation, uint8_t* next, uint8_t* property);
// nullptr means the point lacks this variation; otherwise the result is the attribute handle for
// the read and write below.
void* sdnpdata_deviceAttrGetVar(void* point, uint8_t variation);
// data comes in zeroed. On false the attribute is left out of the answer without an error.
bool sdnpdata_deviceAttrRead(void* attribute, DNPDATA_ATTRIBUTE_VALUE* data);
// For numbers take the typed fields. For strings pData points at bytes of the request, so copy
// what must outlast the call. False is answered with DNPDEFS_IIN_OUT_OF_RANGE.
bool sdnpdata_deviceAttrWrite(void* attribute, const DNPDATA_ATTRIBUTE_VALUE* data);

// File transfer (group 70). Results are file status codes, passed to the master unchanged.
enum DNPDEFS_FILE_CMD_STAT : uint8_t {
  // The values have gaps, 6 to 16 and 20 to 255, and go to the master, so new entries need
  // explicit numbers.
  DNPDEFS_FILE_CMD_STAT_SUCCESS = 0,
  DNPDEFS_FILE_CMD_STAT_DENIED = 1,
  DNPDEFS_FILE_CMD_STAT_INV_MODE = 2,
  DNPDEFS_FILE_CMD_STAT_NOT_FOUND = 3,
  DNPDEFS_FILE_CMD_STAT_LOCKED = 4,
  DNPDEFS_FILE_CMD_STAT_TOO_MANY = 5,
  DNPDEFS_FILE_CMD_STAT_INV_HANDLE = 6,
  DNPDEFS_FILE_CMD_STAT_NOT_OPEN = 16,
  DNPDEFS_FILE_CMD_STAT_HANDLE_EXPIRED = 17,
  DNPDEFS_FILE_CMD_STAT_BUFFER_OVERRUN = 18,
  DNPDEFS_FILE_CMD_STAT_FATAL = 19,
  DNPDEFS_FILE_CMD_STAT_BLOCK_SEQ = 20,
  DNPDEFS_FILE_CMD_STAT_UNDEFINED = 255,
};
enum DNPDEFS_FILE_TYPE : uint8_t { DNPDEFS_FILE_TYPE_DIRECTORY = 0, DNPDEFS_FILE_TYPE_SIMPLE = 1 };
enum DNPDEFS_FILE_MODE : uint8_t {
  DNPDEFS_FILE_MODE_NULL = 0,
  DNPDEFS_FILE_MODE_READ = 1,
  DNPDEFS_FILE_MODE_WRITE = 2,
  DNPDEFS_FILE_MODE_APPEND = 3,
};

uint8_t sdnpdata_fileEventClass(void* handle);
bool sdnpdata_fileAssignClass(void* handle, uint8_t classMask);
uint8_t sdnpdata_getFileInfo(SDNPSESN* session, const char* name, uint8_t* type, uint32_t* size,
                             DNPDTIME* created, uint16_t* permissions);
// Next entry of the directory open under fileHandle.
uint8_t sdnpdata_readFileInfo(SDNPSESN* session, uint32_t fileHandle, uint16_t maxNameSize, char* name,
                              bool* last, uint8_t* type, uint32_t* size, DNPDTIME* created,
                              uint16_t* permissions);
// On success *key is what the master then presents to open or delete a file.
bool sdnpdata_getAuthentication(void* handle, const char* user, const char* password, uint32_t* key);
uint8_t sdnpdata_deleteFile(void* handle, const char* name, uint32_t key);
// maxBlockSize is proposed by the master and may be lowered; a directory opens with type 0.
uint8_t sdnpdata_openFile(SDNPSESN* session, const char* name, uint32_t key, uint8_t mode,
                          uint16_t* maxBlockSize, uint16_t* permissions, DNPDTIME* created,
                          uint32_t* fileHandle, uint32_t* size, uint8_t* type);
uint8_t sdnpdata_closeFile(SDNPSESN* session, uint32_t fileHandle);
// Reads up to the block size agreed at open into buf.
uint8_t sdnpdata_readFile(SDNPSESN* session, uint32_t fileHandle, bool* last, uint16_t* bytesRead,
                          uint8_t* buf);
// Gets the database handle, unlike sdnpdata_readFile, which gets the session. last marks the final
// block.
uint8_t sdnpdata_writeFile(void* handle, uint32_t fileHandle, bool last, uint16_t numBytes,
                           const uint8_t* buf);
// Tells that the master has the block; a return from sdnpdata_readFile does not show that yet.
void sdnpdata_confirmFileRead(void* handle, uint32_t fileHandle);

// Device profile document. The stack serves a file the database names as the profile
// (sdnpdata_deviceProfileFile true) itself; keyAccepted says whether the key may read it.
bool sdnpdata_deviceProfileFile(void* handle, const char* name, uint32_t key, bool* keyAccepted);

// Each provider adds name/value pairs to its section of the profile; names are XML names.
inline constexpr uint8_t SDNPDATA_XML_MAX_ITEMS = 32;
struct SDNPDATA_XML_ITEM {
  // Just the pointer is kept, so the text must outlive the section; a string literal does.
  const char* name;
  // Room for 63 characters and the terminator.
  char value[64];
};
struct SDNPDATA_XML_SECTION {
  // Number of items in use. Check it against SDNPDATA_XML_MAX_ITEMS before writing items[count],
  // then raise it.
  uint8_t count;
  SDNPDATA_XML_ITEM items[SDNPDATA_XML_MAX_ITEMS];
};
bool sdnpdata_XmlGetDeviceConfig(void* handle, SDNPDATA_XML_SECTION* section);
bool sdnpdata_XmlGetSerialConfig(void* handle, SDNPDATA_XML_SECTION* section);
bool sdnpdata_XmlGetNetworkConfig(void* handle, SDNPDATA_XML_SECTION* section);
bool sdnpdata_XmlGetOutstationConfig(void* handle, SDNPDATA_XML_SECTION* section);
bool sdnpdata_XmlGetOutstationPerform(void* handle, SDNPDATA_XML_SECTION* section);
bool sdnpdata_XmlGetFieldConfig(void* handle, SDNPDATA_XML_SECTION* section);
bool sdnpdata_XmlGetSecurityConfig(void* handle, SDNPDATA_XML_SECTION* section);
bool sdnpdata_XmlGetBinOutGroupConfig(void* handle, SDNPDATA_XML_SECTION* section);
bool sdnpdata_XmlGetCntrGroupConfig(void* handle, SDNPDATA_XML_SECTION* section);
bool sdnpdata_XmlGetAnlgInGroupConfig(void* handle, SDNPDATA_XML_SECTION* section);
bool sdnpdata_XmlGetFileConfig(void* handle, SDNPDATA_XML_SECTION* section);
bool sdnpdata_XmlGetPointListDefinition(void* handle, SDNPDATA_XML_SECTION* section);
// The point providers are called for a single index, unlike the group providers above.
bool sdnpdata_XmlGetBinInPointConfig(void* handle, uint16_t index, SDNPDATA_XML_SECTION* section);
bool sdnpdata_XmlGetDblInPointConfig(void* handle, uint16_t index, SDNPDATA_XML_SECTION* section);
bool sdnpdata_XmlGetBinOutPointConfig(void* handle, uint16_t index, SDNPDATA_XML_SECTION* section);
bool sdnpdata_XmlGetCntrPointConfig(void* handle, uint16_t index, SDNPDATA_XML_SECTION* section);
bool sdnpdata_XmlGetAnlgInPointConfig(void* handle, uint16_t index, SDNPDATA_XML_SECTION* section);
bool sdnpdata_XmlGetAnlgOutPointConfig(void* handle, uint16_t index, SDNPDATA_XML_SECTION* section);
bool sdnpdata_XmlGetPerFileConfig(void* handle, SDNPDATA_XML_SECTION* section);

// Secure authentication hooks. The sessions run without secure authentication, so the stack
// does not call these; src/no_auth.cpp supplies them for a database without secure
// authentication.
bool sdnpdata_authAssignClass(void* handle, uint8_t classMask);
uint8_t sdnpdata_authErrorEventClass(void* handle);
bool sdnpdata_authIsCriticalReq(void* handle, uint8_t functionCode, const uint8_t* objects, uint16_t length);
bool sdnpdata_authRequestAllowed(void* handle, uint8_t functionCode, const uint8_t* objects, uint16_t length);
bool sdnpdata_authDecryptKeyWrapData(void* handle, uint16_t user, uint8_t algorithm, const uint8_t* data,
                                     uint16_t length, uint8_t* out, uint16_t* outLength);
bool sdnpdata_authHMACValue(void* handle, uint8_t algorithm, const uint8_t* key, uint16_t keyLength,
                            const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* outLength);
// minLength is the least number of bytes wanted; *length reports the number written.
bool sdnpdata_authRandomChallengeData(void* handle, uint8_t* buf, uint16_t minLength, uint16_t* length);
uint8_t sdnpdata_authHMACSupport(uint8_t algorithm);
// Log hooks: one per message sent or received.
void sdnpdata_authLogChallTx(void* handle, uint16_t user, uint32_t sequence, uint8_t reason);
void sdnpdata_authLogChallRplyTx(void* handle, uint16_t user, uint32_t sequence);
void sdnpdata_authLogKeyStatusTx(void* handle, uint16_t user, uint32_t sequence, uint8_t status);
void sdnpdata_authLogAggrTx(void* handle, uint16_t user, uint32_t sequence);
void sdnpdata_authLogChallRx(void* handle, uint16_t user, uint32_t sequence, uint8_t reason);
void sdnpdata_authLogChallRplyRx(void* handle, uint16_t user, uint32_t sequence);
void sdnpdata_authLogAggrRx(void* handle, uint16_t user, uint32_t sequence);
void sdnpdata_authLogKeyStatRqRx(void* handle, uint16_t user);
void sdnpdata_authLogKeyChangeRx(void* handle, uint16_t user, uint32_t sequence);
void sdnpdata_authLogErrorRx(void* handle, uint16_t user, uint32_t sequence, uint8_t error);
void sdnpdata_authLogErrorTx(void* handle, uint16_t user, uint32_t sequence, uint8_t error);

// Configuration activation; the stack answers function code 31 as not supported and does
// not call it yet.
uint8_t sdnpdata_activateConfig(void* handle, const uint8_t* objects, uint16_t length, char* errorText,
                                uint8_t* errorLength);
