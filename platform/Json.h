#pragma once

#include <string>

#include <nlohmann/json.hpp>

// Serialises JSON without ever throwing: invalid UTF-8 in strings is replaced by U+FFFD.
std::string jsonString(const nlohmann::json& value, int indent = -1);
