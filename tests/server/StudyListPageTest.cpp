/*
 * Checks the HTML study list page built from a JSON array of studies and an optional patient ID
 * search. It covers a fixed document shell, one row per study linking to the viewer, escaping of
 * every shown value, date formatting and a single placeholder row when nothing is listed. Most
 * tests cut out the table body with tbody and compare only the rows.
 */
#include <gtest/gtest.h>

#include "server/StudyListPage.h"
#include "support/RowName.h"

namespace {

using nlohmann::json;

// Builds one study object with every field the page reads. Name and date have defaults, so most
// tests vary only the UID and patient ID.
json study(const std::string& uid, const std::string& patientID, const std::string& name = "Doe^Jane",
           const std::string& date = "20240131") {
    return json{{"studyUID", uid},           {"patientID", patientID}, {"patientName", name}, {"studyDate", date},
                {"modalitiesInStudy", "CT"}, {"seriesCount", 2},       {"instanceCount", 5},  {"studyTag", ""}};
}

std::string tbody(const std::string& page) {
    const auto begin = page.find("<tbody>");
    const auto end = page.find("</tbody>");
    // 7 is the length of "<tbody>". For "<tbody>X</tbody>", begin is 0 and end is 8, so the result
    // is "X", the body without either tag.
    return page.substr(begin + 7, end - begin - 7);
}

TEST(StudyListPageTest, RendersFixedTemplateAndRow) {
    const std::string page = studyListPageHTML(json::array({study("1.2.3", "P1")}), "");
    // rfind with position 0 can only match at the start, so this is a starts-with test.
    EXPECT_EQ(page.rfind("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n", 0), 0u);
    // Its look and its row clicks come from files: the content policy allows no inline style or script.
    EXPECT_NE(page.find("  <link rel=\"stylesheet\" href=\"/assets/study-list.css\">\n"), std::string::npos);
    EXPECT_NE(page.find("  <script src=\"/assets/study-list.js\" defer></script>\n"), std::string::npos);
    EXPECT_EQ(page.find("<style"), std::string::npos);
    EXPECT_EQ(page.find("onclick"), std::string::npos);
    // With empty search text, the note reads "all studies".
    EXPECT_NE(page.find("  <p class=\"note\">all studies</p>\n"), std::string::npos);
    EXPECT_EQ(tbody(page),
              "<tr data-href=\"/viewer.html?study=1.2.3\"><td>P1</td><td>Doe^Jane</td>"
              "<td>2024/01/31</td><td>CT</td><td>2</td><td>5</td><td><a href=\"/viewer.html?study=1.2.3\" "
              "target=\"_blank\" rel=\"noopener noreferrer\">Open</a></td></tr>");
    const std::string tail = "</tbody>\n  </table>\n</body>\n</html>\n";
    // Compares the last tail.size() characters, which makes this an ends-with test.
    EXPECT_EQ(page.substr(page.size() - tail.size()), tail);
}

TEST(StudyListPageTest, EmptyListAndNoMatchShowOneRow) {
    const std::string none = "<tr><td colspan=\"7\" class=\"no-results\">No studies found.</td></tr>";
    EXPECT_EQ(tbody(studyListPageHTML(json::array(), "")), none);
    // The search "p1" does not match patient ID "P1", so matching is case-sensitive. The page
    // falls back to the placeholder row while still showing the search in the note.
    const std::string page = studyListPageHTML(json::array({study("1", "P1")}), "p1");
    EXPECT_EQ(tbody(page), none);
    EXPECT_NE(page.find("<p class=\"note\">searchID: p1</p>"), std::string::npos);
}

TEST(StudyListPageTest, SearchMatchesTrimmedPatientIDExactly) {
    // " P1 " matches after trimming, and "P10" does not match even though it starts with P1.
    // Matching rows keep their input order.
    const json studies = json::array({study("1", " P1 "), study("2", "P10"), study("3", "P1")});
    const std::string rows = tbody(studyListPageHTML(studies, "P1"));
    EXPECT_NE(rows.find("study=1\""), std::string::npos);
    EXPECT_EQ(rows.find("study=2\""), std::string::npos);
    EXPECT_NE(rows.find("study=3\""), std::string::npos);
    EXPECT_LT(rows.find("study=1\""), rows.find("study=3\""));
}

TEST(StudyListPageTest, SearchTextIsEscapedInNote) {
    const std::string page = studyListPageHTML(json::array(), "<b>&'");
    EXPECT_NE(page.find("searchID: &lt;b&gt;&amp;&#39;</p>"), std::string::npos);
}

TEST(StudyListPageTest, HostileUIDStaysInsideTheLinks) {
    const std::string uid = "1');alert(document.domain);//&x=<b> y\"";
    const std::string rows = tbody(studyListPageHTML(json::array({study(uid, "P")}), ""));
    // The UID is percent-encoded byte by byte, so quotes, parentheses and angle brackets can
    // neither close the attribute nor form script.
    const std::string link = "/viewer.html?study=1%27%29%3Balert%28document.domain%29%3B%2F%2F%26x%3D%3Cb%3E%20y%22";
    EXPECT_EQ(rows.rfind("<tr data-href=\"" + link + "\">", 0), 0u) << rows;
    EXPECT_NE(rows.find("<a href=\"" + link + "\""), std::string::npos);
    EXPECT_EQ(rows.find("alert("), std::string::npos);
}

TEST(StudyListPageTest, ValuesAreEscapedOnce) {
    const std::string rows = tbody(studyListPageHTML(json::array({study("1", "A&B", "O'Brien<x>")}), ""));
    // Each special character appears as one entity, so "&" becomes "&amp;" and never "&amp;amp;".
    EXPECT_NE(rows.find("<td>A&amp;B</td><td>O&#39;Brien&lt;x&gt;</td>"), std::string::npos);
}

struct DateCase {
    const char* name;
    const char* stored;
    const char* shown;
};

// Any eight characters get slashes after the fourth and sixth, digits or not; other lengths are
// shown unchanged. The fullwidth row counts characters, not bytes: its first four characters are
// multi-byte, yet the value still counts as eight.
const DateCase kDateCases[] = {
    {"EightDigits", "20240131", "2024/01/31"}, {"EightNonDigits", "abcdefgh", "abcd/ef/gh"},
    {"DashedTen", "2024-01-31", "2024-01-31"}, {"Empty", "", ""},
    {"Seven", "2024013", "2024013"},           {"EightUnicode", "２０２４0131", "２０２４/01/31"},
};

class StudyDateTest : public testing::TestWithParam<DateCase> {};

TEST_P(StudyDateTest, FormatsOnlyEightCharacters) {
    const std::string rows = tbody(studyListPageHTML(json::array({study("1", "P", "N", GetParam().stored)}), ""));
    EXPECT_NE(rows.find(std::string("<td>N</td><td>") + GetParam().shown + "</td>"), std::string::npos) << rows;
}

INSTANTIATE_TEST_SUITE_P(Cases, StudyDateTest, testing::ValuesIn(kDateCases), RowName());

TEST(StudyListPageTest, MissingValuesShowDefaults) {
    const std::string rows = tbody(studyListPageHTML(json::array({json{{"studyUID", "9"}}}), ""));
    // Only the UID is given, so the text fields show empty and the series and instance counts show
    // 0.
    EXPECT_NE(rows.find("<td></td><td></td><td></td><td></td><td>0</td><td>0</td>"), std::string::npos) << rows;
}

TEST(StudyListPageTest, ErrorPageEscapesDescription) {
    EXPECT_EQ(studyListErrorPageHTML("no <db>"),
              "<html><body><h1>Study List Error</h1><p>no &lt;db&gt;</p></body></html>");
    // An empty description is replaced by "db query failed".
    EXPECT_EQ(studyListErrorPageHTML(""), "<html><body><h1>Study List Error</h1><p>db query failed</p></body></html>");
}

}  // namespace
