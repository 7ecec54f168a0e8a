#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace qorsrv {

// "12h", "10m", "30s", "250ms" or plain seconds.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);
// "512K", "64M", "1G" (binary units) or plain bytes.
std::optional<size_t> parseSize(std::string_view text);

} // namespace qorsrv
