#include "platform/Error.h"

#include <cstring>

Error Error::posix(int errnoValue) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in buffer.
    const char* text = strerror_r(errnoValue, buffer, sizeof buffer);
    return Error{kPOSIXErrorDomain, errnoValue, text ? text : "unknown error"};
}

std::string Error::description() const {
    return message.empty() ? std::string("unknown error") : message;
}
