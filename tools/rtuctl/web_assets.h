// The files of rtuctl's page, built into rtuctl (web_assets.cpp is generated from web/ and
// the chart library by embed.cmake).
#pragma once
#include <cstddef>
#include <vector>

namespace rtuctl {

struct WebAsset {
  const char* name;  // "index.html", "app.js", ...
  const char* type;  // its content type
  const unsigned char* data;
  size_t size;
};
const std::vector<WebAsset>& web_assets();

}  // namespace rtuctl
