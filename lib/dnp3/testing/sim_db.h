// Test database: plain vectors of points per session, with a record of controls and freezes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dnp3/sdnpdata.h"

namespace sim {

struct BinIn {
  bool value = false;
  bool old = false;
  uint8_t cls = DNPDEFS_CLASS_1;
  bool assignable = false;
};
struct BinOut {
  bool value = false;
  bool local = false;
};
struct AnlgIn {
  double value = 0;
  double old = 0;
  bool isFloat = false;
  double deadband = 0;
  uint8_t cls = DNPDEFS_CLASS_2;
};
struct AnlgOut {
  double value = 0;
  bool local = false;
};
struct Cntr {
  uint32_t value = 0;
  uint32_t old = 0;
  uint32_t frozen = 0;
  bool frozenChanged = false;
  DNPDTIME frozenAt{};
  uint8_t cls = DNPDEFS_CLASS_3;
};
struct Str {
  std::string value;
  std::string old;
  uint8_t cls = DNPDEFS_CLASS_3;
};

struct Attr {
  uint8_t var;
  uint8_t type;
  uint8_t length;
  bool writable;
  std::string text;
  double number;
};

struct Control {
  char kind;  // 'S' select, 'O' operate, 'P' pattern operate, 'A' analog operate, 'F' freeze
  uint16_t index;
  uint8_t code;
  double value;
};

struct Db {
  std::vector<BinIn> bi;
  std::vector<BinOut> bo;
  std::vector<AnlgIn> ai;
  std::vector<AnlgOut> ao;
  std::vector<Cntr> ci;
  std::vector<Str> str;
  std::vector<Attr> attrs;  // rising variations, point 0 of group 0
  bool localMode = false;
  uint8_t unsolMask = 0;
  int coldRestarts = 0;
  int warmRestarts = 0;
  bool inited = false;
  bool closed = false;
  std::vector<Control> controls;
  std::vector<uint8_t> funcCodes;
};

// One in-memory file store behind every session: names like "dnp/a.txt", directory "dnp".
struct Files {
  std::vector<std::pair<std::string, std::string>> files;
  uint32_t key = 0;
  std::string user = "admin";
  std::string password = "secret";
  uint8_t eventClass = DNPDEFS_CLASS_3;
  bool open = false;
  bool dir = false;
  uint8_t mode = 0;
  std::string name;
  size_t pos = 0;
  uint16_t block = 0;
  size_t listPos = 0;
  std::string* content(const std::string& n);
};
inline constexpr uint32_t SIM_FILE_HANDLE = 7;

Files& files();
Db& db(int session);
void reset_dbs();
// A session database with n points of each family and distinct values.
void fill(Db& d, uint16_t n);

}  // namespace sim
