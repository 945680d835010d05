#include "map/record_desc.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include "map/port_id.h"
#include "map/register_image.h"

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
// Limits are doubles so that integer and float fields share one description; a double holds every
// 32-bit integer exactly.
constexpr double U8 = 0xFF, U16 = 0xFFFF, U32 = 0xFFFFFFFF;

constexpr FieldDesc field(const char* name, size_t ofs, size_t width, FieldKind k, double min, double max,
                          std::span<const NamedValue> names = {}, bool only = false, const char* unit = nullptr) {
  return {name, static_cast<uint16_t>(ofs), static_cast<uint8_t>(width), k, min, max, names, only, unit};
}

// Fields of T by member: place and width come from the layout itself.
#define UINT_F(T, m, ...) field(#m, offsetof(T, m), sizeof(T::m), FieldKind::UINT, __VA_ARGS__)
// Allows whatever the member's width can hold: 1 byte gives 0..255, 4 bytes give 0..4294967295.
// The shift is done in 64 bits, so a 4-byte member is fine but an 8-byte one would shift by 64,
// which is undefined.
#define OPEN_F(T, m) field(#m, offsetof(T, m), sizeof(T::m), FieldKind::UINT, 0, (1.0 * (1ull << (8 * sizeof(T::m)))) - 1)
// The limits stay 0 because field_ok does not look at them for the kinds used with this macro.
#define KIND_F(T, m, k) field(#m, offsetof(T, m), sizeof(T::m), FieldKind::k, 0, 0)
#define FLOAT_F(T, m, lo, hi, unit) field(#m, offsetof(T, m), sizeof(T::m), FieldKind::FLOAT, lo, hi, {}, false, unit)

// Every field lies inside its record, in order, without overlapping the next; integer
// fields have a width the helpers read.
constexpr bool fits(std::span<const FieldDesc> fs, size_t size) {
  // Runs at compile time through the static_asserts below, so a table that no longer matches its
  // struct breaks the build. Gaps between fields pass; overlap, wrong order and overrun do not.
  size_t end = 0;
  for (const FieldDesc& f : fs) {
    if (f.offset < end || f.offset + f.width > size || f.width == 0) return false;
    if ((f.kind == FieldKind::UINT || f.kind == FieldKind::REG || f.kind == FieldKind::REG2) &&
        f.width != 1 && f.width != 2 && f.width != 4)
      return false;
    // field_value copies four bytes for a float and reads two for BE16, whatever the stated width,
    // so other widths are refused.
    if ((f.kind == FieldKind::FLOAT && f.width != 4) || (f.kind == FieldKind::BE16 && f.width != 2)) return false;
    end = f.offset + f.width;
  }
  return true;
}

// Where a field is not marked as named-only, the names are labels: protocol accepts 0..255,
// including numbers without a name.
constexpr NamedValue kProtocol[] = {
    {0, "plc"}, {1, "modbus-rtu"}, {2, "modbus-ascii"}, {3, "dnp3"}, {4, "unused"}};
constexpr NamedValue kUsState[] = {{0, "slave"}, {1, "master"}};
// Used with the named-only flag, so a rate missing here, such as 14400, is refused although it
// lies in the field's range.
constexpr NamedValue kBaud[] = {{115200, "115200"}, {57600, "57600"}, {38400, "38400"}, {19200, "19200"},
                                {9600, "9600"},     {4800, "4800"},   {2400, "2400"},   {1200, "1200"},
                                {600, "600"},       {300, "300"}};
// 3 has no entry and the field takes named values only, so 3 is refused.
constexpr NamedValue kParity[] = {{0, "even"}, {1, "odd"}, {2, "no"}, {4, "none"}};
constexpr NamedValue kDataBits[] = {{0, "5"}, {1, "6"}, {2, "7"}, {3, "8"}};
// The stored number is a code: 0 stands for one stop bit and 2 for two, while a stored 1 is
// refused.
constexpr NamedValue kStopBits[] = {{0, "1"}, {2, "2"}};
constexpr NamedValue kRs485[] = {{1, "rs485"}};
constexpr NamedValue kRs232[] = {{0, "rs232"}};
constexpr NamedValue kHandshake[] = {{0, "none"}, {1, "rts-cts"}};

#define USART_COMMON                                                                                           \
  UINT_F(UsartConfig, station, 0, U8), UINT_F(UsartConfig, protocol, 0, U8, kProtocol),                      \
      UINT_F(UsartConfig, state, 0, U8, kUsState)
#define USART_TAIL                                                                                             \
  UINT_F(UsartConfig, baud, 0, U32, kBaud, true, "bit/s"), UINT_F(UsartConfig, parity, 0, U8, kParity, true),  \
      UINT_F(UsartConfig, data_bits, 0, U8, kDataBits, true), UINT_F(UsartConfig, stop_bits, 0, U8, kStopBits, true)
#define USART_TIMES \
  UINT_F(UsartConfig, time_out, 0, U16, {}, false, "10 ms"), UINT_F(UsartConfig, time_delay, 0, U16, {}, false, "10 ms")

// Both serial tables describe the same struct, and the table chosen decides what is legal. Here
// duplex must not be 0 and port_type must be 1.
constexpr FieldDesc kUsart485[] = {USART_COMMON, UINT_F(UsartConfig, duplex, 1, U8), USART_TAIL,
                                   UINT_F(UsartConfig, port_type, 1, 1, kRs485, true), USART_TIMES};
