#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Serialises JSON without ever throwing: invalid UTF-8 in strings is replaced by U+FFFD.
std::string jsonString(const nlohmann::json& value, int indent = -1);

// Appends text as a JSON string literal, quotes included, byte for byte as jsonString writes the same
// string: for answers written record by record instead of as one document.
void appendJSONString(std::string& out, std::string_view text);
