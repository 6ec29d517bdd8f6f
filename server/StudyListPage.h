#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "studystore/ZuvIngestStore.h"

class TextPieces;

// The HTML study list: a complete page with one table row per study, each row opening the viewer for
// that study in a new tab.

// True when a StudySummary's "patientID", trimmed of white space and line breaks, equals search exactly.
bool studyPatientIDMatches(const nlohmann::json& study, const std::string& search);

// The page for studies (an array of StudySummary records, in the order given). A non-empty search keeps
// the studies whose patient ID matches it and is named in the note above the table. Every value is
// HTML-escaped; the study UID in the viewer link is percent-encoded first, so it stays inside the link's
// script string whatever it holds.
std::string studyListPageHTML(const nlohmann::json& studies, const std::string& search);

// The same page for the store's own records, written into text pieces (for a list of any length).
void appendStudyListPageHTML(TextPieces& page, const std::vector<StudySummary>& studies, const std::string& search);

// The page answered when the study listing fails; description is escaped ("db query failed" when empty).
std::string studyListErrorPageHTML(const std::string& description);
