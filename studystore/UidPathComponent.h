#pragma once

#include <string>
#include <string_view>

// How a DICOM UID becomes a folder or file name in the store.

// Turns a UID into one safe path component. [0-9A-Za-z._-] not starting with "." and at most
// 200 bytes stays as it is, unless it has the hashed form below; anything else is percent-encoded
// byte by byte; an encoded value over 200 bytes becomes "x" followed by the lower-case SHA-256 hex of
// the UID. Distinct UIDs give distinct components. Never "", ".", ".." or containing "/".
std::string uidPathComponent(std::string_view uid);
