// rtud: the RTU's main firmware process.
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "init/init.h"
#include "map/krv.h"
#include "map/para_map.h"
#include "platform/board.h"
#include "platform/trace.h"
#include "task/hooks.h"
#include "task/task.h"

namespace {

// An argument rtud does not know: apart from every status of the start-up (sysexits' EX_USAGE).
inline constexpr int EXIT_USAGE = 64;

const char USAGE[] =
    "Usage: rtud [--help | --version]\n"
    "\n"
    "The main firmware process of the remote terminal unit: the register image, the Modbus slave on\n"
    "the serial lines and Ethernet, the module master, the DNP3 outstation, PID loops, the\n"
    "configuration protocol, clock and events, and the link to the PLC runtime kernel. It takes no\n"
    "other arguments and runs until it is stopped. On a host, run it only in network and IPC\n"
    "namespaces of its own: it sets interface addresses, routes and the clock.\n"
    "\n"
    "  -h, --help     this text\n"
    "  --version      the firmware's identity and function block version\n"
    "\n"
    "Environment:\n"
    "  RTU_ROOT                  prefix of every absolute path the firmware uses (unset: the real paths)\n"
    "  RTU_BOARD                 sim: the simulated board, its image in RTU_ROOT/dev/board\n"
    "                            (unset: the Linux board's device nodes)\n"
    "  RTU_TRACE                 traces on standard output: 0 nothing, 1 messages only (default),\n"
    "                            2 also every serial frame and module poll\n"
    "  RTU_SIM_ALLOW_HOST_NET    1: the simulated board starts in the host's own network namespace\n"
    "  RTU_DNP_FACTORY_PASSWORD  factory file-access password of the DNP3 identity block\n"
    "                            (otherwise the build's)\n"
    "\n"
    "Exit statuses:\n"
    "  0    --help, --version; or the semaphore set exists already (another instance runs,\n"
    "       nothing was touched)\n"
    "  1    RTU_ROOT/dev/mram cannot be opened\n"
    "  2    the parameter memory or a parameter file could not be set up\n"
    "  3    the simulated board was started in the host's own network namespace\n"
    "  64   an argument rtud does not know\n"
    "  255  the \"ModbusUpdate\" space can be neither linked nor created\n";

// Answers --help and --version and refuses any other argument, before anything is opened
// or created. The exit status, or -1 when there are no arguments and start-up goes on.
int answer_args(int argc, char** argv) {
  bool help = false, version = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      help = true;
    } else if (a == "--version") {
      version = true;
    } else {
      std::fprintf(stderr, "rtud: unknown argument '%s'\nTry 'rtud --help'.\n", argv[i]);
      return EXIT_USAGE;
    }
  }
  if (help) {
    std::fputs(USAGE, stdout);
  } else if (version) {
    // As the identity block answers it: the core program after its marker, then the version.
    std::printf("rtud %.*s\nFunBlock Ver : %.*s\n", static_cast<int>(sizeof CORE_PROG_NAME - 8), CORE_PROG_NAME + 8,
                static_cast<int>(sizeof FB_VERSION), FB_VERSION);
  } else {
    return -1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (int status = answer_args(argc, argv); status >= 0) return status;

  // On the simulated board the log is also copied to standard error, where rtusim keeps it.
  const char* b = std::getenv("RTU_BOARD");
  openlog("RTU", LOG_CONS, 0);
  trace_start(b && std::strcmp(b, "sim") == 0);
  krv_log = log_msg;

  if (platform::board().start_check() != 0) return 3;
  if (LNXsysSemCreate(&SemID, 0) != 0) return 0;  // another instance holds the set
  if (LNXsysModUpdateInit() != 0) return -1;

  switch (system_init()) {
    case 0: break;
    case INIT_MEM_NO_MRAM: return 1;
    default:
      std::fprintf(stderr, "rtud: start-up stopped: the parameter memory or files could not be set up "
                           "(see the system log); exit status 2\n");
      return 2;
  }
  create_task();
  scan_init();
  for (;;) {
    timer_task();
    scan_task();
    scan_extra_task();
    mySleep(0, 10);
  }
}