// Here duplex may be 0 and port_type must be 0, so a record that passes as RS-485 fails as RS-232
// and the reverse.
constexpr FieldDesc kUsart232[] = {USART_COMMON, UINT_F(UsartConfig, duplex, 0, U8, kHandshake), USART_TAIL,
                                   UINT_F(UsartConfig, port_type, 0, 0, kRs232, true), USART_TIMES};

// Names only, as the field takes 0..255. In the table below, the port's upper limit of 65530 keeps
// P + 5 within 65535, the highest port number.
constexpr NamedValue kNetProtocol[] = {{0, "modbus"}, {3, "dnp3"}};
// The base port P: the servers also use P + 2 and P + 5.
constexpr FieldDesc kNet[] = {
    field("net_id", offsetof(NetConfig, net_id), 6, FieldKind::MAC, 0, 0),
    field("net_ip", offsetof(NetConfig, net_ip), 4, FieldKind::IPV4, 0, 0),
    field("net_port", offsetof(NetConfig, net_port), 2, FieldKind::BE16, 1, 65530),
    UINT_F(NetConfig, station, 0, U8),
    UINT_F(NetConfig, protocol, 0, U8, kNetProtocol),
    KIND_F(NetConfig, reserve, BYTES)};
constexpr FieldDesc kIp[] = {field("net_ip", 0, 4, FieldKind::IPV4, 0, 0)};

constexpr NamedValue kFcProtocol[] = {{1, "module-master"}};
constexpr NamedValue kInUse[] = {{1, "in-use"}};
constexpr FieldDesc kFc[] = {UINT_F(FcConfig, station, 0, U8),
                             UINT_F(FcConfig, protocol, 0, U8, kFcProtocol),
                             UINT_F(FcConfig, state, 0, U8, kInUse),
                             KIND_F(FcConfig, reserve0, BYTES),
                             UINT_F(FcConfig, baud, 0, U32, {}, false, "bit/s"),
                             UINT_F(FcConfig, time_out, 0, U16, {}, false, "10 ms"),
                             UINT_F(FcConfig, time_delay, 0, U16, {}, false, "10 ms"),
                             OPEN_F(FcConfig, control_module),
                             KIND_F(FcConfig, reserve1, BYTES)};

// Every number is open here because the alarm fields depend on one another; event_rule checks them
// together.
constexpr FieldDesc kEvent[] = {
    OPEN_F(EventConfig, reset_lab),        OPEN_F(EventConfig, rtc_ackupd_lab),   OPEN_F(EventConfig, rtc_sec_lab),
    OPEN_F(EventConfig, ms_switch_lab),    OPEN_F(EventConfig, sys_err_lab),      KIND_F(EventConfig, reserve0, BYTES),
    OPEN_F(EventConfig, rtc_alarm_lab),    OPEN_F(EventConfig, rtc_alarm_month),  OPEN_F(EventConfig, rtc_alarm_day),
    OPEN_F(EventConfig, rtc_alarm_hour),   OPEN_F(EventConfig, rtc_alarm_minute), OPEN_F(EventConfig, rtc_alarm_second),
    OPEN_F(EventConfig, rtc_timev_lab),    OPEN_F(EventConfig, rtc_timev_type),   OPEN_F(EventConfig, rtc_calev_lab),
    OPEN_F(EventConfig, rtc_calev_type),   KIND_F(EventConfig, reserve1, BYTES)};

