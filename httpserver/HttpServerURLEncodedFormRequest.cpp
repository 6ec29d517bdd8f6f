/*
 * Completes a posted form body: the base request gathers the bytes, then they are decoded with the
 * charset named in the content type and split into the arguments that description() lists.
 */
#include "httpserver/HttpServerCharsets.h"
#include "httpserver/HttpServerEscaping.h"
#include "httpserver/HttpServerText.h"
#include "httpserver/HttpServerURLEncodedFormRequest.h"

bool HttpServerURLEncodedFormRequest::close(Error* error) {
    if (!HttpServerDataRequest::close(error)) return false;
    const std::string type = contentType().value_or("");
    const auto encoding = HttpServerEncodingForCharsetName(HttpServerHeaderParameterValue(type, "charset"));
    const auto text = HttpServerDecodeString(data(), encoding);
    if (!text) {
        // Bytes that do not decode leave an empty set of arguments rather than none, and close
        // still succeeds.
        arguments_ = HttpServerArguments();
        return true;
    }
    // Forms in ASCII-compatible charsets are split on their bytes so that escapes decode in the charset;
    // wide charsets are split after conversion.
    const std::string& name = encoding.name;
    const bool wide = name.starts_with("utf-16") || name.starts_with("utf-32") || name.starts_with("ucs") ||
                      name.starts_with("utf16") || name.starts_with("utf32");
    // In wide charsets such as UTF-16, ASCII characters come with zero bytes beside them, so "&"
    // and "=" can only be found after conversion.
    arguments_ = wide ? HttpServerDecodeFormString(*text) : HttpServerDecodeFormString(data(), encoding);
    return true;
}

std::string HttpServerURLEncodedFormRequest::description() const {
    std::string text = HttpServerDataRequest::description() + "\n";
    if (arguments_) {
        for (const auto& [key, value] : *arguments_) text += "\n" + key + " = " + value;
    }
    return text;
}
