// rtuctl's protocol side against the device's configuration service in the same process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "common/cfg_data.h"
#include "fixture.h"
#include "dnp.h"
#include "proto.h"
#include "init/init.h"
#include "drivers/ai_driver.h"
#include "dnp/sdnp_cfg.h"
#include "common/module.h"

using namespace rtuctl;

namespace {

// What reached the service: every request, and those that store or change something.
struct Counts {
  // A write also counts as a request, so requests minus writes is the number of reads and other
  // exchanges that store nothing.
  int requests = 0, writes = 0;
};

// Hands each request straight to the service, as a transport would after its framing.
class Loopback : public Transport {
 public:
  explicit Loopback(Counts* c = nullptr) : counts_(c) {}
  Bytes exchange(const Bytes& req, double) override {
    if (counts_) {
      ++counts_->requests;
      if (req.size() >= 8 && req[4] != OP_READ && !(req[2] == TARGET_CALIBRATION && req[4] == OP_CAL_FILE))
        ++counts_->writes;
    }
    uint8_t ack[CFG_ACK_SIZE];
    u_short n = cfg_data(session_, req.data(), ack, static_cast<int>(req.size()));
    return Bytes(ack, ack + n);
  }
  std::string where() const override { return "loopback"; }

 private:
  Counts* counts_;
  CfgSession session_;
};

// A device that never answers.
class Silent : public Transport {
 public:
  int requests = 0;
  // Counts the try, then answers with no bytes at once. The timeout is ignored, so tests of
  // retries do not have to wait.
  Bytes exchange(const Bytes&, double) override { return ++requests, Bytes{}; }
  std::string where() const override { return "udp://192.0.2.1:500"; }
};


class RtuctlLoopback : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    factory();
  }
  // A factory device: factory blocks in the map and the same bytes in every file.
  void factory() {
    // The order matters: the map is wiped first, the init calls then fill in their defaults, and
    // only after that are the blocks copied to the files. Tests call this again halfway through to
    // throw away a configuration.
    std::memset(map_, 0, sizeof(ParaMap));
    sys_para_init();
    clear_all_module();
    clear_all_extra_module();
    sdnp_chnl_init();
    sdnp_db_init();
    set_Ai_Adjust_value();
    cfg_pending_clear();
    const uint8_t* m = reinterpret_cast<const uint8_t*>(map_);
    // Writes n bytes of p to file f behind ofs zero bytes, for a table that does not start at the
    // beginning of its file.
    auto put = [&](const char* f, const void* p, size_t n, size_t ofs = 0) {
      Bytes b(ofs, 0);
      b.insert(b.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
      write_rooted(f, b);
    };
    put(SYS_PARA_FILE, SYS_PARA_ADDR, 256);
    put(SYS_IOM_FILE, IOM_PARA_ADDR, 2048);
    // The extra module table starts 16 bytes into its file, so the file is 16 + 2048 = 2064 bytes
    // long.
    put(SYS_IOM_EXTRA_FILE, IOM_EXTRA_PARA_ADDR, 2048, 16);
    put(SYS_PID_FILE, PID_PARA_ADDR, 512);
    put(SYS_PID_VALUE_FILE, m + offsetof(ParaMap, pid) + 1024, 1024);
    put(SDNP_DB_FILE, SDNP_DB_ADDR, 6400);
    put(SDNP_CHNL0_FILE, SDNP_CHNL0_ADDR, 5252);
    put(AI_PARA_FILE, Ai_Para, 256);
  }
  std::vector<Bytes> files() const {
    std::vector<Bytes> f;
    // The result follows the order of PARA_FILES, so an index into it also names the file in a
    // failure message.
    for (const ParaFileSize& s : PARA_FILES) f.push_back(read_rooted(s.file));
    return f;
  }
  // A device session; counts_ adds up what reached the service.
  Device device() { return Device(std::make_unique<Loopback>(&counts_), 1, 0.1, 0); }
  // The map and every parameter file, to see that nothing was stored.
  std::vector<Bytes> stored() const {
    std::vector<Bytes> all = files();
    const uint8_t* m = reinterpret_cast<const uint8_t*>(map_);
    all.emplace_back(m, m + sizeof(ParaMap));
    // Ai_Para is copied on its own beside the map, so a change to the calibration values in memory
    // shows up too.
    const uint8_t* ai = reinterpret_cast<const uint8_t*>(Ai_Para);
    all.emplace_back(ai, ai + sizeof Ai_Para);
    return all;
  }
  // rtuctl set, dnp set, ai set, pid set and modules load as the command line runs them.
  void run(const std::string& cmd, const std::vector<std::string>& args) {
    // A new session for each command, as with separate program runs, yet all of them add to the
    // same counts_.
    Device d = device();
    if (cmd == "set") {
      std::vector<Assignment> as;
      for (const std::string& t : args) as.push_back(parse_assignment(t));
      apply_settings(d, as);
    } else if (cmd == "dnp") {
      dnp_set(d, dnp_assignments(args), true);
    } else if (cmd == "ai") {
      ai_set(d, args);
    } else if (cmd == "pid") {
      // The first argument is the index of the PID entry and the rest are its assignments, as in
      // {"0", "pv_reg=40002"}.
      pid_set(d, std::stoi(args[0]), std::vector<std::string>(args.begin() + 1, args.end()));
    } else if (cmd == "modules") {
      modules_load(d, ordered_json::parse(args[0]));
    } else {
      // FAIL returns from the enclosing function without a value, so run has to stay void.
      FAIL() << cmd;
    }
  }
  Counts counts_;
  void set(std::initializer_list<const char*> texts) {
    std::vector<Assignment> as;
    // All texts are parsed before the session is used, so a malformed one throws while the device
    // is still untouched.
    for (const char* t : texts) as.push_back(parse_assignment(t));
    Device d = device();
    apply_settings(d, as);
  }
};

}  // namespace

