/*
 * Builds the study list HTML page in two ways: from a JSON array of study records into one string,
 * or from StudySummary values appended to TextPieces. Both use the same fixed head, middle and
 * tail, the same row markup, and the same filter: the study's patient ID, trimmed, must equal the
 * search text exactly. When no row is written, both fall back to one "No studies found." row. A
 * separate minimal page reports a failed query.
 */
#include "server/StudyListPage.h"

#include <cstdio>

#include "platform/Text.h"
#include "platform/Utf8.h"
#include "server/TextPiecesResponse.h"
#include "server/WebServiceFunctions.h"

namespace {

// The head ends inside the note paragraph, so the escaped note goes between it and kPageMiddle.
constexpr const char* kPageHead =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "  <meta charset=\"UTF-8\">\n"
    "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
    "  <title>Zuvarin Study List</title>\n"
    "  <link rel=\"stylesheet\" href=\"/assets/study-list.css\">\n"
    "  <script src=\"/assets/study-list.js\" defer></script>\n"
    "</head>\n"
    "<body>\n"
    "  <h1>Zuvarin Study List</h1>\n"
    "  <p class=\"note\">";

// The middle ends at the open tbody; the rows go between it and kPageTail.
constexpr const char* kPageMiddle =
    "</p>\n"
    "  <table>\n"
    "    <thead>\n"
    "      <tr>\n"
    "        <th>Patient ID</th>\n"
    "        <th>Patient Name</th>\n"
    "        <th>Study Date</th>\n"
    "        <th>Modality</th>\n"
    "        <th>Series</th>\n"
    "        <th>Images</th>\n"
    "        <th>Open</th>\n"
    "      </tr>\n"
    "    </thead>\n"
    "    <tbody>";

constexpr const char* kPageTail =
    "</tbody>\n"
    "  </table>\n"
    "</body>\n"
    "</html>\n";

// The colspan of 7 spans the six data columns plus the Open column.
constexpr const char* kEmptyRow = "<tr><td colspan=\"7\" class=\"no-results\">No studies found.</td></tr>";

// A record's text value: strings as they are, numbers in decimal, "" when absent or null.
std::string textValue(const nlohmann::json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer() || it->is_number_unsigned()) return it->dump();
    if (it->is_number_float()) {
        char buffer[64];
        // %.17g keeps enough digits to read the same double back; 3.5 gives "3.5".
        std::snprintf(buffer, sizeof buffer, "%.17g", it->get<double>());
        return buffer;
    }
    if (it->is_boolean()) return it->get<bool>() ? "1" : "0";
    // Arrays and objects come back as their JSON text.
    return it->dump();
}

// A count column: the number as decimal text, 0 when absent.
std::string countValue(const nlohmann::json& record, const char* key) {
    std::string text = textValue(record, key);
    // An empty string value also shows as "0", not only an absent key.
    return text.empty() ? "0" : text;
}

// Where the first `count` code points of UTF-8 text end, or npos when the text is shorter.
std::size_t codePointOffset(const std::string& text, std::size_t count) {
    std::size_t offset = 0;
    for (std::size_t n = 0; n < count; ++n) {
        // The loop stops as soon as the text runs out before count code points, so the caller can
        // tell short text apart.
        if (offset >= text.size()) return std::string::npos;
        offset = nextUTF8CharacterOffset(text, offset);
    }
    return offset;
}

// An eight-character date becomes "YYYY/MM/DD"; anything else is shown unchanged.
std::string formattedStudyDate(const std::string& date) {
    const std::size_t four = codePointOffset(date, 4);
    const std::size_t six = codePointOffset(date, 6);
    const std::size_t eight = codePointOffset(date, 8);
    // Counting code points, not bytes, splits at character boundaries. "12345678" gives
    // "1234/56/78". Texts of seven or nine characters fail the size check and come back unchanged.
    if (eight != date.size() || four == std::string::npos) return date;
    return date.substr(0, four) + "/" + date.substr(four, six - four) + "/" + date.substr(six);
}

