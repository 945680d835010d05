#include "web.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <httplib.h>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "dnp.h"
#include "modbus.h"
#include "status.h"
#include "web_assets.h"

namespace rtuctl {

namespace {

using Req = httplib::Request;
using Res = httplib::Response;

std::string make_token() {
  uint8_t b[16];
  size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n <= 0) throw std::runtime_error("no random bytes for the page's token");
    got += static_cast<size_t>(n);
  }
  return to_hex(Bytes(b, b + sizeof b), "");
}

// Compares in time that does not depend on where the texts differ.
bool same(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

void send_json(Res& res, int status, const ordered_json& j) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(j.dump(), "application/json");
}

void send_error(Res& res, int status, const char* kind, const std::string& text) {
  send_json(res, status, {{"error", text}, {"kind", kind}});
}

ordered_json body_json(const Req& req) {
  try {
    return ordered_json::parse(req.body);
  } catch (const ordered_json::exception& e) {
    throw UsageError(std::string("the request is not JSON: ") + e.what());
  }
}

std::vector<std::string> strings(const ordered_json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j.at(key).is_array())
    throw UsageError(std::string("expected \"") + key + "\": [...]");
  std::vector<std::string> out;
  for (const auto& v : j.at(key)) {
    if (!v.is_string()) throw UsageError(std::string("\"") + key + "\" holds texts only");
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep))
    if (!cur.empty()) out.push_back(cur);
  return out;
}

// The device as the page's requests reach it: the configuration link and the Modbus link,
// each used by one request at a time. A link is opened again after a failure.
class DeviceLinks {
 public:
  explicit DeviceLinks(const LinkOptions& o) : o_(o) {}

  template <typename F>
  ordered_json config(F&& f) {
    return use(dev_, [this] { return std::make_unique<Device>(open_transport(o_), o_.station, o_.timeout_s, o_.retries); },
               f);
  }
  template <typename F>
  ordered_json modbus(F&& f) {
    return use(mb_, [this] { return std::make_unique<modbus::Client>(modbus::open_link(o_, false), o_); }, f);
  }

 private:
  // Runs f on the link under the one lock, opening the link first when there is none; a
  // link that did not answer is opened again next time.
  template <typename L, typename Open, typename F>
  ordered_json use(std::unique_ptr<L>& link, Open open, F& f) {
    std::lock_guard<std::mutex> g(m_);
    if (!link) link = open();
    try {
      return f(*link);
    } catch (const NoAnswer&) {
      link.reset();
      throw;
    }
  }

  LinkOptions o_;
  std::mutex m_;
  std::unique_ptr<Device> dev_;
  std::unique_ptr<modbus::Client> mb_;
};

// Runs a handler, turning what it throws into the answer the page shows.
void answer(Res& res, const std::function<ordered_json()>& f) {
  try {
    send_json(res, 200, f());
  } catch (const UsageError& e) {
    send_error(res, 400, "invalid", e.what());
  } catch (const DeviceError& e) {
    send_error(res, 422, "refused", e.what());
  } catch (const NoAnswer& e) {
    send_error(res, 504, "no answer", e.what());
  } catch (const std::exception& e) {
    send_error(res, 500, "invalid", e.what());
  }
}

ordered_json with_changes(const std::vector<std::string>& what) {
  return {{"changes", what}};
}