TEST(RtuctlCodec, CrcAndHex) {
  // The Modbus CRC goes out low byte first, so the value 0xCDC5 appears as C5 CD.
  EXPECT_EQ(with_crc({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
  EXPECT_TRUE(crc_ok(with_crc({1, 0x89, 254, 128, 1, 0, 0, 0})));
  // Spaces, colons and hyphens between digits are skipped. The two refusals below are a character
  // that is no hex digit and an odd number of digits.
  EXPECT_EQ(from_hex("01 89:fe-80"), (Bytes{1, 0x89, 0xFE, 0x80}));
  EXPECT_THROW(from_hex("0g"), UsageError);
  EXPECT_THROW(from_hex("012"), UsageError);
}

TEST(RtuctlCodec, BadAssignmentsAreRefusedBeforeAnythingIsSent) {
  for (const char* bad : {"serial1.baud", "serial9.baud=1", "serial1.speed=1", "serial1.station=256",
                          "serial1.station=-1", "serial1.baud=fast", "net0.ip=300.1.1.1", "net0.mac=00:11:22:33:44:55",
                          "modules.128.reg_num=1", "modules.reg_num=1", "dnp_identity.location=" 
                          "0123456789012345678901234567890123", "dnp_identity.password="}) {
    const char* text = bad;
    // Parsing and encoding share one block because a bad text may be caught by either. Encoding
    // places the field at base + index * stride, so modules.3 would land three strides behind the
    // table's base in the scratch buffer.
    EXPECT_THROW(
        {
          Assignment a = parse_assignment(text);
          Bytes b(8192, 0);
          encode_field(*a.field, a.value, b, a.record->base + a.index * a.record->stride);
        },
        UsageError)
        << text;
  }
}

TEST(RtuctlCodec, NoAnswerAfterEveryTry) {
  auto t = std::make_unique<Silent>();
  // The device takes ownership of the transport; the raw pointer stays good for reading the
  // counter as long as d lives.
  Silent* s = t.get();
  // The last argument is the number of repeats after the first try: 2 repeats make the 3 tries in
  // the message and in the counter.
  Device d(std::move(t), 1, 0.01, 2);
  try {
    d.read_block(1, 256);
    FAIL();
  } catch (const NoAnswer& e) {
    EXPECT_STREQ(e.what(), "no answer from udp://192.0.2.1:500 (station 1) after 3 tries");
  }
  EXPECT_EQ(s->requests, 3);
}

TEST_F(RtuctlLoopback, GetDecodesTheFactorySystemBlock) {
  Device d = device();
  // One read of block 1 serves several records, since each record finds its own fields within the
  // 256 bytes.
  Bytes sys = d.read_block(1, 256);
  ordered_json s1 = decode(*find_record("serial1"), sys);
  EXPECT_EQ(s1["baud"], 9600);
  EXPECT_EQ(s1["duplex"], 1);
  ordered_json n0 = decode(*find_record("net0"), sys);
  EXPECT_EQ(n0["ip"], "192.168.100.75");
  EXPECT_EQ(n0["port"], 500);
  EXPECT_EQ(n0["netmask"], "255.255.255.0");
  EXPECT_EQ(n0["gateway"], "192.168.100.1");
  ordered_json can = decode(*find_record("can"), sys);
  EXPECT_EQ(can["baud"], 125000);
  EXPECT_EQ(can["station"], 254);
  ordered_json id = decode(*find_record("dnp_identity"), d.read_block(20, 116));
  EXPECT_EQ(id["user_name"], "admin");
  // The password key is left out altogether, not returned as an empty text.
  EXPECT_FALSE(id.contains("password"));
}

TEST_F(RtuctlLoopback, SetWritesTheBlockSavesItAndRaisesTheFlags) {
  set({"serial2.baud=19200", "net0.port=600", "event.rtc_sec_lab=1", "modules.3.reg_num=4", "dnp.confirmTimeout=5000"});
  EXPECT_EQ(SYS_PARA_ADDR->us[1].baud, 19200u);
  // The port is stored high byte first: 600 is 0x0258, giving 0x02 and then 0x58.
  EXPECT_EQ(SYS_PARA_ADDR->net[0].net_port[0], 0x02);
  EXPECT_EQ(SYS_PARA_ADDR->net[0].net_port[1], 0x58);
  EXPECT_EQ(EVENT_PARA_ADDR->rtc_sec_lab, 1);
  EXPECT_EQ(IOM_PARA_ADDR[3].reg_num, 4);
  EXPECT_EQ(SDNP_CHNL0_ADDR->confirmTimeout, 5000u);
  // The flags count from zero as the arrays do: serial2 is us[1] and raises us1_lab. The new port
  // shows as bit 0x8 of net0_lab, which is masked so that other bits may be set as well.
  EXPECT_EQ(map_->us1_lab, 1);
  EXPECT_EQ(map_->net0_lab & 0x8, 0x8);
  Bytes sys = read_rooted(SYS_PARA_FILE);
  EXPECT_EQ(0, std::memcmp(sys.data(), SYS_PARA_ADDR, 256));
  Bytes iom = read_rooted(SYS_IOM_FILE);
  EXPECT_EQ(0, std::memcmp(iom.data(), IOM_PARA_ADDR, 2048));
  EXPECT_EQ(0, std::memcmp(read_rooted(SDNP_CHNL0_FILE).data(), SDNP_CHNL0_ADDR, 5252));
}

// Names from the descriptions both ways, numbers still taken, and each change reported.
TEST_F(RtuctlLoopback, NamedValuesReadAndWriteByNameAndChangesAreReported) {
  struct Case {
    const char* assignment;
    const char* field;
    ordered_json shown;
    uint8_t stored;  // byte of serial2 (offset 32 of the system block)
  };
  const Case cases[] = {{"serial2.parity=odd", "parity", "odd", 1},   {"serial2.parity=4", "parity", "none", 4},
                        {"serial2.data_bits=7", "data_bits", 7, 2},   {"serial2.data_bits=3", "data_bits", 8, 3},
                        {"serial2.protocol=modbus-ascii", "protocol", "modbus-ascii", 2}};
  for (const Case& c : cases) {
    Device d = device();
    std::vector<std::string> what;
    apply_settings(d, {parse_assignment(c.assignment)}, &what);
    const Bytes sys = d.read_block(1, 256);
    EXPECT_EQ(decode(*find_record("serial2"), sys)[c.field], c.shown) << c.assignment;
    const Field& f = *std::find_if(find_record("serial2")->fields.begin(), find_record("serial2")->fields.end(),
                                   [&](const Field& x) { return std::string(x.name) == c.field; });
    EXPECT_EQ(sys[32 + f.ofs], c.stored) << c.assignment;
    ASSERT_EQ(what.size(), 1u) << c.assignment;
    EXPECT_NE(what[0].find(std::string("serial2.") + c.field + ": "), std::string::npos) << what[0];
    EXPECT_NE(what[0].find("-> " + c.shown.dump() + " (applies about 0.5 s"), std::string::npos) << what[0];
  }
  try {
    run("set", {"serial2.parity=nonee"});
    ADD_FAILURE() << "a bad name accepted";
  } catch (const UsageError& e) {
    EXPECT_NE(std::string(e.what()).find("serial2.parity: 'nonee' is none of the names even, odd, no, none"),
              std::string::npos)
        << e.what();
  }
}

TEST_F(RtuctlLoopback, PasswordIsSetButNeverRead) {
  set({"dnp_identity.password=n3w", "dnp_identity.location=plant7"});
  EXPECT_STREQ(SDNP_CHNL0_ADDR->OTHER.PassWord, "n3w");
  set({"dnp_identity.location=plant8"});
  // Setting only the location must leave the stored password alone, although reads do not hand it
  // out.
  EXPECT_STREQ(SDNP_CHNL0_ADDR->OTHER.PassWord, "n3w");
  EXPECT_STREQ(SDNP_CHNL0_ADDR->OTHER.LocationName, "plant8");
  Device d = device();
  // The dump carries its blocks as hex text, so the search is for 6E3377, the bytes of "n3w", and
  // not for the letters.
  EXPECT_EQ(dump(d).dump().find(to_hex(Bytes{'n', '3', 'w'}, "")), std::string::npos);
}

TEST_F(RtuctlLoopback, DumpThenRestoreOnAFactoryDeviceReproducesEveryFile) {
  set({"serial1.baud=38400", "serial3.station=7", "net1.ip=10.0.0.5", "net1.gateway=10.0.0.1", "can.baud=250000",
       "event.rtc_timev_lab=1", "event.rtc_timev_type=2", "modules.0.module_type=1", "modules.0.reg_num=8",
       "extra_modules.2.module_type=3", "pid.1.enable=1", "pid.1.Sp_adr=40010", "pid_value.1.Sp=12.5",
       "dnp_points.5.modbus_reg=30001", "dnp.port=3", "dnp_session.0.master_station=3"});
  ai_set(*std::make_unique<Device>(device()), {"2.a0=3.9", "2.n1=54000"});
  const std::vector<Bytes> configured = files();
  Device d = device();
  // The readable form, then the hexadecimal one.
  const ordered_json forms[] = {ordered_json::parse(dump_text(dump(d))), dump(d, true)};
  for (const ordered_json& j : forms) {
    factory();
    ASSERT_NE(files(), configured);
    Device d2 = device();
    auto written = restore(d2, ordered_json::parse(j.dump()));
    EXPECT_FALSE(written.empty());
    std::vector<Bytes> now = files();
    for (size_t i = 0; i < now.size(); ++i) EXPECT_EQ(now[i], configured[i]) << PARA_FILES[i].file;

    Device d3 = device();
    EXPECT_TRUE(restore(d3, j).empty()) << "a second restore finds nothing to write";
  }
}

TEST_F(RtuctlLoopback, ErrorAnswerBecomesAMessage) {
  struct Case {
    uint8_t block, op;
    uint16_t offset;
    Bytes data;
    const char* text;
  };
  // The first case overruns its block: 2040 + 16 = 2056, beyond the 2048 bytes of the module
  // table. The second sends 0x3039 = 12345 low byte first as 39 30 00 00.
  const Case cases[] = {
      {2, OP_WRITE, 2040, Bytes(16, 0), "device refused block 2 operation 2 at offset 2040: data overflow err!"},
      // serial1.baud = 12345: what rtuctl refuses itself, the device refuses too.
      {1, OP_SAVE, 20, {0x39, 0x30, 0, 0}, "device refused block 1 operation 4 at offset 20: data value err!"},
  };
  Device d = device();
  for (const Case& c : cases) {
    try {
      // The raw call goes around the checks rtuctl makes on assignments, so the answer comes from
      // the device itself.
      d.call(TARGET_SETTINGS, c.block, c.op, c.offset, static_cast<uint8_t>(c.data.size()), c.data);
      // ADD_FAILURE records the miss and lets the loop reach the next case, where FAIL would end
      // the test.
      ADD_FAILURE() << c.text;
    } catch (const DeviceError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  EXPECT_EQ(SYS_PARA_ADDR->us[0].baud, 9600u);
}

TEST_F(RtuctlLoopback, RestoreRefusesADamagedDumpBeforeWriting) {
  Device d = device();
  ordered_json j = dump(d, true);
  j["blocks"]["pid"][0] = "00";
  const std::vector<Bytes> before = files();
  EXPECT_THROW(restore(d, j), UsageError);
  EXPECT_THROW(restore(d, ordered_json::parse("{\"x\":1}")), UsageError);
  EXPECT_EQ(files(), before);
}

// Each value is judged by the firmware's description of its field before the device is
// asked anything: the message names the field as written, the value and what is legal.
TEST_F(RtuctlLoopback, ValuesOutsideTheDescriptionAreRefusedBeforeAnyRequest) {
  struct Case {
    const char* cmd;
    std::vector<std::string> args;
    const char* shown;  // the field as the user wrote it, with the value
    const char* legal;
  };
  // Where a case holds two assignments the bad one comes last, which shows that a legal first one
  // is not sent ahead. The limits follow from the ranges: 20 values ending at holding index 9998
  // may start no later than 9979, while 49990 is index 9989. A float at 49999 would need 50000 for
  // its second half.
  const Case cases[] = {
      {"set", {"serial1.baud=1234567"}, "serial1.baud=1234567", "legal: one of 115200"},
      {"set", {"serial1.baud=12345"}, "serial1.baud=12345", "legal: one of 115200"},
      {"set", {"serial2.baud=19200", "serial1.baud=4294967295"}, "serial1.baud=4294967295", "legal: one of 115200"},
      {"set", {"serial1.parity=9"}, "serial1.parity=9", "legal: one of 0 (even), 1 (odd), 2 (no), 4 (none)"},
      {"set", {"serial1.data_bits=77"}, "serial1.data_bits=77", "legal: one of 0 (5), 1 (6), 2 (7), 3 (8)"},
      {"set", {"serial3.port_type=1"}, "serial3.port_type=1", "legal: one of 0 (rs232)"},
      {"set", {"net0.port=0"}, "net0.port=0", "legal: 1..65530"},
      {"dnp", {"channel.port=9"}, "channel.port=9", "legal: one of 0 (off), 1 (net0), 2 (net1), 3 (serial1)"},
      {"dnp", {"map.0.modbus_reg=65000"}, "map.0.modbus_reg=65000 is no Modbus number",
       "legal: 0 (none) or a register 1-4096, 10001-14096, 30001-34096, 40001-49999"},
      {"dnp", {"session.1.analogInputEventMode=4"}, "session.1.analogInputEventMode=4", "3 (per-point)"},
      {"ai", {"0.a0=-1000"}, "0.a0=-1000", "legal: -25..25 mA"},
      {"ai", {"1.a0=4", "0.a_max=1e30"}, "0.a_max=1e30", "legal: -25..25 mA"},
      {"pid", {"0", "pv_reg=20000"}, "pv_reg=20000 is no Modbus number", "40001-49999 (stored as Sk_adr = 20000)"},
      {"pid", {"0", "kp_reg=49999"}, "kp_reg=49999 cannot hold a float", "a register pair"},
      {"modules", {R"([{"port": 2, "unit": 0, "function": 3, "local": 40001, "module": 40001, "count": 1}])"},
       "entry 0: unit=0", "legal: 1..247 (stored as module_address = 0)"},
      {"modules", {R"([{"port": 2, "unit": 1, "function": 3, "local": 49990, "module": 40001, "count": 20}])"},
       "entry 0: local=49990", "legal: 0..9979 for 20 values of function 3"},
      {"modules", {R"([{"port": 2, "unit": 1, "function": 9, "local": 40001, "module": 40001, "count": 1}])"},
       "entry 0: function=9", "legal: one of 1-6, 15, 16, 0x80-0x9F"},
      {"modules", {R"([{"port": 2, "unit": 1, "function": 3, "local": 40001, "module": 40001, "cnt": 5}])"},
       "entry 0: 'cnt' is no field", "(port, unit, function, period, local, module, count)"},
  };
  const std::vector<Bytes> before = stored();
  for (const Case& c : cases) {
    // Cleared for each case, so the counts below belong to this command alone.
    counts_ = {};
    const std::string what = std::string(c.cmd) + " " + c.args.back();
    try {
      run(c.cmd, c.args);
      ADD_FAILURE() << what << ": accepted";
    } catch (const UsageError& e) {
      // The message is searched for two pieces, the field as typed and the legal values, so the
      // wording around them can change freely.
      EXPECT_NE(std::string(e.what()).find(c.shown), std::string::npos) << what << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.legal), std::string::npos) << what << ": " << e.what();
    }
    // Not even a read is allowed here: these values can be judged without knowing what the device
    // holds.
    EXPECT_EQ(counts_.requests, 0) << what;
    EXPECT_EQ(stored(), before) << what;
  }
  // The same fields with legal values are stored.
  run("set", {"serial1.baud=19200", "serial1.parity=1", "serial1.data_bits=2", "serial3.port_type=0"});
  run("dnp", {"channel.port=3", "map.0.modbus_reg=40001"});
  run("ai", {"0.a0=-2.5", "0.a_max=24"});
  // 49998 is the last register that can start a float, using 49998 and 49999.
  run("pid", {"0", "pv_reg=40002", "kp_reg=49998"});
  EXPECT_EQ(SYS_PARA_ADDR->us[0].baud, 19200u);
  EXPECT_EQ(SYS_PARA_ADDR->us[0].parity, 1);
  EXPECT_EQ(SYS_PARA_ADDR->us[0].data_bits, 2);
  EXPECT_EQ(SDNP_CHNL0_ADDR->port, 3);
  EXPECT_EQ(SDNP_DB_ADDR[0].modbus_reg, 40001);
  EXPECT_EQ(Ai_Para[0].a0, -2.5f);
  EXPECT_EQ(Ai_Para[0].a_max, 24.0f);
  EXPECT_EQ(PID_PARA_ADDR->adr[0].Sk_adr, 40002);
  EXPECT_EQ(PID_PARA_ADDR->adr[0].Kp_adr, 49998);
  EXPECT_EQ(0, std::memcmp(read_rooted(SYS_PARA_FILE).data(), SYS_PARA_ADDR, 256));
}

// What only the record as stored can show (a table entry coming into use, a point list
// naming a missing entry, a damaged dump) is judged after the reads, before any write.
TEST_F(RtuctlLoopback, RecordsAsTheyWouldBeStoredAreJudgedBeforeAnyWrite) {
  Device d = device();
  ordered_json dump_bad = dump(d, true);
  // serial1.baud is at 20 of the system block: 12345 in the first hex line.
  std::string& line = dump_bad["blocks"]["sys"][0].get_ref<std::string&>();
  line.replace(40, 8, to_hex(Bytes{0x39, 0x30, 0, 0}, ""));
  struct Case {
    std::function<void()> run;
    const char* text;
  };
  const Case cases[] = {
      {[&] { run("set", {"modules.0.module_type=161"}); },
       "modules.0.module_address=0 is not allowed; legal: 1..247 (given modules.0.module_type=161)"},
      {[&] { run("dnp", {"session.0.points.binary_inputs=0,450"}); },
       "session.0: 450 is not allowed; legal: io_point[1]: a mapping entry 0..399 (given session.0.points="},
      {[&] {
         Device r = device();
         restore(r, dump_bad);
       },
       "the dump's block sys: serial1.baud=12345 is not allowed; legal: one of 115200"},
  };
  const std::vector<Bytes> before = stored();
  for (const Case& c : cases) {
    counts_ = {};
    try {
      c.run();
      ADD_FAILURE() << c.text << ": accepted";
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
    EXPECT_GT(counts_.requests, 0) << c.text;
    EXPECT_EQ(counts_.writes, 0) << c.text;
    EXPECT_EQ(stored(), before) << c.text;
  }
}

TEST(RtuctlCodec, FormDescriptionsComeFromTheRecordDescriptions) {
  const ordered_json serial = describe_record(*find_record("serial1"));
  auto field = [](const ordered_json& r, const char* name) {
    for (const auto& f : r["fields"])
      if (f["name"] == name) return f;
    return ordered_json();
  };
  const ordered_json parity = field(serial, "parity");
  EXPECT_EQ(parity["names"], ordered_json::parse(R"(["even", "odd", "no", "none"])"));
  EXPECT_EQ(parity["codes"], ordered_json::parse("[0, 1, 2, 4]"));
  EXPECT_TRUE(parity["only_named"].get<bool>());
  EXPECT_EQ(field(serial, "data_bits")["names"], ordered_json::parse("[5, 6, 7, 8]"));
  const ordered_json port = field(describe_record(*find_record("net0")), "port");
  EXPECT_EQ(port["min"], 1);
  EXPECT_EQ(port["max"], 65530);
  EXPECT_EQ(port["legal"], "1..65530");
  // The password is written, never shown: a field without a value, and a change told without it.
  const ordered_json ident = describe_record(*find_record("dnp_identity"));
  EXPECT_EQ(field(ident, "password"), ordered_json::parse(R"({"name": "password", "kind": "secret", "len": 8})"));
  EXPECT_FALSE(field(ident, "location").is_null());
  Bytes before(block_size(20), 0), after = before;
  const std::string secret = "Zq9x";
  std::copy(secret.begin(), secret.end(), after.begin() + 104);
  const std::vector<std::string> what = changes(20, before, after);
  ASSERT_EQ(what.size(), 1u);
  EXPECT_EQ(what[0].rfind("dnp_identity.password: set (", 0), 0u) << what[0];
  EXPECT_EQ(what[0].find(secret), std::string::npos) << what[0];
}
