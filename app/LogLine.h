#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The window's log lines, shared by the log view and the headless run's standard output.

// The current local time of day in the user's locale, medium style (hours, minutes and seconds).
std::string logTimeOfDay();

// One log line without its line feed: "[time] message", the time taken now. Control characters in the
// message are shown as \xNN, so one message never becomes several lines or fakes others.
std::string formatLogLine(std::string_view message);

// The "message" of a log notification's user info, or nothing when it has none.
std::optional<std::string> logNotificationMessage(const nlohmann::json& userInfo);

// The "url" of a status notification's user info when "running" is true and the URL is not empty,
// otherwise "".
std::string runningServerURL(const nlohmann::json& userInfo);