void routes(httplib::Server& svr, DeviceLinks& dev) {
  auto get = [&](const char* path, std::function<ordered_json(const Req&)> f) {
    svr.Get(path, [f](const Req& req, Res& res) { answer(res, [&] { return f(req); }); });
  };
  auto post = [&](const char* path, std::function<ordered_json(const Req&)> f) {
    svr.Post(path, [f](const Req& req, Res& res) { answer(res, [&] { return f(req); }); });
  };

  get("/api/status", [&](const Req&) { return dev.config([](Device& d) { return status_get(d); }); });
  get("/api/info", [&](const Req&) { return dev.config([](Device& d) { return info(d); }); });
  get("/api/records", [](const Req&) {
    ordered_json out = ordered_json::array();
    for (const Record& r : records()) out.push_back(describe_record(r));
    return out;
  });
  get("/api/get", [&](const Req& req) {
    const auto names = split(req.get_param_value("names"), ',');
    if (names.empty()) throw UsageError("name at least one record");
    return dev.config([&](Device& d) { return get_records(d, names); });
  });
  post("/api/set", [&](const Req& req) {
    std::vector<Assignment> as;
    for (const std::string& s : strings(body_json(req), "assignments")) as.push_back(parse_assignment(s));
    return dev.config([&](Device& d) {
      std::vector<std::string> what;
      apply_settings(d, as, &what);
      return with_changes(what);
    });
  });

  get("/api/read", [&](const Req& req) {
    std::vector<modbus::Range> ranges;
    for (const std::string& t : split(req.get_param_value("ranges"), ',')) ranges.push_back(modbus::parse_range(t));
    if (ranges.empty()) throw UsageError("name at least one range, such as 40001..40010");
    return dev.modbus([&](modbus::Client& c) {
      ordered_json out = ordered_json::object();
      for (const modbus::Range& r : ranges) {
        const std::vector<uint16_t> v = c.read(r);
        for (size_t i = 0; i < v.size(); ++i) out[modbus::number(r.space, r.first + i)] = v[i];
      }
      return out;
    });
  });
  post("/api/write", [&](const Req& req) {
    std::vector<modbus::Assign> as;
    for (const std::string& s : strings(body_json(req), "assignments")) as.push_back(modbus::parse_assign(s));
    return dev.modbus([&](modbus::Client& c) {
      ordered_json out = ordered_json::array();
      for (const modbus::Assign& a : as) {
        c.write(a);
        out.push_back(modbus::number(a.space, a.index) + "=" + std::to_string(a.value));
      }
      return ordered_json{{"written", out}};
    });
  });

  get("/api/modules", [&](const Req&) {
    return dev.config([](Device& d) { return modules_with_health(d); });
  });
  post("/api/modules", [&](const Req& req) {
    const ordered_json entries = body_json(req);
    return dev.config([&](Device& d) {
      std::vector<std::string> what, warnings;
      modules_load(d, entries, &what, &warnings);
      return ordered_json{{"changes", what}, {"warnings", warnings}};
    });
  });

  get("/api/pid", [&](const Req& req) {
    std::vector<int> loops;
    for (const std::string& n : split(req.get_param_value("loops"), ',')) {
      if (n.size() > 2 || n.find_first_not_of("0123456789") != std::string::npos || std::stoi(n) > 15)
        throw UsageError("'" + n + "': loops are 0..15");
      loops.push_back(std::stoi(n));
    }
    return dev.config([&](Device& d) {
      ordered_json j = pid_get(d, loops);
      return j.is_array() ? j : ordered_json::array({j});
    });
  });
  get("/api/pid/keys", [](const Req&) {
    ordered_json out = ordered_json::array();
    for (const auto& [name, what] : pid_keys()) out.push_back({{"name", name}, {"what", what}});
    return out;
  });
  post("/api/pid", [&](const Req& req) {
    const ordered_json j = body_json(req);
    if (!j.contains("loop") || !j["loop"].is_number_integer() || j["loop"].get<int>() < 0 || j["loop"].get<int>() > 15)
      throw UsageError("\"loop\": 0..15");
    const auto as = strings(j, "assignments");
    return dev.config([&](Device& d) {
      std::vector<std::string> what;
      pid_set(d, j["loop"].get<int>(), as, &what);
      return with_changes(what);
    });
  });

  get("/api/dnp", [&](const Req&) { return dev.config([](Device& d) { return dnp_get(d); }); });
  post("/api/dnp", [&](const Req& req) {
    const ordered_json j = body_json(req);
    if (!j.is_object() || j.empty()) throw UsageError("nothing to set");
    return dev.config([&](Device& d) {
      std::vector<std::string> what;
      dnp_set(d, j, false, &what);
      return with_changes(what);
    });
  });

  get("/api/ai", [&](const Req&) { return dev.config([](Device& d) { return ai_get(d); }); });
  get("/api/time", [&](const Req&) {
    return dev.config([](Device& d) { return ordered_json{{"clock", get_time(d)}}; });
  });
  post("/api/time", [&](const Req& req) {
    const ordered_json j = body_json(req);
    if (!j.is_object() || !j.contains("when") || !j["when"].is_string()) throw UsageError("expected \"when\": text");
    return dev.config([&](Device& d) {
      set_time(d, j["when"].get<std::string>());
      return ordered_json{{"clock", get_time(d)}};
    });
  });
  post("/api/errors/clear", [&](const Req&) {
    return dev.config([](Device& d) {
      clear_errors(d);
      return ordered_json::object();
    });
  });

  svr.Get("/api/dump", [&](const Req&, Res& res) {
    try {
      const std::string text = dump_text(dev.config([](Device& d) { return dump(d); }));
      res.set_header("Cache-Control", "no-store");
      res.set_header("Content-Disposition", "attachment; filename=\"rtu-dump.json\"");
      res.set_content(text + "\n", "application/json");
    } catch (...) {
      answer(res, [] () -> ordered_json { throw; });
    }
  });
  post("/api/restore", [&](const Req& req) {
    const ordered_json j = body_json(req);
    return dev.config([&](Device& d) { return ordered_json{{"restored", restore(d, j)}}; });
  });
}

}  // namespace

