/* A minimal single-threaded libmodbus TCP server (the yardstick): select() over up to 8
   connections, 10000 holding registers. usage: bench_libmodbus_server ADDR PORT */
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/select.h>
#include <unistd.h>

/* One modbus context and one register mapping serve the connections in turn: select finds the
   ready descriptors, and the context is pointed at each before receive and reply. */
int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: bench_libmodbus_server ADDR PORT\n");
    return 2;
  }
  modbus_t* ctx = modbus_new_tcp(argv[1], atoi(argv[2]));
  modbus_mapping_t* map = modbus_mapping_new(0, 0, 10000, 0);
  int server = modbus_tcp_listen(ctx, 8);
  if (server < 0) {
    perror("listen");
    return 1;
  }
  fd_set all;
  FD_ZERO(&all);
  FD_SET(server, &all);
  int maxfd = server;
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  for (;;) {
    /* select overwrites the set it is given, so it works on a copy. */
    fd_set rd = all;
    if (select(maxfd + 1, &rd, NULL, NULL, NULL) < 0) return 1;
    for (int fd = 0; fd <= maxfd; ++fd) {
      if (!FD_ISSET(fd, &rd)) continue;
      if (fd == server) {
        int c = modbus_tcp_accept(ctx, &server);
        if (c >= 0) {
          FD_SET(c, &all);
          /* The scan may now reach c in this same round, but rd does not hold it, so it waits for
             the next select. */
          if (c > maxfd) maxfd = c;
        }
        continue;
      }
      modbus_set_socket(ctx, fd);
      int rc = modbus_receive(ctx, query);
      if (rc > 0) {
        /* A result of 0 is a request to ignore and gets no reply. */
        modbus_reply(ctx, query, rc, map);
      } else if (rc == -1) {
        close(fd);
        FD_CLR(fd, &all);
      }
    }
  }
}
