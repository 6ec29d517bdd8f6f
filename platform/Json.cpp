/*
 * Writes JSON text: jsonString dumps a whole value through the library, and appendJSONString
 * writes one string literal by hand so records appended one by one match a full dump byte for
 * byte.
 */
#include "platform/Json.h"

#include "platform/Text.h"
#include "platform/Utf8.h"

std::string jsonString(const nlohmann::json& value, int indent) {
    // ensure_ascii false keeps valid UTF-8 unescaped, and the replace handler writes U+FFFD for
    // bad bytes instead of throwing.
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

void appendJSONString(std::string& out, std::string_view text) {
    bool plain = true;
    bool ascii = true;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || c == '"' || c == '\\') plain = false;
        if (byte >= 0x80) ascii = false;
    }
    // Ill-formed text is rare: the library's own replacement keeps the bytes the same as a whole dump.
    if (!ascii && !isValidUTF8(text)) {
        out += jsonString(nlohmann::json(std::string(text)));
        return;
    }
    out += '"';
    if (plain) {
        out.append(text);
    } else {
        for (const char c : text) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (static_cast<unsigned char>(c) < 0x20) {
                        out += "\\u00";
                        appendHexByte(out, static_cast<unsigned char>(c), false);
                    } else {
                        out += c;
                    }
            }
        }
    }
    out += '"';
}
