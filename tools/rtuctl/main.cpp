// rtuctl: configures an RTU over its 0x89 configuration protocol (UDP, TCP or serial).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "dnp.h"
#include "live.h"
#include "proto.h"
#include "status.h"
#ifdef RTUCTL_WEB
#include "web.h"
#endif

using namespace rtuctl;

namespace {

void print(const ordered_json& j) { std::cout << j.dump(2) << "\n"; }

// A JSON file, or standard input for "-".
ordered_json read_json(const std::string& path) {
  // The catch below takes JSON errors alone; the UsageError for a file that does not open passes
  // through with its own text.
  try {
    if (path == "-") return ordered_json::parse(std::cin);
    std::ifstream f(path);
    if (!f) throw UsageError("cannot read " + path);
    return ordered_json::parse(f);
  } catch (const ordered_json::exception& e) {
    throw UsageError(path + ": not JSON: " + e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"rtuctl: read and write the settings of an RTU over its configuration protocol"};
  app.require_subcommand(1);
  LinkOptions o;
  app.add_option("-H,--host", o.host, "device address (UDP and TCP)")->capture_default_str();
  app.add_option("-t,--transport", o.kind, "udp, tcp or serial")
      ->check(CLI::IsMember({"udp", "tcp", "serial"}))
      ->capture_default_str();
  app.add_option("-p,--port", o.port, "UDP or TCP port (default 500 on UDP, 502 on TCP)");
  app.add_option("-d,--device", o.device, "serial device for --transport serial");
  app.add_option("-b,--baud", o.baud, "serial baud rate")->capture_default_str();
  int station = 1;
  app.add_option("-s,--station", station, "station number of the device")->check(CLI::Range(0, 255))->capture_default_str();
  app.add_option("--timeout", o.timeout_s, "seconds to wait for each answer")
      ->check(CLI::Range(0.01, 60.0))
      ->capture_default_str();
  app.add_option("--retries", o.retries, "further tries after an unanswered request")
      ->check(CLI::Range(0, 20))
      ->capture_default_str();

  std::vector<std::string> get_names;
  bool list = false;
  auto* cget = app.add_subcommand("get", "print records as JSON (sys, serial1..serial4, net0, net1, can, event, ...)");
  cget->add_option("names", get_names, "record names");
  cget->add_flag("--list", list, "list the record names and their fields");

  std::vector<std::string> sets;
  auto* cset = app.add_subcommand("set", "change fields and save: rtuctl set serial1.baud=19200 net0.port=600");
  cset->add_option("assignments", sets, "RECORD.FIELD=VALUE or TABLE.INDEX.FIELD=VALUE")->required();

  std::string file;
  bool dump_hex = false;
  auto* cdump = app.add_subcommand(
      "dump", "write every block to one JSON file (standard output without -o): records and fields by name");
  cdump->add_option("-o,--output", file, "output file");
  cdump->add_flag("--hex", dump_hex, "the blocks as hexadecimal lines instead");
  auto* crestore = app.add_subcommand("restore", "write the blocks of a dump file (either form) back to the device");
  crestore->add_option("file", file, "dump file")->required()->check(CLI::ExistingFile);

  std::string when;
  auto* ctime = app.add_subcommand("time", "print the device clock (UTC); 'time set [ISO-8601|now]' sets it");
  auto* ctimeset = ctime->add_subcommand("set", "set the device clock");
  ctimeset->add_option("when", when, "YYYY-MM-DDThh:mm:ss[Z|+hh:mm] or now")->required();

  auto* cinfo = app.add_subcommand("info", "identity text, clock, error word and system values");
  auto* cerr = app.add_subcommand("errors", "error word");
  cerr->require_subcommand(1);
  auto* cerrclear = cerr->add_subcommand("clear", "clear the error word and the failure count");

  std::vector<std::string> ai_sets;
  auto* cai = app.add_subcommand("ai", "analog input calibration");
  cai->require_subcommand(1);
  auto* caiget = cai->add_subcommand("get", "raw values and calibration records");
  auto* caiset = cai->add_subcommand("set", "change calibration fields: rtuctl ai set 0.a0=4.0");
  caiset->add_option("assignments", ai_sets, "CHANNEL.FIELD=VALUE")->required();
  auto* caidef = cai->add_subcommand("defaults", "factory calibration values");

  std::vector<std::string> dnp_sets;
  std::string dnp_file;
  auto* cdnp = app.add_subcommand("dnp", "DNP3 channel, sessions, point lists and mapping table in readable form");
  cdnp->require_subcommand(1);
  auto* cdnpget = cdnp->add_subcommand("get", "print the channel, the configured sessions and the entries in use as JSON");
  auto* cdnpset = cdnp->add_subcommand(
      "set",
      "change and save DNP3 settings, applied by the device without a restart: a JSON file in the form\n"
      "'dnp get' prints (-f FILE, '-' for standard input; only the parts given change), or assignments:\n"
      "  rtuctl dnp set channel.port=1 session.0.master_station=1 session.0.points.binary_inputs=0,1\n"
      "  rtuctl dnp set map.0.modbus_reg=10001 map.0.event_class=1 map.2.deadband=10 map.4.local=true");
  cdnpset->add_option("-f,--file", dnp_file, "JSON file");
  cdnpset->add_option("assignments", dnp_sets, "PATH=VALUE");

  std::vector<int> pid_loops;
  int pid_loop = 0;
  std::vector<std::string> pid_sets;
  auto* cpid = app.add_subcommand("pid", "PID loops in readable form");
  cpid->require_subcommand(1);
  auto* cpidget = cpid->add_subcommand("get", "print loops as JSON (every enabled loop without loop numbers)");
  cpidget->add_option("loops", pid_loops, "loop numbers 0..15");
  std::string pid_help =
      "change one loop and save it (its working values as they stand, with the changes), applied at once:\n"
      "  rtuctl pid set 0 run_reg=40001 kp=0.5 run=1\n";
  for (const auto& [name, what] : pid_keys()) pid_help += "  " + name + ": " + what + "\n";
  auto* cpidset = cpid->add_subcommand("set", pid_help);
  cpidset->add_option("loop", pid_loop, "loop number 0..15")->required();
  cpidset->add_option("assignments", pid_sets, "NAME=VALUE; register addresses as Modbus numbers")->required();

  std::string modules_file;
  auto* cmod = app.add_subcommand("modules", "the module table in readable form (JSON)");
  cmod->require_subcommand(1);
  auto* cmodget = cmod->add_subcommand("get", "print the module table up to its end marker, with each entry's outcome");
  auto* cmodload = cmod->add_subcommand(
      "load",
      "write and save the module table from a JSON list of entries, e.g.\n"
      "  [{\"port\": 2, \"unit\": 1, \"function\": 3, \"period\": \"100ms\", \"local\": 40001, \"module\": 40001, \"count\": 4}]\n"
      "port 1-3 or \"can\"; addresses in Modbus numbering; period Nms/Ns/Nmin/Nh or once");
  cmodload->add_option("file", modules_file, "JSON file ('-' for standard input)")->required();

  bool status_json = false;
  auto* cstatus = app.add_subcommand(
      "status", "identity, clock, error word, ports and services in force, connections, DNP3 masters online and "
                "each module entry's health");
  cstatus->add_flag("--json", status_json, "print JSON instead of text");

  std::string raw;
  auto* craw = app.add_subcommand("raw", "send one request given in hex (station first, no CRC), print the answer");
  craw->add_option("hex", raw, "e.g. '01 89 fe 80 01 00 00 00'")->required();

  // Live values by Modbus number: read, write, watch.
  LiveCommands live(app);

#ifdef RTUCTL_WEB
  WebOptions web_o;
  auto* cweb = app.add_subcommand(
      "web", "serve the commissioning page for the device: prints its address (with the token this start made)");
  cweb->add_option("--listen", web_o.listen, "address to serve on")->capture_default_str();
  cweb->add_option("--http-port", web_o.port, "port to serve on (0: any free one)")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  cweb->add_option("--netns", web_o.netns,
                   "reach the device from this network namespace (/run/netns/NAME) while serving the page here");
#endif

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help ends with 0; every other mistake on the command line with the usage status 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  o.station = static_cast<uint8_t>(station);

  try {
    if (live.chosen()) return live.run(o);
#ifdef RTUCTL_WEB
    if (cweb->parsed()) return run_web(o, web_o);
#endif
    if (cget->parsed() && list) {
      for (const Record& r : records()) {
        std::cout << r.name << (r.count ? "." + std::string("0..") + std::to_string(r.count - 1) : "") << ":";
        for (const Field& f : r.fields) std::cout << " " << f.name;
        std::cout << "\n";
      }
      std::cout << "sys: serial1..serial4, net0, net1, can, event together\n";
      return 0;
    }
    if (cget->parsed() && get_names.empty()) throw UsageError("name at least one record (see 'rtuctl get --list')");
    std::vector<Assignment> as;
    for (const std::string& s : sets) as.push_back(parse_assignment(s));

    Device d(open_transport(o), o.station, o.timeout_s, o.retries);
    if (cget->parsed()) {
      print(get_records(d, get_names));
    } else if (cset->parsed()) {
      std::vector<std::string> what;
      auto written = apply_settings(d, as, &what);
      if (written.empty()) std::cerr << "rtuctl: nothing to change\n";
      for (const std::string& c : what) std::cout << c << "\n";
    } else if (cdump->parsed()) {
      const std::string j = dump_text(dump(d, dump_hex));
      if (file.empty()) {
        std::cout << j << "\n";
      } else {
        std::ofstream f(file);
        f << j << "\n";
        if (!f) throw UsageError("cannot write " + file);
      }
    } else if (crestore->parsed()) {
      ordered_json j;
      try {
        std::ifstream f(file);
        j = ordered_json::parse(f);
      } catch (const ordered_json::exception& e) {
        throw UsageError(file + ": not JSON: " + e.what());
      }
      auto written = restore(d, j);
      std::cerr << "rtuctl: restored " << (written.empty() ? "nothing (the device already matches)" : "") ;
      for (size_t i = 0; i < written.size(); ++i) std::cerr << (i ? ", " : "") << written[i];
      std::cerr << "\n";
    } else if (ctimeset->parsed()) {
      set_time(d, when);
    } else if (ctime->parsed()) {
      std::cout << get_time(d) << "\n";
    } else if (cinfo->parsed()) {
      print(info(d));
    } else if (cerrclear->parsed()) {
      clear_errors(d);
    } else if (caiget->parsed()) {
      print(ai_get(d));
    } else if (caiset->parsed()) {
      ai_set(d, ai_sets);
    } else if (caidef->parsed()) {
      ai_defaults(d);
    } else if (cdnpget->parsed()) {
      print(dnp_get(d));
    } else if (cdnpset->parsed()) {
      ordered_json j = dnp_assignments(dnp_sets);
      if (!dnp_file.empty()) {
        ordered_json fj = read_json(dnp_file);
        if (!dnp_sets.empty()) throw UsageError("give a file or assignments, not both");
        j = fj;
      }
      if (j.empty()) throw UsageError("dnp set: nothing to set");
      std::vector<std::string> what;
      dnp_set(d, j, dnp_file.empty(), &what);
      for (const std::string& c : what) std::cout << c << "\n";
    } else if (cpidget->parsed()) {
      print(pid_get(d, pid_loops));
    } else if (cpidset->parsed()) {
      std::vector<std::string> what;
      pid_set(d, pid_loop, pid_sets, &what);
      for (const std::string& c : what) std::cout << c << "\n";
    } else if (cmodget->parsed()) {
      print(modules_with_health(d));
    } else if (cmodload->parsed()) {
      std::vector<std::string> what, warnings;
      modules_load(d, read_json(modules_file), &what, &warnings);
      for (const std::string& c : what) std::cout << c << "\n";
      for (const std::string& w : warnings) std::cerr << "rtuctl: warning: " << w << "\n";
    } else if (cstatus->parsed()) {
      const ordered_json s = status_get(d);
      if (status_json) print(s);
      else std::cout << status_text(s);
    } else if (craw->parsed()) {
      Bytes req = from_hex(raw);
      if (req.size() < 8) throw UsageError("a request has at least 8 bytes");
      std::cout << to_hex(d.call_raw(req)) << "\n";
    }
    return 0;
  } catch (const UsageError& e) {
    std::cerr << "rtuctl: " << e.what() << "\n";
    return 2;
  } catch (const DeviceError& e) {
    std::cerr << "rtuctl: " << e.what() << "\n";
    return 3;
  } catch (const NoAnswer& e) {
    std::cerr << "rtuctl: " << e.what() << "\n";
    return 4;
  }
}
