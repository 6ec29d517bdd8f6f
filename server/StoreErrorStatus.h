#pragma once

#include "platform/Error.h"

// The JSON API routes that answer store failures. The first two answer every failure 500.
enum class StoreErrorRoute {
    Studies,      // GET /api/studies (and the study looked up by GET /api/studies/tags)
    Instances,    // GET /api/instances
    Series,       // GET /api/series
    Dicom,        // GET /api/dicom
    StudyTags,    // GET /api/studies/tags
    DeleteStudy,  // DELETE /api/studies
    PatientID,    // PATCH /api/studies/patient-id
    PatientName,  // PATCH /api/studies/patient-name
    Thumbnail,    // GET /api/thumbnail
};

// The HTTP status for a store failure on a route: the few store codes that mean a bad request or an
// unknown instance map to 400 or 404; everything else, a missing error included, is 500.
int httpStatusForStoreError(StoreErrorRoute route, const Error* error);
