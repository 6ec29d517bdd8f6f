/*
 * Provides the shared pieces of the web service's end-to-end tests. writeTestDicom fills a DCMTK
 * dataset with identifiers, image attributes and a generated pixel ramp, then saves it. The two
 * collectors register with the default NotificationCenter when they are built and remove that
 * registration when they are destroyed; they keep what arrives under a mutex. WebServiceHarness
 * makes its own queue the main queue before it creates and starts the server. Its destructor
 * undoes these steps in reverse order. curlRequest quotes and joins the arguments, runs curl, and
 * copies the outcome into an HttpAnswer.
 */
#include "WebServiceTestSupport.h"

#include <gtest/gtest.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include "platform/NotificationCenter.h"

// Returns false when DCMTK refuses any element. In that case it returns before the save, so a
// partial dataset never reaches disk.
bool writeTestDicom(const std::string& path, const TestDicomSpec& spec) {
    DcmFileFormat file;
    DcmDataset* dataset = file.getDataset();
    const auto put = [dataset](const DcmTagKey& key, const std::string& value) {
        return dataset->putAndInsertString(key, value.c_str()).good();
    };
    // The && chains stop at the first refused element. BitsStored copies bitsAllocated and HighBit
    // is one less, so 16 bits gives a HighBit of 15.
    bool ok = put(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage) && put(DCM_SOPInstanceUID, spec.sopUID) &&
              put(DCM_StudyInstanceUID, spec.studyUID) && put(DCM_SeriesInstanceUID, spec.seriesUID) &&
              put(DCM_PatientID, spec.patientID) && put(DCM_PatientName, spec.patientName) &&
              put(DCM_StudyDate, spec.studyDate) && put(DCM_Modality, spec.modality) &&
              put(DCM_InstanceNumber, std::to_string(spec.instanceNumber)) &&
              put(DCM_PhotometricInterpretation, "MONOCHROME2");
    ok = ok && dataset->putAndInsertUint16(DCM_SamplesPerPixel, 1).good() &&
         dataset->putAndInsertUint16(DCM_Rows, static_cast<Uint16>(spec.rows)).good() &&
         dataset->putAndInsertUint16(DCM_Columns, static_cast<Uint16>(spec.columns)).good() &&
         dataset->putAndInsertUint16(DCM_BitsAllocated, static_cast<Uint16>(spec.bitsAllocated)).good() &&
         dataset->putAndInsertUint16(DCM_BitsStored, static_cast<Uint16>(spec.bitsAllocated)).good() &&
         dataset->putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(spec.bitsAllocated - 1)).good() &&
         dataset->putAndInsertUint16(DCM_PixelRepresentation, 0).good();
    if (!ok) return false;
    // Rows is widened to size_t before the multiplication, so the product is computed in size_t. A
    // 16×16 spec gives 256 samples.
    const std::size_t pixels = static_cast<std::size_t>(spec.rows) * spec.columns;
    // Only exactly 16 gives 16-bit samples; every other bitsAllocated value writes one byte per
    // pixel.
    if (spec.bitsAllocated == 16) {
        std::vector<Uint16> data(pixels);
        // A ramp of step 7 that wraps at 65536: pixel 1 is 7, and pixel 9363 is 65541 % 65536 = 5.
        for (std::size_t i = 0; i < pixels; ++i) data[i] = static_cast<Uint16>((i * 7) % 65536);
        ok = dataset->putAndInsertUint16Array(DCM_PixelData, data.data(), static_cast<unsigned long>(pixels)).good();
    } else {
        std::vector<Uint8> data(pixels);
        // Wraps every 256 pixels, so a 16×16 image holds each value from 0 to 255 exactly once.
        for (std::size_t i = 0; i < pixels; ++i) data[i] = static_cast<Uint8>(i % 256);
        ok = dataset->putAndInsertUint8Array(DCM_PixelData, data.data(), static_cast<unsigned long>(pixels)).good();
    }
    return ok && file.saveFile(path.c_str(), EXS_LittleEndianExplicit).good();
}

LogMessageCollector::LogMessageCollector() {
    // The callback captures this, so the destructor must remove it. A notification without a
    // "message" key is stored as an empty string.
    token_ = NotificationCenter::defaultCenter().addObserver(ZuvLogMessageNotification, [this](const Notification& n) {
        std::lock_guard lock(mutex_);
        messages_.push_back(n.userInfo.value("message", std::string()));
    });
}

// Removed by the token that addObserver returned, so the callback is not left registered once the
// collector is gone.
LogMessageCollector::~LogMessageCollector() { NotificationCenter::defaultCenter().removeObserver(token_); }

// Returns a copy taken under the lock, so the caller can iterate over it while later messages are
// still appended.
std::vector<std::string> LogMessageCollector::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

// Matches whole messages exactly, not substrings.
bool LogMessageCollector::contains(const std::string& message) const {
    std::lock_guard lock(mutex_);
    return std::find(messages_.begin(), messages_.end(), message) != messages_.end();
}

void LogMessageCollector::clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
}

StatusCollector::StatusCollector() {
    token_ = NotificationCenter::defaultCenter().addObserver(ZuvServerStatusDidChangeNotification,
                                                             [this](const Notification& n) {
                                                                 std::lock_guard lock(mutex_);
                                                                 // Keeps the whole userInfo payload, in arrival
                                                                 // order.
                                                                 statuses_.push_back(n.userInfo);
                                                             });
}

StatusCollector::~StatusCollector() { NotificationCenter::defaultCenter().removeObserver(token_); }

std::vector<nlohmann::json> StatusCollector::statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
}

WebServiceHarness::WebServiceHarness() {
    // Set before the server is created and started. It stays set until the destructor clears it,
    // after the server is gone.
    MainQueue::setMain(&queue_);
    server_ = std::make_unique<AppWebServer>();
    // A port picked a moment ago can be taken in between; try a few.
    for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
        // A new port is chosen on every attempt. Each failed attempt adds a non-fatal failure, so
        // a start that succeeds on a later try still leaves the test marked failed.
        port_ = freeLoopbackPort();
        Error error;
        started_ = server_->startOnPort(static_cast<unsigned long>(port_), &error);
        if (!started_) ADD_FAILURE() << "start on " << port_ << " failed: " << error.description();
    }
}

WebServiceHarness::~WebServiceHarness() {
    // Order matters. The first poll runs what stop left on the queue, the server is then
    // destroyed, and a second poll runs what destruction left. Only then is the main queue
    // cleared, before queue_ itself dies with the harness.
    server_->stop();
    queue_.poll();
    server_.reset();
    queue_.poll();
    MainQueue::setMain(nullptr);
}

// After failed starts, this is the last port that was tried.
std::string WebServiceHarness::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Parsing without exceptions turns a body that is not JSON into a discarded value instead of
// throwing.
nlohmann::json HttpAnswer::json() const { return nlohmann::json::parse(body, nullptr, false); }

HttpAnswer curlRequest(const std::vector<std::string>& arguments) {
    std::string words;
    // Each argument is quoted on its own and prefixed with a space, giving one command-line
    // string.
    for (const std::string& argument : arguments) words += " " + shellQuote(argument);
    const CurlExchange exchange = runCurl(words, 300);
    HttpAnswer answer;
    answer.status = exchange.status;
    answer.contentType = exchange.header("content-type");  // the last one: after a 100 Continue there are two heads
    answer.headers = exchange.head;
    answer.body = exchange.body;
    return answer;
}

// With only the URL as argument, curl sends a GET.
HttpAnswer curlGet(const std::string& url) { return curlRequest({url}); }
