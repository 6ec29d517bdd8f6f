#include "studystore/UidPathComponent.h"

#include <cstdio>

#include "platform/FileSystem.h"

std::string uidPathComponent(std::string_view uid) {
    auto plain = [](unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' ||
               c == '-';
    };
    // A UID spelled like the hashed form of a long one ("x" and 64 lower-case hex digits) would share
    // its component; its leading "x" is encoded instead.
    const bool looksHashed = uid.size() == 65 && uid.front() == 'x' &&
                             uid.substr(1).find_first_not_of("0123456789abcdef") == std::string_view::npos;
    bool unchanged = !uid.empty() && uid.size() <= 200 && uid.front() != '.' && !looksHashed;
    for (unsigned char c : uid) {
        if (!plain(c)) unchanged = false;
    }
    if (unchanged) return std::string(uid);
    std::string encoded;
    for (size_t i = 0; i < uid.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(uid[i]);
        // A leading "." (or hash-like "x") and every byte outside the plain set are encoded; "%" itself
        // always is.
        if (plain(c) && !(i == 0 && (c == '.' || looksHashed))) {
            encoded += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            encoded += buf;
        }
    }
    if (encoded.empty()) encoded = "%";  // the empty UID still maps to a distinct, safe component
    if (encoded.size() > 200) return "x" + sha256Hex(uid);
    return encoded;
}
