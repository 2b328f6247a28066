// What removes the backend's rules, read off listings like those `nft -a list ruleset` prints.
#include "filterdriver/netfilter/ruleset_removal.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using filterdriver::netfilter::RemovalBatch;

struct RemovalCase {
  const char* name;
  const char* listing;
  const char* batch;
};

class RemovalBatchTest : public testing::TestWithParam<RemovalCase> {};

TEST_P(RemovalBatchTest, RemovesOursAndNothingElse) {
  EXPECT_EQ(RemovalBatch(GetParam().listing, "zudere", "ZUDERE"), GetParam().batch);
}

constexpr char kOursOnly[] = R"(table inet zudere { # handle 3
	chain decided { # handle 1
		type filter hook output priority mangle + 1; policy accept;
		meta mark & 0x000000ff != 0x00000000 ct mark set meta mark & 0x000000ff | 0x00000100 # handle 4
	}
}
table ip mangle { # handle 4
	chain ZUDERE { # handle 1
		meta mark & 0x10000000 == 0x10000000 counter packets 0 bytes 0 return # handle 2
		meta l4proto udp counter packets 1 bytes 277 queue num 0 bypass # handle 3
	}
	chain OUTPUT { # handle 4
		type route hook output priority mangle; policy accept;
		counter packets 60 bytes 4407 jump ZUDERE # handle 5
	}
}# Warning: table ip mangle is managed by iptables-nft, do not touch!
table ip6 mangle { # handle 5
	chain ZUDERE { # handle 1
		meta l4proto udp counter packets 0 bytes 0 queue num 0 bypass # handle 3
	}
	chain OUTPUT { # handle 4
		type route hook output priority mangle; policy accept;
		counter packets 0 bytes 0 jump ZUDERE # handle 5
	}
}
)";

constexpr char kSharedMangle[] = R"(table ip mangle { # handle 9
	chain ZUDERE { # handle 1
		meta l4proto udp counter packets 0 bytes 0 queue num 0 bypass # handle 3
	}
	chain OUTPUT { # handle 2
		type route hook output priority mangle; policy accept;
		counter packets 0 bytes 0 jump ZUDERE # handle 5
		counter packets 0 bytes 0 jump ZUDERE # handle 8
		tcp dport 9 counter packets 0 bytes 0 accept # handle 6
	}
}
)";

constexpr char kDroppingPolicy[] = R"(table ip mangle { # handle 9
	chain OUTPUT { # handle 2
		type route hook output priority mangle; policy drop;
		counter packets 0 bytes 0 jump ZUDERE # handle 5
	}
}
)";

constexpr char kOthersOnly[] = R"(table ip mangle { # handle 9
	chain OUTPUT { # handle 2
		type route hook output priority mangle; policy accept;
		tcp dport 9 counter packets 0 bytes 0 accept # handle 6
	}
}
table inet zudere2 { # handle 10
}
)";

INSTANTIATE_TEST_SUITE_P(
    Listings, RemovalBatchTest,
    testing::Values(
        RemovalCase{"Nothing", "", ""},
        RemovalCase{"OursOnly", kOursOnly,
                    "delete table inet zudere\ndelete table ip mangle\ndelete table ip6 mangle\n"},
        RemovalCase{"MangleSharedWithOthersKeepsTheirRules", kSharedMangle,
                    "delete rule ip mangle OUTPUT handle 5\ndelete rule ip mangle OUTPUT handle 8\n"
                    "flush chain ip mangle ZUDERE\ndelete chain ip mangle ZUDERE\n"},
        RemovalCase{"BaseChainThatDropsIsNotOurs", kDroppingPolicy,
                    "delete rule ip mangle OUTPUT handle 5\n"},
        RemovalCase{"OthersOnly", kOthersOnly, ""}),
    [](const testing::TestParamInfo<RemovalCase>& row) { return std::string(row.param.name); });

}  // namespace
