// rtuctl web: a commissioning page for one device, served by rtuctl itself.
//
// The page (web/*, with the chart library, built into rtuctl: nothing is fetched at run
// time) talks to a JSON API under /api/ that runs the same commands as the command line
// (status, get/set, read/write, modules, pid, dnp, ai, time, dump/restore) over the same
// link to the device, one request to the device at a time.
//
// Guard: every /api/ request must carry the token that rtuctl makes at each start and
// prints in the page's address (after '#', so it never leaves the browser in a Referer or
// a log), in the X-Token header. Another site open in the same browser cannot read it, and
// a request with a custom header from another origin needs a preflight that is never
// granted. Nothing the API answers holds a secret: the DNP3 password is written, never read.
//
// Answers: 200 with JSON; a bad value 400, a refusal by the device 422, no answer from the
// device 504, each as {"error": text, "kind": "invalid" | "refused" | "no answer"}; a
// request without the right token 403.
#pragma once
#include <string>

#include "proto.h"

namespace rtuctl {

struct WebOptions {
  std::string listen = "127.0.0.1";
  int port = 8080;  // 0: any free port (the address printed says which)
  // When set, the page is served where rtuctl starts and the device reached from the network
  // namespace of this file (/run/netns/NAME): a device in a namespace, such as a simulated
  // board, with the page in this machine's browser. Needs the right to enter it (root).
  std::string netns;
};

// Serves until SIGINT or SIGTERM; the exit status.
int run_web(const LinkOptions& o, const WebOptions& w);

}  // namespace rtuctl
