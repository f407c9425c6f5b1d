// What an accept loop makes of a connection's first bytes: a phone's whole request (the session
// then reads nothing beyond them), one that may still grow, or no phone's request at all.
#include "HttpFraming.h"

#include <gtest/gtest.h>

#include <string>

namespace telvina {

namespace {

constexpr std::size_t maxPostBody = 64 * 1024;

struct st_StartCase {
    const char* name;
    std::string bytes;
    eRequestStart start;
};

void PrintTo(const st_StartCase& c, std::ostream* out) { *out << c.name; }

class RequestStart : public ::testing::TestWithParam<st_StartCase> {};

TEST_P(RequestStart, IsJudgedAsTheSessionWouldReadIt) {
    EXPECT_EQ(requestStart(GetParam().bytes, maxPostBody), GetParam().start);
}

const std::string getLine = "GET /?extension=201&action=onIncomingCall&local=201&remote=555 HTTP/1.1\r\n";

INSTANTIATE_TEST_SUITE_P(
    Rows, RequestStart,
    ::testing::Values(
        st_StartCase{"nothingYet", "", eRequestStart::incomplete},
        st_StartCase{"partOfGet", "GE", eRequestStart::incomplete},
        st_StartCase{"partOfPost", "POS", eRequestStart::incomplete},
        st_StartCase{"requestLineOnly", getLine, eRequestStart::incomplete},
        st_StartCase{"headerWithoutItsLineEnd", getLine + "Host: phone\r\n\r", eRequestStart::incomplete},
        st_StartCase{"wholeGet", getLine + "Host: phone\r\n\r\n", eRequestStart::whole},
        st_StartCase{"wholeGetWithBareLineFeeds", "GET /?a HTTP/1.1\nHost: p\n\n", eRequestStart::whole},
        // A session ends the headers at a line that begins with CR, whatever follows it.
        st_StartCase{"headersEndAtALineBeginningWithCr", getLine + "\rX\n", eRequestStart::whole},
        st_StartCase{"getWithoutVersion", "GETX\r\n\r\n", eRequestStart::whole},
        st_StartCase{"postWithoutBody", "POST / HTTP/1.1\r\n\r\n", eRequestStart::whole},
        st_StartCase{"postBodyComplete", "POST / HTTP/1.1\r\ncontent-length:5\r\n\r\nabcde", eRequestStart::whole},
        st_StartCase{"postBodyShort", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcd", eRequestStart::incomplete},
        // Bodies that the session refuses without reading them.
        st_StartCase{"postBodyTooLong", "POST / HTTP/1.1\r\nContent-Length: 70000\r\n\r\n", eRequestStart::whole},
        st_StartCase{"postChunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", eRequestStart::whole},
        st_StartCase{"postLengthsDiffer", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
                     eRequestStart::whole},
        st_StartCase{"postLengthNoNumber", "POST / HTTP/1.1\r\nContent-Length: five\r\n\r\n", eRequestStart::whole},
        st_StartCase{"stliHello", "STLI\r\n", eRequestStart::other},
        st_StartCase{"stliBeforeItsLineEnd", "MonitorSt", eRequestStart::other},
        st_StartCase{"lowerCaseGet", "get / HTTP/1.1\r\n\r\n", eRequestStart::other},
        st_StartCase{"shortLineThatIsNoMethod", "GE\r\n", eRequestStart::other},
        st_StartCase{"emptyLine", "\r\n", eRequestStart::other}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

} // namespace telvina