// An alarm that is switched on names a date and time that exist in some year (the service
// of the event area also checks the day against the current year).
bool event_rule(const uint8_t* rec, Breach* b) {
  // Copied out because rec is a plain byte pointer and need not be aligned for the struct.
  EventConfig e;
  std::memcpy(&e, rec, sizeof e);
  // Bit 7 switches the alarm on. While it is clear, the date and time may hold anything.
  if (!(e.rtc_alarm_lab & 0x80)) return true;
  // Indexed by month. February has 29 days so that a leap day passes, and entry 0 has none.
  static constexpr uint8_t days[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested first, and the index falls back to 0 above 12, so the table is never read
  // past its end. April 31 fails because 31 is greater than days[4], which is 30.
  const bool ok = e.rtc_alarm_month >= 1 && e.rtc_alarm_month <= 12 && e.rtc_alarm_day >= 1 &&
                  e.rtc_alarm_day <= days[e.rtc_alarm_month <= 12 ? e.rtc_alarm_month : 0] &&
                  e.rtc_alarm_hour <= 23 && e.rtc_alarm_minute <= 59 && e.rtc_alarm_second <= 59;
  if (ok) return true;
  // Several fields take part, so the rule names none of them; the month goes in as the value and
  // the text carries the full date and time.
  if (b) {
    b->value = e.rtc_alarm_month;
    std::snprintf(b->legal, sizeof b->legal,
                  "alarm on: month 1-12, a day of it, hour 0-23, minute, second 0-59 (given %u-%u %u:%u:%u)",
                  e.rtc_alarm_month, e.rtc_alarm_day, e.rtc_alarm_hour, e.rtc_alarm_minute, e.rtc_alarm_second);
  }
  return false;
}

constexpr NamedValue kModuleType[] = {{16, "trigger"},
                                      {module_type_of(PortId::can()), "can"},
                                      {module_type_of(PortId::serial(1)), "serial1"},
                                      {module_type_of(PortId::serial(2)), "serial2"},
                                      {module_type_of(PortId::serial(3)), "serial3"},
                                      {184, "can-extra"},
                                      {255, "end"}};
// The names do not limit signal_type. Its range of 1 to 0x9F also lets in numbers such as 7, which
// iom_rule refuses afterwards.
constexpr NamedValue kFunction[] = {{1, "read-coils"},     {2, "read-inputs"},        {3, "read-holding"},
                                    {4, "read-input-regs"}, {5, "write-coil"},         {6, "write-register"},
                                    {15, "write-coils"},    {16, "write-registers"}};
// iom_rule refers to entries 0, 2 and 4 by position, so inserting or moving a field here means
// changing the rule too.
constexpr FieldDesc kIom[] = {UINT_F(IOMConfig, module_type, 0, U8, kModuleType),
                              UINT_F(IOMConfig, module_address, 1, 247),
                              UINT_F(IOMConfig, signal_type, 1, 0x9F, kFunction),
                              OPEN_F(IOMConfig, scan_time),
                              OPEN_F(IOMConfig, d_address),
                              OPEN_F(IOMConfig, s_address),
                              UINT_F(IOMConfig, reg_num, 1, 120),
                              KIND_F(IOMConfig, reserve, BYTES),
                              OPEN_F(IOMConfig, err_count),
                              OPEN_F(IOMConfig, state),
                              OPEN_F(IOMConfig, lab)};

// Size of the 0-based local space a function works on, 0 for no function.
uint32_t local_space(uint8_t f) {
  // Reads and writes of the same kind of data share a space: functions 1, 5 and 15 all work on
  // coils. Codes 0x80 to 0x9F are measured against the holding registers.
  switch (f) {
    case 1: case 5: case 15: return COIL_NUM;
    case 2: return STATE_NUM;
    case 4: return INPUT_NUM;
    case 3: case 6: case 16: return HOLD_NUM;
    default: return f >= 0x80 && f <= 0x9F ? HOLD_NUM : 0;
  }
}

constexpr uint8_t MODULE_PASS_THROUGH = 250;

bool iom_rule(const uint8_t* rec, Breach* b) {
  IOMConfig e;
  std::memcpy(&e, rec, sizeof e);
  // A pass-through request is made by the transports for one exchange, never stored: in a
  // table it would be taken for someone's pending exchange.
  if (e.module_type == MODULE_PASS_THROUGH) {
    if (b) {
      b->field = &kIom[0];
      b->value = e.module_type;
      std::snprintf(b->legal, sizeof b->legal, "any type but 250 (pass-through requests are not stored)");
    }
    return false;
  }
  uint32_t space = local_space(e.signal_type);
  // Catches the codes that the field's range lets through but that have no space, 7 to 14 and 17
  // to 127.
  if (space == 0) {
    if (b) {
      b->field = &kIom[2];
      b->value = e.signal_type;
      std::snprintf(b->legal, sizeof b->legal, "one of 1-6, 15, 16, 0x80-0x9F");
    }
    return false;
  }
  // Functions 5 and 6 write a single value, so reg_num does not count towards the extent. It must
  // still be 1..120, because the field table is checked first.
  uint32_t n = e.signal_type == 5 || e.signal_type == 6 ? 1 : e.reg_num;
  // The address is zero-based, so a range may end exactly at the size of the space: with 100
  // values, address 95 and 5 values pass, while address 96 with 5 fails.
  if (uint32_t{e.d_address} + n <= space) return true;
  if (b) {
    b->field = &kIom[4];
    b->value = e.d_address;
    std::snprintf(b->legal, sizeof b->legal, "0..%u for %u values of function %u", space - n, n, e.signal_type);
  }
  return false;
}

constexpr NamedValue kOnOff[] = {{0, "off"}, {1, "on"}};
// The address fields hold register numbers, with 0 for none. The REG2 ones need two registers in a
// row, which field_ok checks.
constexpr FieldDesc kPidAdr[] = {
    KIND_F(PIDAdrConfig, St_adr, REG),   KIND_F(PIDAdrConfig, Sk_adr, REG),   KIND_F(PIDAdrConfig, Uk_adr, REG),
    KIND_F(PIDAdrConfig, Ek_adr, REG),   KIND_F(PIDAdrConfig, Sp_adr, REG),   KIND_F(PIDAdrConfig, Er_adr, REG),
    KIND_F(PIDAdrConfig, Umax_adr, REG), KIND_F(PIDAdrConfig, Umin_adr, REG), KIND_F(PIDAdrConfig, Kp_adr, REG2),
    KIND_F(PIDAdrConfig, Ti_adr, REG2),  KIND_F(PIDAdrConfig, Td_adr, REG2),  KIND_F(PIDAdrConfig, Tt_adr, REG),
    UINT_F(PIDAdrConfig, enable, 0, U16, kOnOff), KIND_F(PIDAdrConfig, reserve_adr, BYTES)};

// Working values: the loops themselves guard against numbers that are not finite.
#define PID_F(m) FLOAT_F(PIDConfig, m, -INF, INF, nullptr)
constexpr FieldDesc kPidValue[] = {UINT_F(PIDConfig, St, 0, U16),
                                   UINT_F(PIDConfig, Tt, 0, U16, {}, false, "10 ms"),
                                   PID_F(Sp), PID_F(Kp), PID_F(Ti), PID_F(Td), PID_F(Er), PID_F(Umax),
                                   PID_F(Umin), PID_F(Sk), PID_F(Ek), PID_F(Ek_1), PID_F(Uk), PID_F(PIDk),
                                   OPEN_F(PIDConfig, Old_St), OPEN_F(PIDConfig, Tc),
                                   KIND_F(PIDConfig, reserve_para, BYTES)};

// Signal values of the calibration points and limits, in mA.
constexpr FieldDesc kAi[] = {OPEN_F(AiPara, state),       OPEN_F(AiPara, rt),
                             OPEN_F(AiPara, std_n0),      OPEN_F(AiPara, std_n1),
                             OPEN_F(AiPara, n0),          OPEN_F(AiPara, n1),
                             FLOAT_F(AiPara, a0, -25, 25, "mA"), FLOAT_F(AiPara, a1, -25, 25, "mA"),
                             FLOAT_F(AiPara, a_min, -25, 25, "mA"), FLOAT_F(AiPara, a_max, -25, 25, "mA"),
                             KIND_F(AiPara, reserve, BYTES)};

// port takes named values only, so anything above 5 is refused.
constexpr NamedValue kDnpPort[] = {{0, "off"},     {1, "net0"},    {2, "net1"},
                                   {3, "serial1"}, {4, "serial2"}, {5, "serial3"}};
constexpr NamedValue kConfirm[] = {{0, "never"}, {1, "sometimes"}, {2, "always"}};
// Covers only the part of the struct before sesn_para. The sessions and the identity have
// descriptions of their own and are joined to this one in kChnlRecords.
constexpr FieldDesc kChnl[] = {UINT_F(SdnpChnlCfg, port, 0, U8, kDnpPort, true),
                               KIND_F(SdnpChnlCfg, reserve, BYTES),
                               UINT_F(SdnpChnlCfg, channelResponseTimeout, 0, U16, {}, false, "ms"),
                               OPEN_F(SdnpChnlCfg, slaver_station),
                               UINT_F(SdnpChnlCfg, confirmMode, 0, U8, kConfirm, true),
                               OPEN_F(SdnpChnlCfg, maxRetries),
                               UINT_F(SdnpChnlCfg, confirmTimeout, 0, U32, {}, false, "ms")};

// A label for one number; every 16-bit station number is accepted.
constexpr NamedValue kMaster[] = {{0xFFFF, "unused"}};
constexpr NamedValue kEventMode[] = {{0, "all"}, {1, "most-recent"}, {2, "current"}, {3, "per-point"}};
#define MODE_F(m) UINT_F(SdnpSensCfg, m, 0, U8, kEventMode, true)
#define MS_F(m) UINT_F(SdnpSensCfg, m, 0, U32, {}, false, "ms")
// The point counts and the point list are open here because their limits depend on each other;
// sesn_rule checks them.
constexpr FieldDesc kSesn[] = {
    UINT_F(SdnpSensCfg, master_station, 0, U16, kMaster), KIND_F(SdnpSensCfg, reserve1, BYTES),
    OPEN_F(SdnpSensCfg, respondNeedTime),       OPEN_F(SdnpSensCfg, unsolAllowed),
    OPEN_F(SdnpSensCfg, unsolMaxRetries),       OPEN_F(SdnpSensCfg, deleteold),
    MS_F(clockValidPeriod),                     OPEN_F(SdnpSensCfg, unsolClassMask),
    OPEN_F(SdnpSensCfg, unsolClass1MaxEvents),  OPEN_F(SdnpSensCfg, unsolClass2MaxEvents),
    OPEN_F(SdnpSensCfg, unsolClass3MaxEvents),  UINT_F(SdnpSensCfg, unsolResponseDelay, 0, U16, {}, false, "ms"),
    KIND_F(SdnpSensCfg, reserve3, BYTES),       OPEN_F(SdnpSensCfg, obj20DefaultVariation),
    OPEN_F(SdnpSensCfg, obj21DefaultVariation), OPEN_F(SdnpSensCfg, obj22DefaultVariation),
    OPEN_F(SdnpSensCfg, obj23DefaultVariation), OPEN_F(SdnpSensCfg, obj01DefaultVariation),
    OPEN_F(SdnpSensCfg, obj02DefaultVariation), OPEN_F(SdnpSensCfg, obj10DefaultVariation),
    OPEN_F(SdnpSensCfg, obj30DefaultVariation), OPEN_F(SdnpSensCfg, obj32DefaultVariation),
    OPEN_F(SdnpSensCfg, obj40DefaultVariation), OPEN_F(SdnpSensCfg, stringMaxEvents),
    KIND_F(SdnpSensCfg, reserve5, BYTES),       MODE_F(binaryInputEventMode),
    OPEN_F(SdnpSensCfg, binaryInputMaxEvents),  MS_F(binaryInputScanPeriod),
    KIND_F(SdnpSensCfg, reserve6, BYTES),       MODE_F(analogInputEventMode),
    OPEN_F(SdnpSensCfg, analogInputMaxEvents),  MS_F(analogInputScanPeriod),
    MODE_F(stringEventMode),                    MODE_F(binaryCounterEventMode),
    OPEN_F(SdnpSensCfg, binaryCounterMaxEvents), MS_F(binaryCounterScanPeriod),
    OPEN_F(SdnpSensCfg, truncateStrings),       MODE_F(frozenCounterEventMode),
    OPEN_F(SdnpSensCfg, frozenCounterMaxEvents), MS_F(frozenCounterScanPeriod),
    OPEN_F(SdnpSensCfg, di_num),                OPEN_F(SdnpSensCfg, do_num),
    OPEN_F(SdnpSensCfg, ai_num),                OPEN_F(SdnpSensCfg, ao_num),
    OPEN_F(SdnpSensCfg, pi_num),                OPEN_F(SdnpSensCfg, str_num),
    MS_F(stringScanPeriod),                     KIND_F(SdnpSensCfg, io_point, BYTES),
    KIND_F(SdnpSensCfg, old_data, BYTES)};

constexpr size_t SESN_POINTS = 200;

// Puts the number together byte by byte, lowest first, so neither alignment nor the host's byte
// order matters: bytes 0x34 0x12 give 0x1234, or 4660. n must not exceed 4, or the shift would
// leave the 32 bits.
uint32_t get_le(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint32_t{p[i]} << (8 * i);
  return v;
}

// The six point counts together stay within the point list; every listed point names an
// entry of the mapping table.
bool sesn_rule(const uint8_t* rec, Breach* b) {
  uint32_t total = 0;
  // Reads the six counts as consecutive 16-bit values starting at di_num, so these members must
  // stay adjacent in the struct. Six counts of 65535 add up to 393210, which fits the 32-bit
  // total.
  for (size_t i = 0; i < 6; ++i) total += get_le(rec + offsetof(SdnpSensCfg, di_num) + 2 * i, 2);
  // Must come before the loop below, which uses total as its bound and would otherwise run past
  // the point list. Counts of 60, 20, 60, 20, 20 and 20 make exactly 200 and pass.
  if (total > SESN_POINTS) {
    if (b) {
      b->value = total;
      std::snprintf(b->legal, sizeof b->legal, "di_num + do_num + ai_num + ao_num + pi_num + str_num: at most %zu",
                    SESN_POINTS);
    }
    return false;
  }
  // Looks only at the entries the counts cover; what lies behind them may hold anything.
  for (size_t i = 0; i < total; ++i) {
    const uint32_t p = get_le(rec + offsetof(SdnpSensCfg, io_point) + 2 * i, 2);
    if (p < SDNP_DB_ENTRIES) continue;
    if (b) {
      b->value = p;
      std::snprintf(b->legal, sizeof b->legal, "io_point[%zu]: a mapping entry 0..%d", i, SDNP_DB_ENTRIES - 1);
    }
    return false;
  }
  return true;
}

// Text fields pass field_ok whatever they contain, since it has no check for that kind.
constexpr FieldDesc kOther[] = {KIND_F(OtherCfg, LocationName, TEXT), KIND_F(OtherCfg, OutStationName, TEXT),
                                KIND_F(OtherCfg, OutStationID, TEXT), KIND_F(OtherCfg, UserName, TEXT),
                                KIND_F(OtherCfg, PassWord, TEXT),     OPEN_F(OtherCfg, AuthenticationKey)};

constexpr NamedValue kDataType[] = {{3, "int16"}, {4, "int32"}, {5, "float32"}};
// A modbus_reg of 0 means that no register is assigned and is legal.
constexpr FieldDesc kDb[] = {KIND_F(SdnpDbCfg, modbus_reg, REG),
                             UINT_F(SdnpDbCfg, data_type, 0, U8, kDataType),
                             OPEN_F(SdnpDbCfg, swap_type),
                             UINT_F(SdnpDbCfg, event_class, 0, 7),
                             KIND_F(SdnpDbCfg, reserve1, BYTES),
                             OPEN_F(SdnpDbCfg, signal_type),
                             OPEN_F(SdnpDbCfg, frz_val_changed),
                             KIND_F(SdnpDbCfg, event_data, BYTES),
                             KIND_F(SdnpDbCfg, frozen_value, BYTES)};

// Compile-time checks that tie each table to the size of its struct; a new table needs one as
// well.
static_assert(fits(kUsart485, sizeof(UsartConfig)) && fits(kUsart232, sizeof(UsartConfig)));
static_assert(fits(kNet, sizeof(NetConfig)) && fits(kIp, sizeof(IPConfig)) && fits(kFc, sizeof(FcConfig)));
static_assert(fits(kEvent, sizeof(EventConfig)) && fits(kIom, sizeof(IOMConfig)));
static_assert(fits(kPidAdr, sizeof(PIDAdrConfig)) && fits(kPidValue, sizeof(PIDConfig)) && fits(kAi, sizeof(AiPara)));
// The channel table is held to the start of the sessions, not to the whole struct, matching the
// size in SDNP_CHNL_DESC.
static_assert(fits(kChnl, offsetof(SdnpChnlCfg, sesn_para)) && fits(kSesn, sizeof(SdnpSensCfg)));
static_assert(fits(kOther, sizeof(OtherCfg)) && fits(kDb, sizeof(SdnpDbCfg)));
// The rules name these fields by position.
static_assert(kIom[2].offset == offsetof(IOMConfig, signal_type) && kIom[4].offset == offsetof(IOMConfig, d_address));

// A field without names gives false here, so marking it named-only would refuse every value.
bool named(const FieldDesc& f, uint32_t v) {
  for (const NamedValue& n : f.names)
    if (n.value == v) return true;
  return false;
}

}  // namespace

