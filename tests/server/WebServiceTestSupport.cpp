#include "WebServiceTestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>
#include <unistd.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include "platform/FileSystem.h"
#include "platform/NotificationCenter.h"

namespace fs = std::filesystem;

bool writeTestDicom(const std::string& path, const TestDicomSpec& spec) {
    DcmFileFormat file;
    DcmDataset* dataset = file.getDataset();
    const auto put = [dataset](const DcmTagKey& key, const std::string& value) {
        return dataset->putAndInsertString(key, value.c_str()).good();
    };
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
    const std::size_t pixels = static_cast<std::size_t>(spec.rows) * spec.columns;
    if (spec.bitsAllocated == 16) {
        std::vector<Uint16> data(pixels);
        for (std::size_t i = 0; i < pixels; ++i) data[i] = static_cast<Uint16>((i * 7) % 65536);
        ok = dataset->putAndInsertUint16Array(DCM_PixelData, data.data(), static_cast<unsigned long>(pixels)).good();
    } else {
        std::vector<Uint8> data(pixels);
        for (std::size_t i = 0; i < pixels; ++i) data[i] = static_cast<Uint8>(i % 256);
        ok = dataset->putAndInsertUint8Array(DCM_PixelData, data.data(), static_cast<unsigned long>(pixels)).good();
    }
    return ok && file.saveFile(path.c_str(), EXS_LittleEndianExplicit).good();
}

const std::string& standardFixturesFolder() {
    static const std::string folder = [] {
        std::string path = temporaryDirectory() + "/zuv-server-fixtures-" + std::to_string(::getpid());
        const CommandResult made = runCommand(std::string(ZUV_FIXTURES_DIR) + "/make-fixtures " + shellQuote(path) +
                                              " >/dev/null 2>&1");
        if (made.status != 0) throw std::runtime_error("make-fixtures failed");
        return path;
    }();
    // Removed when the test binary exits, so runs do not pile up folders in the temporary directory.
    static const bool removalRegistered = [] {
        return std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(standardFixturesFolder(), ignored);
        }) == 0;
    }();
    (void)removalRegistered;
    return folder;
}

ScopedResourcesFolder::ScopedResourcesFolder(const std::string& path) {
    if (const char* previous = std::getenv("ZUVARIN_RESOURCES")) {
        previous_ = previous;
        hadPrevious_ = true;
    }
    ::setenv("ZUVARIN_RESOURCES", path.c_str(), 1);
}

ScopedResourcesFolder::~ScopedResourcesFolder() {
    if (hadPrevious_) {
        ::setenv("ZUVARIN_RESOURCES", previous_.c_str(), 1);
    } else {
        ::unsetenv("ZUVARIN_RESOURCES");
    }
}

LogMessageCollector::LogMessageCollector() {
    token_ = NotificationCenter::defaultCenter().addObserver(ZuvLogMessageNotification, [this](const Notification& n) {
        std::lock_guard lock(mutex_);
        messages_.push_back(n.userInfo.value("message", std::string()));
    });
}

LogMessageCollector::~LogMessageCollector() { NotificationCenter::defaultCenter().removeObserver(token_); }

std::vector<std::string> LogMessageCollector::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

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
                                                                 statuses_.push_back(n.userInfo);
                                                             });
}

StatusCollector::~StatusCollector() { NotificationCenter::defaultCenter().removeObserver(token_); }

std::vector<nlohmann::json> StatusCollector::statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
}

WebServiceHarness::WebServiceHarness() {
    MainQueue::setMain(&queue_);
    server_ = std::make_unique<AppWebServer>();
    // A port picked a moment ago can be taken in between; try a few.
    for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
        port_ = freeLoopbackPort();
        Error error;
        started_ = server_->startOnPort(static_cast<unsigned long>(port_), &error);
        if (!started_) ADD_FAILURE() << "start on " << port_ << " failed: " << error.description();
    }
}

WebServiceHarness::~WebServiceHarness() {
    server_->stop();
    queue_.poll();
    server_.reset();
    queue_.poll();
    MainQueue::setMain(nullptr);
}

std::string WebServiceHarness::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

nlohmann::json HttpAnswer::json() const { return nlohmann::json::parse(body, nullptr, false); }

HttpAnswer curlRequest(const std::vector<std::string>& arguments) {
    ScopedTemporaryFolder folder;
    const std::string headersPath = folder.path() + "/headers";
    const std::string bodyPath = folder.path() + "/body";
    std::string command = "curl -q -sS -g --max-time 300 -D " + shellQuote(headersPath) + " -o " + shellQuote(bodyPath) +
                          " -w '%{http_code}'";
    for (const std::string& argument : arguments) command += " " + shellQuote(argument);
    const CommandResult result = runCommand(command);
    HttpAnswer answer;
    answer.status = std::atoi(result.output.c_str());
    answer.headers = readFile(headersPath);
    answer.body = readFile(bodyPath);
    // The last Content-Type line of the head (after an interim 100 Continue there are two heads).
    std::size_t at = 0;
    while ((at = answer.headers.find('\n', at)) != std::string::npos) {
        ++at;
        static const std::string kName = "content-type:";
        std::string line = answer.headers.substr(at, answer.headers.find('\n', at) - at);
        std::string lower = line;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.rfind(kName, 0) == 0) {
            std::string value = line.substr(kName.size());
            while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
            while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
            answer.contentType = value;
        }
    }
    return answer;
}

HttpAnswer curlGet(const std::string& url) { return curlRequest({url}); }
