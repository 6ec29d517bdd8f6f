// GET /studyList: the HTML study list page, optionally narrowed to one patient ID ("searchID").

#include "server/AppWebServerRoutes.h"
#include "server/StudyListPage.h"
#include "server/TextPiecesResponse.h"
#include "server/WebServiceFunctions.h"
#include "studystore/ZuvIngestStore.h"

// The search ID is read before the line is logged and handed to the page writer along with every
// study of the store's unfiltered list. If the store fails, an HTML error page carrying the
// store's message is answered with status 500 instead.
std::shared_ptr<HttpServerResponse> studyListPageHandler(HttpServerRequest& request) {
    const std::string search = queryParameter(queryParameters(request), "searchID");
    postRequestLogLine("GET", request, true);
    Error error;
    std::optional<std::vector<StudySummary>> studies = ZuvIngestStore::shared().listStudies({}, &error);
    if (!studies) {
        auto response = HttpServerDataResponse::responseWithHTML(studyListErrorPageHTML(error.message));
        response->setStatusCode(500);
        return response;
    }
    TextPieces page;
    appendStudyListPageHTML(page, *studies, search);
    return TextPiecesResponse::response(std::move(page), "text/html; charset=utf-8");
}