// The size is also the step from one record to the next in block_breaches. A null rule means that
// the fields alone decide.
const RecordDesc USART_485_DESC = {"serial (RS-485)", sizeof(UsartConfig), kUsart485, nullptr};
const RecordDesc USART_232_DESC = {"serial (RS-232)", sizeof(UsartConfig), kUsart232, nullptr};
const RecordDesc NET_DESC = {"net", sizeof(NetConfig), kNet, nullptr};
const RecordDesc IP_DESC = {"ip", sizeof(IPConfig), kIp, nullptr};
const RecordDesc FC_DESC = {"can", sizeof(FcConfig), kFc, nullptr};
const RecordDesc EVENT_DESC = {"event", sizeof(EventConfig), kEvent, event_rule};
const RecordDesc IOM_DESC = {"module", sizeof(IOMConfig), kIom, iom_rule};
const RecordDesc PID_ADR_DESC = {"pid", sizeof(PIDAdrConfig), kPidAdr, nullptr};
const RecordDesc PID_VALUE_DESC = {"pid_value", sizeof(PIDConfig), kPidValue, nullptr};
const RecordDesc AI_DESC = {"ai", sizeof(AiPara), kAi, nullptr};
const RecordDesc SDNP_CHNL_DESC = {"dnp", offsetof(SdnpChnlCfg, sesn_para), kChnl, nullptr};
const RecordDesc SDNP_SESN_DESC = {"dnp_session", sizeof(SdnpSensCfg), kSesn, sesn_rule};
const RecordDesc SDNP_OTHER_DESC = {"dnp_identity", sizeof(OtherCfg), kOther, nullptr};
const RecordDesc SDNP_DB_DESC = {"dnp_points", sizeof(SdnpDbCfg), kDb, nullptr};