int run_web(const LinkOptions& o, const WebOptions& w) {
  const std::string token = make_token();
  DeviceLinks dev(o);
  httplib::Server svr;
  // Few requests at once: the device answers one at a time anyway.
  svr.new_task_queue = [] { return new httplib::ThreadPool(4); };
  svr.set_payload_max_length(1 << 20);

  svr.set_pre_routing_handler([&](const Req& req, Res& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'");
    if (req.path.rfind("/api/", 0) == 0 && !same(req.get_header_value("X-Token"), token)) {
      send_error(res, 403, "forbidden", "this request does not carry the page's token");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  for (const WebAsset& a : web_assets()) {
    const std::string path = std::string("/") + (std::string(a.name) == "index.html" ? "" : a.name);
    svr.Get(path, [a](const Req&, Res& res) {
      res.set_header("Cache-Control", "no-cache");
      res.set_content(reinterpret_cast<const char*>(a.data), a.size, a.type);
    });
  }
  routes(svr, dev);

  const int port = w.port == 0 ? svr.bind_to_any_port(w.listen) : (svr.bind_to_port(w.listen, w.port) ? w.port : -1);
  if (port <= 0) throw UsageError("cannot listen on " + w.listen + ":" + std::to_string(w.port));
  // The listener stays in the namespace it was made in; the device links, opened later by
  // the server's threads (which start below and inherit this thread's namespace), go out
  // from the device's.
  if (!w.netns.empty()) {
    const int fd = open(w.netns.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      const std::string why = std::strerror(errno);
      if (fd >= 0) close(fd);
      throw UsageError("cannot enter the network namespace " + w.netns + ": " + why);
    }
    close(fd);
  }

  // SIGINT and SIGTERM stop the server from a thread of their own, outside any handler.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&set, &sig);
    svr.stop();
  });

  const std::string host = w.listen.find(':') != std::string::npos ? "[" + w.listen + "]" : w.listen;
  std::cout << "rtuctl web: the page for the device at " << o.host << " (" << o.kind << ") is on http://" << host
            << ":" << port << "/#token=" << token << std::endl;
  if (w.listen != "127.0.0.1" && w.listen != "::1" && w.listen != "localhost")
    std::cerr << "rtuctl web: warning: listening on " << w.listen
              << ", not loopback: anyone who learns the address with its token can change the device" << std::endl;
  const bool ok = svr.listen_after_bind();
  if (stopper.joinable()) {
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
  }
  return ok ? 0 : 1;
}

}  // namespace rtuctl
