/*
 * Resolves absolute paths beneath a root prefix that is read on first use and then kept for the
 * process.
 */
#include "platform/paths.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace platform {

static std::string& root_ref() {
  static std::string r = [] {
    const char* e = std::getenv("RTU_ROOT");
    std::string s = e ? e : "";
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    // The loop above stops at one character, so a bare "/" is emptied here.
    if (s == "/") s.clear();
    return s;
  }();
  return r;
}

const std::string& root() { return root_ref(); }

void set_root(const std::string& r) { root_ref() = r; }

std::string path(const char* p) {
  if (p == nullptr) return {};
  if (p[0] != '/') return p;
  return root() + p;
}

int make_parents(const std::string& p) {
  if (root().empty()) return 0;
  // Starts past the root's own slash, so the root itself is not created. With root "/r", "/r/a/b"
  // makes only "/r/a".
  for (size_t i = root().size() + 1; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    std::string dir = p.substr(0, i);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  }
  return 0;
}

}  // namespace platform
