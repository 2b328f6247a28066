// What removes the backend's rules, read off listings like those `nft -j list ruleset` prints
// (shortened to the members removal reads).
#include "filterdriver/netfilter/ruleset_removal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using filterdriver::netfilter::RemovalBatch;

// One row gives a listing and the batch text it must produce, or nullopt where the listing cannot
// be read at all.
struct RemovalCase {
  const char* name;
  const char* listing;
  std::optional<std::string> batch;
};

class RemovalBatchTest : public testing::TestWithParam<RemovalCase> {};

TEST_P(RemovalBatchTest, RemovesOursAndNothingElse) {
  // "zudere" names the backend's inet table and "ZUDERE" its chain in the mangle tables. The
  // optional comparison keeps "" (a readable listing with nothing to remove) apart from nullopt.
  EXPECT_EQ(RemovalBatch(GetParam().listing, "zudere", "ZUDERE"), GetParam().batch);
}

// A listing that holds only metainfo yields an empty batch, not nullopt.
constexpr char kEmpty[] = R"({"nftables": [{"metainfo": {"json_schema_version": 1}}]})";

// Everything in these three tables is the backend's: its own table, the ZUDERE chains, and OUTPUT
// base chains with an accept policy whose only rules jump to ZUDERE (counters aside). Whole tables
// are therefore deleted, as the expected batch of three deletes shows.
constexpr char kOursOnly[] = R"({"nftables": [
{"metainfo": {"version": "1.0.6", "json_schema_version": 1}},
{"table": {"family": "inet", "name": "zudere", "handle": 3}},
{"chain": {"family": "inet", "table": "zudere", "name": "decided", "handle": 1, "type": "filter",
  "hook": "output", "prio": -149, "policy": "accept"}},
{"rule": {"family": "inet", "table": "zudere", "chain": "decided", "handle": 4, "expr": []}},
{"table": {"family": "ip", "name": "mangle", "handle": 4}},
{"chain": {"family": "ip", "table": "mangle", "name": "ZUDERE", "handle": 1}},
{"chain": {"family": "ip", "table": "mangle", "name": "OUTPUT", "handle": 4, "type": "route",
  "hook": "output", "prio": -150, "policy": "accept"}},
{"rule": {"family": "ip", "table": "mangle", "chain": "ZUDERE", "handle": 2,
  "expr": [{"counter": {"packets": 0, "bytes": 0}}, {"return": null}]}},
{"rule": {"family": "ip", "table": "mangle", "chain": "OUTPUT", "handle": 5,
  "expr": [{"counter": {"packets": 60, "bytes": 4407}}, {"jump": {"target": "ZUDERE"}}]}},
{"table": {"family": "ip6", "name": "mangle", "handle": 5}},
{"chain": {"family": "ip6", "table": "mangle", "name": "ZUDERE", "handle": 1}},
{"chain": {"family": "ip6", "table": "mangle", "name": "OUTPUT", "handle": 4, "type": "route",
  "hook": "output", "prio": -150, "policy": "accept"}},
{"rule": {"family": "ip6", "table": "mangle", "chain": "OUTPUT", "handle": 5,
  "expr": [{"jump": {"target": "ZUDERE"}}]}}
]})";

// Someone else's rule and an untranslatable match of theirs share the mangle table.
constexpr char kSharedMangle[] = R"({"nftables": [
{"table": {"family": "ip", "name": "mangle", "handle": 9}},
{"chain": {"family": "ip", "table": "mangle", "name": "ZUDERE", "handle": 1}},
{"chain": {"family": "ip", "table": "mangle", "name": "OUTPUT", "handle": 2, "type": "route",
  "hook": "output", "prio": -150, "policy": "accept"}},
{"rule": {"family": "ip", "table": "mangle", "chain": "ZUDERE", "handle": 3, "expr": []}},
{"rule": {"family": "ip", "table": "mangle", "chain": "OUTPUT", "handle": 5,
  "expr": [{"jump": {"target": "ZUDERE"}}]}},
{"rule": {"family": "ip", "table": "mangle", "chain": "OUTPUT", "handle": 8,
  "expr": [{"jump": {"target": "ZUDERE"}}]}},
{"rule": {"family": "ip", "table": "mangle", "chain": "OUTPUT", "handle": 6,
  "expr": [{"xt": {"type": "match", "name": "statistic"}}, {"accept": null}]}}
]})";

