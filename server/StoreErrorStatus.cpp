#include "server/StoreErrorStatus.h"

#include <array>

#include "studystore/StoreErrors.h"
#include "studystore/ZuvIngestStore.h"

namespace {

struct StoreErrorMapping {
    StoreErrorRoute route;
    long code;
    int status;
};

// Every store code that a route answers with something other than 500, in one place.
// kThumbnailInstanceNotFound is the lookup that found no row and gave no error.
constexpr std::array<StoreErrorMapping, 13> kStoreErrorStatuses{{
    {StoreErrorRoute::Series, kSeriesStudyUIDRequired, 400},
    {StoreErrorRoute::Dicom, kFilePathInstanceNotFound, 404},
    {StoreErrorRoute::StudyTags, kTagsStudyUIDRequired, 400},
    {StoreErrorRoute::StudyTags, kTagsStudyNotFound, 400},
    {StoreErrorRoute::DeleteStudy, kDeleteStudyUIDRequired, 400},
    {StoreErrorRoute::PatientID, kPatientIDStudyUIDRequired, 400},
    {StoreErrorRoute::PatientID, kPatientIDValueRequired, 400},
    {StoreErrorRoute::PatientID, kPatientIDStudyNotFound, 400},
    {StoreErrorRoute::PatientName, kPatientNameStudyUIDRequired, 400},
    {StoreErrorRoute::PatientName, kPatientNameValueRequired, 400},
    {StoreErrorRoute::PatientName, kPatientNameStudyNotFound, 400},
    {StoreErrorRoute::Thumbnail, kThumbnailSOPUIDRequired, 400},
    {StoreErrorRoute::Thumbnail, kThumbnailInstanceNotFound, 400},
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
