// The live-value commands of rtuctl: read, write and watch registers and bits by their Modbus
// numbers over the modbus client. They register themselves on the command line; run() gives
// the exit status of a command that ran, and throws UsageError, DeviceError (an exception
// answer) or NoAnswer, which main turns into 2, 3 and 4 as for every command.
#pragma once
#include <CLI/CLI.hpp>
#include <iosfwd>
#include <string>
#include <vector>

#include "modbus.h"

namespace rtuctl {

// One line per address: number, value; registers also as hex and signed.
void print_values(std::ostream& out, const modbus::Range& r, const std::vector<uint16_t>& v);

class LiveCommands {
 public:
  explicit LiveCommands(CLI::App& app);
  bool chosen() const;
  int run(const LinkOptions& o);

 private:
  int watch(modbus::Client& c, const std::vector<modbus::Range>& ranges);
  CLI::App *read_, *write_, *watch_;
  std::vector<std::string> ranges_, assigns_;
  double interval_ = 1.0;
  int count_ = 0;
  bool every_ = false, ascii_ = false;
};

}  // namespace rtuctl
