#include "platform/Error.h"

#include <cerrno>
#include <cstring>

Error Error::posix(int errnoValue) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in buffer.
    const char* text = strerror_r(errnoValue, buffer, sizeof buffer);
    std::string message = text ? text : "unknown error";
    // Said plainly, as the user can act on it.
    if (errnoValue == ENOSPC || errnoValue == EDQUOT) message = "disk full (" + message + ")";
    return Error{kPOSIXErrorDomain, errnoValue, std::move(message)};
}

std::string Error::description() const { return message.empty() ? std::string("unknown error") : message; }
