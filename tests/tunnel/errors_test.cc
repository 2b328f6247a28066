#include "common/errors.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/case_name.h"

namespace {

struct StrerrorCase {
  const char* name;
  int code;
  const char* text;
};

class VeviStrerror : public testing::TestWithParam<StrerrorCase> {};

TEST_P(VeviStrerror, GivesTheText) {
  EXPECT_STREQ(vevi_strerror(GetParam().code), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, VeviStrerror,
    testing::Values(StrerrorCase{"Eof", VEVI_EOF, "end of file"},
                    StrerrorCase{"Unknown", VEVI_UNKNOWN, "unknown error"},
                    StrerrorCase{"E2big", VEVI_E2BIG, "argument list too long"},
                    StrerrorCase{"Eacces", VEVI_EACCES, "permission denied"},
                    StrerrorCase{"Eafnosupport", VEVI_EAFNOSUPPORT, "address family not supported"},
                    StrerrorCase{"Eilseq", VEVI_EILSEQ, "illegal byte sequence"},
                    StrerrorCase{"Einval", VEVI_EINVAL, "invalid argument"},
                    StrerrorCase{"Enobufs", -4088, "no buffer space"},
                    StrerrorCase{"Eproto", -4087, "protocol error"},
                    StrerrorCase{"Eprotonosupport", VEVI_EPROTONOSUPPORT, "protocol not supported"},
                    // Codes outside the range are named, not mistaken for a neighbour.
                    StrerrorCase{"Seven", 7, "Unknown vevi error 7"},
                    StrerrorCase{"BelowRange", -4096, "Unknown vevi error -4096"},
                    StrerrorCase{"AboveRange", -4085, "Unknown vevi error -4085"}),
    testing_support::CaseName());

}  // namespace
