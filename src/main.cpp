// rtud: the RTU's main firmware process.
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "init/init.h"
#include "map/krv.h"
#include "platform/board.h"
#include "task/hooks.h"
#include "task/task.h"

int main() {
  // On the simulated board the log is also copied to standard error, where rtusim keeps it.
  const char* b = std::getenv("RTU_BOARD");
  int opts = LOG_CONS | ((b && std::strcmp(b, "sim") == 0) ? LOG_PERROR : 0);
  openlog("RTU", opts, 0);
  setvbuf(stdout, nullptr, _IOLBF, 0);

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