// The texts of one row's cells, before escaping.
struct StudyRowCells {
    std::string studyUID;
    std::string patientID;
    std::string patientName;
    std::string studyDate;
    std::string modalities;
    std::string seriesCount;
    std::string instanceCount;
};

void appendStudyRow(std::string& out, const StudyRowCells& cells) {
    // The link is percent-encoded and then HTML-escaped once. It is used both in data-href and in
    // the Open anchor, so the two never differ.
    const std::string link = htmlEscape("/viewer.html?study=" + percentEncodeUnreserved(cells.studyUID));
    // The row opens the study like its link; assets/study-list.js does it (no inline script).
    out += "<tr data-href=\"";
    out += link;
    out += "\">";
    // The cell order matches the header columns in kPageMiddle.
    for (const std::string* cell : {&cells.patientID, &cells.patientName, &cells.studyDate, &cells.modalities,
                                    &cells.seriesCount, &cells.instanceCount}) {
        out += "<td>";
        out += htmlEscape(*cell);
        out += "</td>";
    }
    out += "<td><a href=\"";
    out += link;
    // The new tab gets no handle back to this page and is sent no referrer.
    out += "\" target=\"_blank\" rel=\"noopener noreferrer\">Open</a></td></tr>";
}

// The note above the table; the search text comes from the URL and may not be UTF-8.
std::string noteHTML(const std::string& search) {
    // Invalid UTF-8 is replaced before escaping.
    return search.empty() ? std::string("all studies") : "searchID: " + htmlEscape(utf8WithReplacements(search));
}

}  // namespace

// Only the study's ID is trimmed. A search text with surrounding blanks therefore matches nothing.
bool studyPatientIDMatches(const nlohmann::json& study, const std::string& search) {
    return trimWhitespaceAndNewlines(textValue(study, "patientID")) == search;
}

std::string studyListPageHTML(const nlohmann::json& studies, const std::string& search) {
    std::string rows;
    if (studies.is_array()) {
        for (const nlohmann::json& study : studies) {
            // Non-object elements are skipped, and studies that are not an array yield the
            // empty-row page.
            if (!study.is_object()) continue;
            if (!search.empty() && !studyPatientIDMatches(study, search)) continue;
            appendStudyRow(
                rows, {textValue(study, "studyUID"), textValue(study, "patientID"), textValue(study, "patientName"),
                       formattedStudyDate(textValue(study, "studyDate")), textValue(study, "modalitiesInStudy"),
                       countValue(study, "seriesCount"), countValue(study, "instanceCount")});
        }
    }
    if (rows.empty()) rows = kEmptyRow;
    return kPageHead + noteHTML(search) + kPageMiddle + rows + kPageTail;
}

void appendStudyListPageHTML(TextPieces& page, const std::vector<StudySummary>& studies, const std::string& search) {
    page.tail() += kPageHead;
    page.tail() += noteHTML(search);
    page.tail() += kPageMiddle;
    bool any = false;
    for (const StudySummary& study : studies) {
        if (!search.empty() && trimWhitespaceAndNewlines(study.patientID) != search) continue;
        appendStudyRow(page.tail(), {study.studyUID, study.patientID, study.patientName,
                                     formattedStudyDate(study.studyDate), study.modalitiesInStudy,
                                     std::to_string(study.seriesCount), std::to_string(study.instanceCount)});
        // Each written row is followed by endRecord. The head and tail get no endRecord of their
        // own.
        page.endRecord();
        any = true;
    }
    // The page already holds the head, so its text cannot show whether any row was written; any
    // tracks that instead.
    if (!any) page.tail() += kEmptyRow;
    page.tail() += kPageTail;
}

std::string studyListErrorPageHTML(const std::string& description) {
    // An empty description shows as "db query failed", and any description is escaped.
    return "<html><body><h1>Study List Error</h1><p>" +
           htmlEscape(description.empty() ? "db query failed" : description) + "</p></body></html>";
}