// Takes the one-based register numbers, not the zero-based addresses of the module table. 40001 is
// the first holding register and 40000 + HOLD_NUM the last; 0 is not a register, so callers that
// allow "none" test for it themselves.
bool modbus_reg_ok(uint32_t r) {
  return (r >= 1 && r <= COIL_NUM) || (r >= 10001 && r < 10001 + STATE_NUM) ||
         (r >= 30001 && r < 30001 + INPUT_NUM) || (r >= 40001 && r < 40001 + HOLD_NUM);
}

double field_value(const FieldDesc& f, const uint8_t* rec) {
  const uint8_t* p = rec + f.offset;
  switch (f.kind) {
    case FieldKind::UINT:
    case FieldKind::REG:
    case FieldKind::REG2: return get_le(p, f.width);
    // High byte first, unlike the other integers: bytes 0x01 0xF6 give port 502.
    case FieldKind::BE16: return p[0] << 8 | p[1];
    case FieldKind::FLOAT: {
      float x;
      std::memcpy(&x, p, sizeof x);
      return x;
    }
    // Addresses, text and raw bytes have no single number. The 0 is harmless to field_ok, which
    // accepts those kinds without looking at the value.
    default: return 0;
  }
}

bool field_ok(const FieldDesc& f, const uint8_t* rec) {
  double v = field_value(f, rec);
  switch (f.kind) {
    case FieldKind::UINT:
    case FieldKind::BE16:
      // The range plays no part here; only a listed value passes.
      if (f.only_named) return named(f, static_cast<uint32_t>(v));
      // A name can extend the range: a named value outside min..max is accepted too.
      return (v >= f.min && v <= f.max) || named(f, static_cast<uint32_t>(v));
    case FieldKind::FLOAT:
      // Needed as a separate case because the comparison below refuses NaN, while an unlimited
      // field accepts it.
      if (f.min == -INF && f.max == INF) return true;
      return v >= f.min && v <= f.max;  // false for NaN
    case FieldKind::REG: return v == 0 || modbus_reg_ok(static_cast<uint32_t>(v));
    // Both halves of the pair must be registers. The last holding register is refused, since the
    // number after it is not one.
    case FieldKind::REG2: return v == 0 || (modbus_reg_ok(static_cast<uint32_t>(v)) && modbus_reg_ok(static_cast<uint32_t>(v) + 1));
    default: return true;
  }
}

