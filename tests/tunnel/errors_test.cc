/*
 * Checks that doze_strerror gives the expected text for each code in a table. The table covers the
 * library's own codes, two literal codes (-4088 and -4087) that get the library's own wording,
 * libuv codes that must still get libuv's wording, and codes just outside those literals or
 * positive, which fall to the generic unknown-system-error text. Each row becomes one
 * parameterized case.
 */
#include "doze/errors.h"

#include <gtest/gtest.h>
#include <uv.h>

#include <string>

#include "tests/support/case_name.h"

namespace {

// One row: code is passed to doze_strerror, and text is the exact string it must return.
struct StrerrorCase {
  const char* name;
  int code;
  const char* text;
};

class DozeStrerror : public testing::TestWithParam<StrerrorCase> {};

TEST_P(DozeStrerror, GivesTheText) {
  // EXPECT_STREQ compares characters, so the returned pointer may point to any storage that holds
  // the same text.
  EXPECT_STREQ(doze_strerror(GetParam().code), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, DozeStrerror,
    testing::Values(StrerrorCase{"Eof", DOZE_EOF, "end of file"},
                    StrerrorCase{"Unknown", DOZE_UNKNOWN, "unknown error"},
                    StrerrorCase{"E2big", DOZE_E2BIG, "argument list too long"},
                    StrerrorCase{"Eacces", DOZE_EACCES, "permission denied"},
                    StrerrorCase{"Eafnosupport", DOZE_EAFNOSUPPORT, "address family not supported"},
                    StrerrorCase{"Eilseq", DOZE_EILSEQ, "illegal byte sequence"},
                    StrerrorCase{"Einval", DOZE_EINVAL, "invalid argument"},
                    StrerrorCase{"Enobufs", -4088, "no buffer space"},
                    StrerrorCase{"Eproto", -4087, "protocol error"},
                    StrerrorCase{"Eprotonosupport", DOZE_EPROTONOSUPPORT, "protocol not supported"},
                    // Every other code is libuv's, not mistaken for a neighbour of ours.
                    StrerrorCase{"LibuvEnobufs", UV_ENOBUFS, "no buffer space available"},
                    StrerrorCase{"LibuvEcanceled", UV_ECANCELED, "operation canceled"},
                    StrerrorCase{"BelowRange", -4096, "Unknown system error -4096"},
                    StrerrorCase{"AboveRange", -4085, "Unknown system error -4085"},
                    StrerrorCase{"Positive", 7, "Unknown system error 7"}),
    testing_support::CaseName());

}  // namespace
