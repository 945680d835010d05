// Where the firmware's absolute paths live. On the board the root is "/"; on a host the
// simulated board sets RTU_ROOT and every absolute path is resolved beneath it. Paths
// relative to the working directory are left alone.
#pragma once
#include <string>

namespace platform {

// The root prefix, read once from RTU_ROOT ("" when unset).
const std::string& root();
// For tests: use another root from now on.
void set_root(const std::string& r);
// root() + abs for an absolute path, the path unchanged otherwise.
std::string path(const char* p);
// Creates the parent directories of a path under a non-empty root (a host root is laid
// out by hand and may lack directories that exist on every board). 0 or -1.
int make_parents(const std::string& p);

}  // namespace platform
