#include "server/StoreErrorStatus.h"

#include <array>

#include "studystore/ZuvIngestStore.h"

namespace {

struct StoreErrorMapping {
    StoreErrorRoute route;
    long code;
    int status;
};

// Every store code that a route answers with something other than 500, in one place.
constexpr std::array<StoreErrorMapping, 13> kStoreErrorStatuses{{
    {StoreErrorRoute::Series, 1093, 400},       // studyUID is required
    {StoreErrorRoute::Dicom, 1114, 404},        // instance not found
    {StoreErrorRoute::StudyTags, 1115, 400},    // studyUID is required
    {StoreErrorRoute::StudyTags, 1119, 400},    // study not found
    {StoreErrorRoute::DeleteStudy, 1120, 400},  // studyUID is required
    {StoreErrorRoute::PatientID, 1130, 400},    // studyUID is required
    {StoreErrorRoute::PatientID, 1131, 400},    // patientID is required
    {StoreErrorRoute::PatientID, 1135, 400},    // study not found
    {StoreErrorRoute::PatientName, 1144, 400},  // studyUID is required
    {StoreErrorRoute::PatientName, 1145, 400},  // patientName is required
    {StoreErrorRoute::PatientName, 1149, 400},  // study not found
    {StoreErrorRoute::Thumbnail, 1158, 400},    // sopUID is required
    {StoreErrorRoute::Thumbnail, 1159, 400},    // instance not found (lookup gave no error)
}};

}  // namespace

int httpStatusForStoreError(StoreErrorRoute route, const Error* error) {
    // Codes of other domains never match the table.
    if (error == nullptr || error->domain != kStoreErrorDomain) return 500;
    for (const StoreErrorMapping& mapping : kStoreErrorStatuses) {
        if (mapping.route == route && mapping.code == error->code) return mapping.status;
    }
    return 500;
}
