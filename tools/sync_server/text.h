/*
 * Byte-wise helpers for trimming, changing case, splitting, joining and checking text; the input
 * is only read, and results are returned by value, independent of it.
 */
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qorsrv {

std::string trim(std::string_view text);
std::string lower(std::string_view text);
std::string upper(std::string_view text);
std::vector<std::string> split(std::string_view text, char separator);
std::string join(const std::vector<std::string>& parts, std::string_view separator);
std::string digitsOnly(std::string_view text);
bool isDigits(std::string_view text);
bool hasControlCharacter(std::string_view text);

} // namespace qorsrv
