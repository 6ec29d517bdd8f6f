#pragma once

// Helpers for the web service's end-to-end tests: a running AppWebServer on a loopback port with a
// fresh HOME, DICOM files written with DCMTK, curl as the client and a collector of the window's log.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/AsioMainQueue.h"
#include "server/AppWebServer.h"
#include "support/TestSupport.h"

// What a test DICOM file holds.
struct TestDicomSpec {
    std::string studyUID;
    std::string seriesUID;
    std::string sopUID;
    std::string patientID = "PID-1";
    std::string patientName = "Test^Patient";
    std::string studyDate = "20240102";
    std::string modality = "OT";
    int instanceNumber = 1;
    unsigned rows = 16;
    unsigned columns = 16;
    unsigned bitsAllocated = 8;  // 8 or 16
};

// Writes a MONOCHROME2 secondary-capture Part 10 file (Explicit VR Little Endian) with a pixel ramp.
bool writeTestDicom(const std::string& path, const TestDicomSpec& spec);

// Collects the lines posted to the window's log while it lives.
class LogMessageCollector {
public:
    LogMessageCollector();
    ~LogMessageCollector();
    LogMessageCollector(const LogMessageCollector&) = delete;
    LogMessageCollector& operator=(const LogMessageCollector&) = delete;

    std::vector<std::string> messages() const;
    bool contains(const std::string& message) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    std::uint64_t token_ = 0;
};

// Collects the server status notifications while it lives.
class StatusCollector {
public:
    StatusCollector();
    ~StatusCollector();
    StatusCollector(const StatusCollector&) = delete;
    StatusCollector& operator=(const StatusCollector&) = delete;

    std::vector<nlohmann::json> statuses() const;

private:
    mutable std::mutex mutex_;
    std::vector<nlohmann::json> statuses_;
    std::uint64_t token_ = 0;
};

// An AppWebServer started on a free loopback port with HOME set to a fresh folder; the test thread
// runs the main queue (pump()).
class WebServiceHarness {
public:
    // Starts the server; the test fails (fatally for the caller's ASSERTs) when it does not start.
    WebServiceHarness();
    ~WebServiceHarness();
    WebServiceHarness(const WebServiceHarness&) = delete;
    WebServiceHarness& operator=(const WebServiceHarness&) = delete;

    bool started() const { return started_; }
    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string baseURL() const;
    const std::string& home() const { return home_.path(); }
    std::string dataRoot() const { return home_.path() + "/ZuvData"; }
    AppWebServer& server() { return *server_; }
    AsioMainQueue& queue() { return queue_; }

    // Runs what the main queue has ready.
    void pump() { queue_.poll(); }

private:
    ScopedTemporaryHome home_;
    AsioMainQueue queue_;
    std::unique_ptr<AppWebServer> server_;
    int port_ = 0;
    bool started_ = false;
};

// One HTTP answer as curl saw it.
struct HttpAnswer {
    int status = 0;           // 0 when curl failed
    std::string contentType;  // the Content-Type header, "" when none
    std::string headers;      // the raw response head
    std::string body;

    // The body parsed as JSON (discarded when it is not JSON).
    nlohmann::json json() const;
};

// Runs curl with arguments (the URL included) and collects the answer. curl ignores ~/.curlrc.
HttpAnswer curlRequest(const std::vector<std::string>& arguments);

// GET url.
HttpAnswer curlGet(const std::string& url);