namespace {

// Text appended into a fixed buffer, cut at its end.
struct Text {
  char* out;
  // n is the size of the buffer and used the length of the text so far; used stays at most n - 1,
  // leaving room for the terminating null.
  size_t n, used;
};

// The format attribute lets the compiler check the arguments against the format string.
__attribute__((format(printf, 2, 3))) void append(Text& t, const char* fmt, ...) {
  if (t.used + 1 >= t.n) return;
  va_list ap;
  va_start(ap, fmt);
  int w = std::vsnprintf(t.out + t.used, t.n - t.used, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the full text would have had, so the sum has to be capped. With n
  // = 16, used = 10 and w = 9, used becomes 15 rather than 19, and later calls add nothing.
  if (w > 0) t.used = std::min(t.n - 1, t.used + static_cast<size_t>(w));
}

}  // namespace

void describe_legal(const FieldDesc& f, char* out, size_t n) {
  // With no room even for a terminating null the buffer is left untouched; otherwise it is emptied
  // first, so the result is a valid string in every case.
  if (n == 0) return;
  out[0] = 0;
  Text t{out, n, 0};
  switch (f.kind) {
    case FieldKind::REG:
    case FieldKind::REG2: {
      // A pair starts below the last register of a space.
      const int pair = f.kind == FieldKind::REG2;
      // 10000 + STATE_NUM is the last register of its space. For a pair each upper limit drops by
      // one, because the second register has to fit as well.
      append(t, "0 (none) or a register %s1-%d, 10001-%d, 30001-%d, 40001-%d", pair ? "pair from " : "",
             COIL_NUM - pair, 10000 + STATE_NUM - pair, 30000 + INPUT_NUM - pair, 40000 + HOLD_NUM - pair);
      return;
    }
    case FieldKind::FLOAT:
      if (f.min == -INF && f.max == INF) append(t, "any number");
      else append(t, "%g..%g", f.min, f.max);
      break;
    case FieldKind::UINT:
    case FieldKind::BE16:
      if (f.only_named) {
        append(t, "one of ");
        bool first = true;
        for (const NamedValue& v : f.names) {
          char num[12];
          std::snprintf(num, sizeof num, "%u", v.value);
          // A name that is just the number is printed once, as "9600" instead of "9600 (9600)".
          if (std::strcmp(num, v.name) == 0) append(t, first ? "%s" : ", %s", num);
          else append(t, first ? "%u (%s)" : ", %u (%s)", v.value, v.name);
          first = false;
        }
      } else {
        append(t, "%.0f..%.0f", f.min, f.max);
      }
      break;
    default: append(t, "anything"); return;
  }
  // Reached by integer and float fields only, giving for example "-25..25 mA" or "0..65535 10 ms".
  if (f.unit) append(t, " %s", f.unit);
}

bool record_ok(const RecordDesc& r, const uint8_t* rec, Breach* b) {
  // Stops at the first bad field, so a record yields at most one breach. With a null b the
  // function only answers yes or no.
  for (const FieldDesc& f : r.fields) {
    if (field_ok(f, rec)) continue;
    if (b) {
      b->record = &r;
      b->field = &f;
      b->value = field_value(f, rec);
      describe_legal(f, b->legal, sizeof b->legal);
    }
    return false;
  }
  // The rule runs only after every field has passed, so it may rely on their ranges.
  if (!r.rule) return true;
  // The rule writes to a local Breach, so the caller's stays untouched when the record passes. On
  // failure the place the caller filled in is carried over before the whole struct is replaced.
  Breach mine;
  if (r.rule(rec, &mine)) return true;
  if (b) {
    mine.record = &r;
    mine.where = b->where;
    mine.number = b->number;
    mine.at = b->at;
    mine.index = b->index;
    *b = mine;
  }
  return false;
}

void describe_breach(const Breach& b, char* out, size_t n) {
  if (n == 0) return;
  char rec[48];
  // The number is added directly to the label: "serial" and 3 give "serial3", "modules." and 0
  // give "modules.0". A negative number leaves the label alone.
  if (b.where && b.number >= 0) std::snprintf(rec, sizeof rec, "%s%d", b.where, b.number);
  else std::snprintf(rec, sizeof rec, "%s", b.where ? b.where : b.record ? b.record->name : "record");
  // A breach found by a rule may have no field, so its name is left out. Ten significant digits
  // are enough to print 4294967295 in full.
  if (b.field)
    std::snprintf(out, n, "%s: %s = %.10g, legal: %s", rec, b.field->name, b.value, b.legal);
  else
    std::snprintf(out, n, "%s: %.10g, legal: %s", rec, b.value, b.legal);
}

bool serial_master_polls(uint8_t protocol) { return protocol == 1 || protocol == 2; }

bool module_entry_polled(const IOMConfig& e, bool extra) {
  if (e.module_type == MODULE_END) return false;
  // A main-table entry is polled under its port's own type (184, the extra table's CAN type, is not one).
  const PortId p = port_of_module_type(e.module_type);
  return extra || (p.valid() && module_type_of(p) == e.module_type);
}

bool module_entry_ok(const IOMConfig& e, Breach* b) {
  return record_ok(IOM_DESC, reinterpret_cast<const uint8_t*>(&e), b);
}

namespace {

// Ports 1 and 2 use the RS-485 table, port 3 the RS-232 one; port 4 lies apart in us3. The last
// column is the number of the first record, or -1 for a label without one. Reserved bytes belong
// to no record and are not checked.
constexpr BlockRecords kSysRecords[] = {
    {offsetof(SysPara, us), &USART_485_DESC, 2, "serial", 1},
    {offsetof(SysPara, us) + 2 * sizeof(UsartConfig), &USART_232_DESC, 1, "serial", 3},
    {offsetof(SysPara, net), &NET_DESC, 2, "net", 0},
    {offsetof(SysPara, net0_mask), &IP_DESC, 1, "net0 netmask", -1},
    {offsetof(SysPara, net0_gw), &IP_DESC, 1, "net0 gateway", -1},
    {offsetof(SysPara, net1_mask), &IP_DESC, 1, "net1 netmask", -1},
    {offsetof(SysPara, net1_gw), &IP_DESC, 1, "net1 gateway", -1},
    {offsetof(SysPara, us3), &USART_232_DESC, 1, "serial", 4},
    {offsetof(SysPara, fc), &FC_DESC, 1, "can", -1},
    {offsetof(SysPara, event), &EVENT_DESC, 1, "event", -1}};
constexpr BlockRecords kEventRecords[] = {{0, &EVENT_DESC, 1, "event", -1}};
constexpr BlockRecords kIomRecords[] = {{0, &IOM_DESC, IOM_TABLE_ENTRIES, "modules.", 0}};
constexpr BlockRecords kIomExtraRecords[] = {{0, &IOM_DESC, IOM_TABLE_ENTRIES, "extra_modules.", 0}};
constexpr BlockRecords kPidAdrRecords[] = {{0, &PID_ADR_DESC, PID_LOOPS, "pid.", 0}};
constexpr BlockRecords kPidValueRecords[] = {{0, &PID_VALUE_DESC, PID_LOOPS, "pid_value.", 0}};
constexpr BlockRecords kDbRecords[] = {{0, &SDNP_DB_DESC, SDNP_DB_ENTRIES, "map.", 0}};
// The three parts of the struct are checked separately, so a bad session is reported as
// "session.0" to "session.3".
constexpr BlockRecords kChnlRecords[] = {{0, &SDNP_CHNL_DESC, 1, "channel", -1},
                                         {offsetof(SdnpChnlCfg, sesn_para), &SDNP_SESN_DESC, 4, "session.", 0},
                                         {offsetof(SdnpChnlCfg, OTHER), &SDNP_OTHER_DESC, 1, "identity", -1}};
constexpr BlockRecords kOtherRecords[] = {{0, &SDNP_OTHER_DESC, 1, "identity", -1}};
constexpr BlockRecords kAiRecords[] = {{0, &AI_DESC, AI_CHANNELS, "ai.", 0}};

// The last column is -1 for ordinary blocks, 0 for the main module table and 1 for the extra one.
// The event block reaches to the end of the system block, 256 - 192 = 64 bytes, but only the event
// record at its start is checked.
const BlockDesc kBlocks[] = {
    {1, "sys", sizeof(SysPara), kSysRecords, -1},
    {2, "modules", IOM_TABLE_ENTRIES * sizeof(IOMConfig), kIomRecords, 0},
    {3, "event", sizeof(SysPara) - offsetof(SysPara, event), kEventRecords, -1},
    {4, "pid", PID_LOOPS * sizeof(PIDAdrConfig), kPidAdrRecords, -1},
    {5, "pid_value", PID_LOOPS * sizeof(PIDConfig), kPidValueRecords, -1},
    {17, "dnp_points", SDNP_DB_ENTRIES * sizeof(SdnpDbCfg), kDbRecords, -1},
    {18, "dnp_channel", sizeof(SdnpChnlCfg), kChnlRecords, -1},
    {20, "dnp_identity", sizeof(OtherCfg), kOtherRecords, -1},
    {161, "ai", AI_CHANNELS * sizeof(AiPara), kAiRecords, -1},
    {226, "extra_modules", IOM_TABLE_ENTRIES * sizeof(IOMConfig), kIomExtraRecords, 1},
};

// Entries before the first end marker.
size_t table_length(const uint8_t* img, size_t size) {
  // The module type is the first byte of an entry. With the marker in entry 3 the result is 3; a
  // table without a marker counts as full, and the size test keeps the read inside the image.
  size_t n = 0;
  while ((n + 1) * sizeof(IOMConfig) <= size && img[n * sizeof(IOMConfig)] != MODULE_END) ++n;
  return n;
}

}  // namespace

// Returns null for a code that is not in the table, so callers must test the result.
const BlockDesc* block_desc(uint8_t code) {
  for (const BlockDesc& d : kBlocks)
    if (d.code == code) return &d;
  return nullptr;
}

// img must hold the whole block, even if only the bytes from..from+len are of interest. The result
// counts all breaches found, including those beyond max, so a null out serves for counting alone.
size_t block_breaches(const BlockDesc& d, const uint8_t* img, size_t from, size_t len, Breach* out, size_t max) {
  size_t found = 0;
  // Found from the start of the table, since an end marker before the range of interest also puts
  // the entries in that range out of use.
  const size_t in_use = d.module_table >= 0 ? table_length(img, d.size) : 0;
  for (const BlockRecords& br : d.records) {
    for (size_t k = 0; k < br.count; ++k) {
      size_t at = br.at + k * br.desc->size;
      // Skips records that do not fit in the block or do not touch the range. With 16-byte
      // records, from = 20 and len = 4, only the record at bytes 16 to 31 is checked, and it is
      // checked whole.
      if (at + br.desc->size > d.size || at >= from + len || at + br.desc->size <= from) continue;
      if (d.module_table >= 0) {
        IOMConfig e;
        std::memcpy(&e, img + at, sizeof e);
        // Entries after the end marker and types that are not polled may hold leftovers, so they
        // are not judged.
        if (k >= in_use || !module_entry_polled(e, d.module_table == 1)) continue;
      }
      Breach b;
      // Set before the check because record_ok keeps both when it fills in the failure.
      b.at = at;
      b.index = k;
      if (record_ok(*br.desc, img + at, &b)) continue;
      b.where = br.name;
      // Turns the index into the number shown: the second RS-485 port has k = 1 and first = 1,
      // giving "serial2".
      b.number = br.first < 0 ? -1 : br.first + static_cast<int>(k);
      if (found < max && out) out[found] = b;
      ++found;
    }
  }
  return found;
}
