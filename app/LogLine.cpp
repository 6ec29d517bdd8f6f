/*
 * Formats log lines and reads the fields that log and status notifications carry in their user
 * info. Malformed user info yields nothing rather than throwing.
 */
#include "app/LogLine.h"

#include <ctime>

#include "platform/SystemLog.h"

std::string logTimeOfDay() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // %X is the locale's time representation: "14:03:22" in most locales, "02:03:22 PM" in en_US.
    char text[64];
    size_t length = std::strftime(text, sizeof text, "%X", &local);
    // strftime returns 0 when the text does not fit or comes out empty, and the 24-hour form is
    // used then.
    if (length == 0) length = std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return std::string(text, length);
}

std::string formatLogLine(std::string_view message) {
    return "[" + logTimeOfDay() + "] " + escapeControlCharacters(message);
}

std::optional<std::string> logNotificationMessage(const nlohmann::json& userInfo) {
    if (!userInfo.is_object()) return std::nullopt;
    auto message = userInfo.find("message");
    // A message that is not a string, such as a number, is treated as absent.
    if (message == userInfo.end() || !message->is_string()) return std::nullopt;
    return message->get<std::string>();
}

std::string runningServerURL(const nlohmann::json& userInfo) {
    if (!userInfo.is_object()) return {};
    auto running = userInfo.find("running");
    auto url = userInfo.find("url");
    if (running == userInfo.end() || url == userInfo.end() || !url->is_string()) return {};
    const bool isRunning =
        running->is_boolean() ? running->get<bool>() : (running->is_number() && running->get<double>() != 0);
    return isRunning ? url->get<std::string>() : std::string();
}