// The OUTPUT chain's drop policy makes it someone else's, so only the jump rule (handle 5) goes
// and the table stays. The listing has no ZUDERE chain, so no chain is flushed or deleted.
constexpr char kDroppingPolicy[] = R"({"nftables": [
{"table": {"family": "ip", "name": "mangle", "handle": 9}},
{"chain": {"family": "ip", "table": "mangle", "name": "OUTPUT", "handle": 2, "type": "route",
  "hook": "output", "prio": -150, "policy": "drop"}},
{"rule": {"family": "ip", "table": "mangle", "chain": "OUTPUT", "handle": 5,
  "expr": [{"jump": {"target": "ZUDERE"}}]}}
]})";

// An empty chain of someone else's is theirs all the same.
constexpr char kOthersEmptyChain[] = R"({"nftables": [
{"table": {"family": "ip6", "name": "mangle", "handle": 9}},
{"chain": {"family": "ip6", "table": "mangle", "name": "ZUDERE", "handle": 1}},
{"chain": {"family": "ip6", "table": "mangle", "name": "THEIRS", "handle": 2}}
]})";

// Nothing here is ours: OUTPUT holds a plain accept rule, "zudere2" has another name, and the
// ip-family "zudere" is not the inet table, so the batch is empty.
constexpr char kOthersOnly[] = R"({"nftables": [
{"table": {"family": "ip", "name": "mangle", "handle": 9}},
{"chain": {"family": "ip", "table": "mangle", "name": "OUTPUT", "handle": 2, "type": "route",
  "hook": "output", "prio": -150, "policy": "accept"}},
{"rule": {"family": "ip", "table": "mangle", "chain": "OUTPUT", "handle": 6,
  "expr": [{"accept": null}]}},
{"table": {"family": "inet", "name": "zudere2", "handle": 10}},
{"table": {"family": "ip", "name": "zudere", "handle": 11}}
]})";

// In the shared case the jump rules are deleted before ZUDERE, which is flushed and then deleted,
// since nft refuses to delete a chain that is still jumped to or not empty. The other user's rule
// (handle 6) stays. Text, truncated JSON and a missing "nftables" key all give nullopt. Each test
// is named after its row's name.
INSTANTIATE_TEST_SUITE_P(
    Listings, RemovalBatchTest,
    testing::Values(
        RemovalCase{"Nothing", kEmpty, ""},
        RemovalCase{"OursOnly", kOursOnly,
                    "delete table inet zudere\ndelete table ip mangle\ndelete table ip6 mangle\n"},
        RemovalCase{"MangleSharedWithOthersKeepsTheirRules", kSharedMangle,
                    "delete rule ip mangle OUTPUT handle 5\ndelete rule ip mangle OUTPUT handle 8\n"
                    "flush chain ip mangle ZUDERE\ndelete chain ip mangle ZUDERE\n"},
        RemovalCase{"BaseChainThatDropsIsNotOurs", kDroppingPolicy,
                    "delete rule ip mangle OUTPUT handle 5\n"},
        RemovalCase{"OthersEmptyChainKeepsTheTable", kOthersEmptyChain,
                    "flush chain ip6 mangle ZUDERE\ndelete chain ip6 mangle ZUDERE\n"},
        RemovalCase{"OthersOnly", kOthersOnly, ""},
        // Not a listing: nothing is removed rather than guessed at.
        RemovalCase{"TextListing", "table inet zudere { # handle 3\n}\n", std::nullopt},
        RemovalCase{"CutShort", R"({"nftables": [{"table": {"family": "inet")", std::nullopt},
        RemovalCase{"NoRuleset", R"({"tables": []})", std::nullopt}),
    [](const testing::TestParamInfo<RemovalCase>& row) { return std::string(row.param.name); });

}  // namespace
