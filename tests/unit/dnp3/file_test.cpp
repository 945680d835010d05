/*
 * Drives the outstation's file transfer with g70 objects and checks the replies as well as the
 * simulated file store. The helpers at the top build request objects and cut the reply object out
 * of a response. open_file returns the handle that read blocks carry and that writes and the close
 * must quote. A transfer runs as open, blocks in ascending number, then close, with one file open
 * at a time.
 */
#include <cstdlib>
#include <fstream>

#include "fixture.h"

namespace {

using dnp::get16;
using dnp::get32;
using dnp::put16;
using dnp::put32;

Bytes g70(uint8_t var, const Bytes& obj) {
  // Qualifier 0x5B means a one-byte count, then a two-byte size, low byte first. A 35-byte object
  // starts 70, var, 0x5B, 1, 35, 0.
  Bytes b{70, var, 0x5B, 1, uint8_t(obj.size()), uint8_t(obj.size() >> 8)};
  b.insert(b.end(), obj.begin(), obj.end());
  return b;
}

Bytes file_cmd(const std::string& name, uint8_t mode, uint16_t block, uint32_t key = 0) {
  // The name follows 26 fixed bytes, hence 26 as its offset. Fields not set here, such as the file
  // size at 16, go out as zero.
  Bytes o(26, 0);
  put16(o.data(), 26);
  put16(o.data() + 2, uint16_t(name.size()));
  put32(o.data() + 12, key);
  put16(o.data() + 20, mode);
  put16(o.data() + 22, block);
  put16(o.data() + 24, 9);  // request id
  o.insert(o.end(), name.begin(), name.end());
  return g70(3, o);
}

Bytes handle_obj(uint8_t var, uint32_t handle, uint32_t block = 0, const Bytes& data = {}) {
  // Variation 4 is the 13-byte status form used to close, where block lands in the file size field
  // and stays 0. Variation 5 is handle and block number, followed by the data.
  Bytes o(var == 4 ? 13 : 8, 0);
  put32(o.data(), handle);
  put32(o.data() + 4, block);
  o.insert(o.end(), data.begin(), data.end());
  return g70(var, o);
}

// The object of the first g70 header of a response, or nothing.
Bytes object(const sim::Frag& r, uint8_t var) {
  if (r.objs.size() < 6 || r.objs[0] != 70 || r.objs[1] != var || r.objs[2] != 0x5B) return {};
  return Bytes(r.objs.begin() + 6, r.objs.begin() + 6 + get16(r.objs.data() + 4));
}

struct dnp3_files : StackTest {
  SDNPSESN* st_session() { return st.s[0]; }
  void SetUp() override {
    StackTest::SetUp();
    std::string big(2500, 'x');
    // The alphabet repeats every 26 bytes, so 1000-byte blocks start at different letters (a, m,
    // y) and a swapped or repeated block shows in the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
    sim::files().files = {{"dnp/a.txt", big}, {"dnp/b.txt", "0123456789"}};
  }
  uint32_t open_file(const std::string& name, uint8_t mode, uint16_t block, uint8_t expected = 0) {
    Bytes st = object(one(25, file_cmd(name, mode, block)), 4);
    EXPECT_EQ(st.size(), 13u) << name;
    // A short reply has already failed the test; returning here keeps the reads below from running
    // past its end.
    if (st.size() < 13) return 0;
    EXPECT_EQ(st[12], expected) << name;
    EXPECT_EQ(get16(st.data() + 10), 9) << "request id echoed";
    return get32(st.data());
  }
};

TEST_F(dnp3_files, ReadsAFileInBlocksWithTheLastFlag) {
  uint32_t h = open_file("dnp/a.txt", DNPDEFS_FILE_MODE_READ, 1000);
  std::string got;
  std::vector<bool> lasts;
  // 2500 bytes at 1000 per block come as 1000, 1000 and 500. The bound of 5 ends the loop even if
  // the last flag fails to arrive.
  for (int i = 0; i < 5; ++i) {
    Bytes b = object(one(1, sim::hdr_all(70, 5)), 5);
    if (b.size() < 8) break;
    EXPECT_EQ(get32(b.data()), h);
    // Bit 31 marks the last block and the low 31 bits hold the number, so block 2 arrives as
    // 0x80000002.
    uint32_t block = get32(b.data() + 4);
    EXPECT_EQ(block & 0x7FFFFFFF, uint32_t(i));
    lasts.push_back(block & 0x80000000u);
    got.append(b.begin() + 8, b.end());
    if (lasts.back()) break;
  }
  EXPECT_EQ(lasts, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(got, *sim::files().content("dnp/a.txt"));
  EXPECT_TRUE(one(1, sim::hdr_all(70, 5)).objs.empty()) << "nothing after the last block";
  EXPECT_EQ(object(one(26, handle_obj(4, h)), 4)[12], 0);
}

TEST_F(dnp3_files, ClassReadCarriesFileBlocks) {
  open_file("dnp/b.txt", DNPDEFS_FILE_MODE_READ, 100);
  Bytes b = object(one(1, sim::hdr_all(60, 4)), 5);
  ASSERT_EQ(b.size(), 18u);
  EXPECT_EQ(std::string(b.begin() + 8, b.end()), "0123456789");
  EXPECT_TRUE(object(one(1, sim::hdr_all(60, 2)), 5).empty()) << "not class 1";
}

TEST_F(dnp3_files, WritesBlocksInSequenceAndReportsOverrun) {
  uint32_t h = open_file("dnp/new.txt", DNPDEFS_FILE_MODE_WRITE, 100);
  struct Case {
    uint32_t block;
    size_t bytes;
    uint8_t status;
  } cases[] = {
      {0, 100, 0},
      {2, 10, DNPDEFS_FILE_CMD_STAT_BLOCK_SEQ},
      {1, 150, DNPDEFS_FILE_CMD_STAT_BUFFER_OVERRUN},
      {1 | 0x80000000u, 20, 0},
  };
  // Block 2 is refused because 1 is next, and 150 bytes exceed the agreed 100. Neither refusal
  // advances the sequence or stores data: block 1 is then accepted and the file ends at 100 + 20 =
  // 120 bytes.
  for (auto& c : cases) {
    Bytes st = object(one(2, handle_obj(5, h, c.block, Bytes(c.bytes, 'z'))), 6);
    ASSERT_EQ(st.size(), 9u);
    EXPECT_EQ(get32(st.data() + 4), c.block);
    EXPECT_EQ(st[8], c.status) << c.block;
  }
  EXPECT_EQ(sim::files().content("dnp/new.txt")->size(), 120u);
}

TEST_F(dnp3_files, ListsADirectoryOfTwoEntries) {
  uint32_t h = open_file("dnp", DNPDEFS_FILE_MODE_READ, 512);
  Bytes b = object(one(1, sim::hdr_all(70, 5)), 5);
  ASSERT_GE(b.size(), 8u);
  EXPECT_EQ(get32(b.data()), h);
  EXPECT_TRUE(get32(b.data() + 4) & 0x80000000u);
  std::vector<std::string> names;
  // Entries are 20 fixed bytes plus the name, packed back to back: a.txt starts at 8 and b.txt at
  // 8 + 25 = 33. The file size is at offset 6 of an entry.
  for (size_t off = 8; off + 20 <= b.size();) {
    uint16_t len = get16(b.data() + off + 2);
    EXPECT_EQ(get16(b.data() + off), 20);
    names.emplace_back(b.begin() + long(off + 20), b.begin() + long(off + 20 + len));
    off += 20 + len;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(get32(b.data() + 8 + 6), 2500u);
}

TEST_F(dnp3_files, HandlesOpensAndLogins) {
  uint32_t h = open_file("dnp/b.txt", DNPDEFS_FILE_MODE_READ, 100);
  open_file("dnp/a.txt", DNPDEFS_FILE_MODE_READ, 100, DNPDEFS_FILE_CMD_STAT_TOO_MANY);
  // A wrong handle must leave the open file alone, so the close with h below still succeeds.
  // Getting not found instead of too many after that shows that the slot is free again.
  EXPECT_EQ(object(one(26, handle_obj(4, h + 1)), 4)[12], DNPDEFS_FILE_CMD_STAT_INV_HANDLE);
  EXPECT_EQ(object(one(2, handle_obj(5, 99, 0, {1})), 6)[8], DNPDEFS_FILE_CMD_STAT_INV_HANDLE);
  EXPECT_EQ(object(one(26, handle_obj(4, h)), 4)[12], 0);
  open_file("dnp/none.txt", DNPDEFS_FILE_MODE_READ, 100, DNPDEFS_FILE_CMD_STAT_NOT_FOUND);

  sim::files().key = 0x5A5A;
  auto login = [&](const std::string& user, const std::string& pass) {
    // Twelve fixed bytes, then user and password. A five-letter user puts the password offset at
    // 12 + 5 = 17. The reply carries the key in the last four of its 12 bytes.
    Bytes o(12, 0);
    put16(o.data(), 12);
    put16(o.data() + 2, uint16_t(user.size()));
    put16(o.data() + 4, uint16_t(12 + user.size()));
    put16(o.data() + 6, uint16_t(pass.size()));
    o.insert(o.end(), user.begin(), user.end());
    o.insert(o.end(), pass.begin(), pass.end());
    Bytes r = object(one(29, g70(2, o)), 2);
    // A refused login answers 0, so a malformed reply needs a different value.
    return r.size() == 12 ? get32(r.data() + 8) : 0xFFFFFFFFu;
  };
  EXPECT_EQ(login("admin", "wrong"), 0u);
  EXPECT_EQ(login("admin", "secret"), 0x5A5Au);
  open_file("dnp/b.txt", DNPDEFS_FILE_MODE_READ, 100, DNPDEFS_FILE_CMD_STAT_DENIED);
  EXPECT_EQ(object(one(25, file_cmd("dnp/b.txt", 1, 100, 0x5A5A)), 4)[12], 0);
}

TEST_F(dnp3_files, InfoDeleteAndTimeout) {
  Bytes o(20, 0);
  put16(o.data(), 20);
  put16(o.data() + 2, 9);
  Bytes name{'d', 'n', 'p', '/', 'b', '.', 't', 'x', 't'};
  o.insert(o.end(), name.begin(), name.end());
  Bytes info = object(one(28, g70(7, o)), 7);
  ASSERT_EQ(info.size(), 29u);
  EXPECT_EQ(get16(info.data() + 4), DNPDEFS_FILE_TYPE_SIMPLE);
  EXPECT_EQ(get32(info.data() + 6), 10u);

  EXPECT_EQ(object(one(27, file_cmd("dnp/b.txt", 0, 0)), 4)[12], 0);
  // The second delete fails, which shows that the first one removed the file.
  EXPECT_EQ(object(one(27, file_cmd("dnp/b.txt", 0, 0)), 4)[12], DNPDEFS_FILE_CMD_STAT_NOT_FOUND);

  open_file("dnp/a.txt", DNPDEFS_FILE_MODE_READ, 100);
  run(61000);  // idle past the file-transfer timeout: the store gets the file closed
  EXPECT_FALSE(sim::files().open);
  EXPECT_TRUE(one(1, sim::hdr_all(70, 5)).objs.empty());
}

TEST_F(dnp3_files, ServesTheDeviceProfile) {
  sim::files().key = 77;
  // The profile does not come from the store but obeys the same key. With the key, write mode is
  // still refused.
  EXPECT_EQ(object(one(25, file_cmd("V:/dnpDPCfg.xml", 1, 500)), 4)[12], DNPDEFS_FILE_CMD_STAT_DENIED);
  EXPECT_EQ(object(one(25, file_cmd("V:/dnpDPCfg.xml", 2, 500, 77)), 4)[12], DNPDEFS_FILE_CMD_STAT_INV_MODE);
  Bytes st = object(one(25, file_cmd("V:/dnpDPCfg.xml", 1, 500, 77)), 4);
  ASSERT_EQ(st[12], 0);
  uint32_t size = get32(st.data() + 4);
  EXPECT_EQ(size, sdnpxml2_saveDatabaseGetSize(st_session()));
  std::string doc;
  for (int i = 0; i < 100; ++i) {
    Bytes b = object(one(1, sim::hdr_all(70, 5)), 5);
    ASSERT_GE(b.size(), 8u);
    doc.append(b.begin() + 8, b.end());
    if (get32(b.data() + 4) & 0x80000000u) break;
  }
  EXPECT_EQ(doc.size(), size);
  EXPECT_NE(doc.find("<DNP3DeviceProfileDocument xmlns=\"http://www.dnp3.org/DNP3/DeviceProfile/April2016\" "
                     "schemaVersion=\"2.11.00\">"),
            std::string::npos);
  EXPECT_NE(doc.find("<dataLinkAddress><currentValue><value>10</value></currentValue></dataLinkAddress>"),
            std::string::npos);
  EXPECT_NE(doc.find("<masterDataLinkAddress><currentValue><value>1</value></currentValue></masterDataLinkAddress>"),
            std::string::npos);
  size_t inputs = 0;
  for (size_t at = doc.find("<binaryInput>"); at != std::string::npos; at = doc.find("<binaryInput>", at + 1)) ++inputs;
  EXPECT_EQ(inputs, 10u);
  EXPECT_NE(doc.find("Veltrana &lt;RTU&gt; &amp; co"), std::string::npos);
  EXPECT_FALSE(sim::files().open) << "the store never saw the profile";
  if (system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint not installed";
  std::string path = std::string(DNP3_TEST_OUT) + "/dnpDPCfg.xml";
  // The temporary stream closes at the end of this statement, so the text is written out before
  // xmllint reads it.
  std::ofstream(path) << doc;
  EXPECT_EQ(system(("xmllint --noout " + path).c_str()), 0);
}

}  // namespace
