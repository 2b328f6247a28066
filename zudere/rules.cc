#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "util/logging.h"
#include "zudere/catalogue.h"
#include "zudere/rule.h"

namespace zudere {
namespace {

using filter::Filter;

constexpr std::string_view kTorrentApplications[] = {
    "abc.exe",
    "anatomic.p2p.main.0.1.rc1.exe",
    "arctic.exe",
    "aria2c.exe",
    "azureus.exe",
    "biglybt.exe",
    "bit_che.exe",
    "bitcomet.exe",
    "bitcometservice.exe",
    "bitlord.exe",
    "bitpumnp.exe",
    "bitspirit.exe",
    "bittorrent.exe",
    "btdownloadgui.exe",
    "burst.exe",
    "deluge.exe",
    "fdm.exe",
    "flashget3.exe",
    "frostwire.exe",
    "graboid.exe",
    "limewire.exe",
    "miro.exe",
    "moopolice.exe",
    "oneswarm.exe",
    "popcorntimedesktop.exe",
    "qbittorrent.exe",
    "rufus.exe",
    "shareaza.exe",
    "somud.exe",
    "soulseekqt.exe",
    "swapper.exe",
    "t2e.exe",
    "thunder.exe",
    "thunderplatform.exe",
    "tixati.exe",
    "torrentrover.exe",
    "transmission-qt.exe",
    "tribler.exe",
    "utorrent.exe",
    "webtorrent.exe",
};

// Adds a process filter that redirects the named programs wherever they connect. `names` is a
// table or a braced list of names.
template <typename Names = std::initializer_list<std::string_view>>
void RedirectPrograms(Rule& rule, const Names& names) {
  const auto process = rule.AddProcess(std::make_shared<filter::Process>(Filter::REDIRECT));
  for (std::string_view name : names) process->AddName(name);
}

// The range texts are compiled in, so one that does not parse is a programming error.
void AddRange(filter::Process& process, const std::string& text) {
  std::string message;
  CHECK_EQ(process.AddCidr(text, message), CidrError::NONE) << message;
}

class WatchBBCiPlayer : public Rule {
 public:
  WatchBBCiPlayer() : Rule(1, "Watch BBC iPlayer", {1019}) {
    const auto dns = AddDns(std::make_shared<filter::Dns>(Filter::REDIRECT));
    // The service's own domains cover their sub-domains by suffix; the video delivery host is a
    // shared network's, so only that one name is taken.
    for (std::string_view domain : {"bbc.co.uk", "bbci.co.uk", "vod-dash-uk-live.akamaized.net"}) {
      dns->AddDomain(domain);
    }
  }
};

class RedirectAllComputer : public Rule {
 public:
  RedirectAllComputer() : Rule(2, "Redirect: All Computer", {}) {
    // Mail to port 25 rarely leaves a tunnel server, so it stays on the local network.
    AddProcess(std::make_shared<filter::Process>(Filter::IGNORE))->AddPort(25);

    const auto local = AddProcess(std::make_shared<filter::Process>(Filter::IGNORE));
    for (const char* range : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "239.255.255.250/32",
                              "255.255.255.255/32"}) {
      AddRange(*local, range);
    }

    // The empty domain matches every name, and a filter without conditions every connection.
    AddDns(std::make_shared<filter::Dns>(Filter::REDIRECT))->AddDomain("");
    AddProcess(std::make_shared<filter::Process>(Filter::REDIRECT));
  }
};

class RedirectGoogleChrome : public Rule {
 public:
  RedirectGoogleChrome() : Rule(3, "Redirect: Google Chrome", {}) {
    RedirectPrograms(*this, {"chrome.exe"});
  }
};

class RedirectMozillaFirefox : public Rule {
 public:
  RedirectMozillaFirefox() : Rule(4, "Redirect: Mozilla Firefox", {}) {
    RedirectPrograms(*this, {"firefox.exe", "palemoon.exe", "waterfox.exe"});
  }
};

class RedirectMicrosoftInternetExplorer : public Rule {
 public:
  RedirectMicrosoftInternetExplorer() : Rule(5, "Redirect: Microsoft Internet Explorer", {}) {
    RedirectPrograms(*this, {"iexplore.exe"});
  }
};

class RedirectMicrosoftEdge : public Rule {
 public:
  RedirectMicrosoftEdge() : Rule(6, "Redirect: Microsoft Edge", {}) {
    RedirectPrograms(*this, {"microsoftedgecp.exe", "microsoftedge.exe"});
  }
};

class RedirectTorrentApplications : public Rule {
 public:
  RedirectTorrentApplications() : Rule(7, "Redirect: Torrent Applications", {9, 11}) {
    RedirectPrograms(*this, kTorrentApplications);
  }
};

class RedirectSkype : public Rule {
 public:
  RedirectSkype() : Rule(8, "Redirect: Skype", {}) { RedirectPrograms(*this, {"skype.exe"}); }
};

class RedirectSmtp : public Rule {
 public:
  RedirectSmtp() : Rule(9, "Redirect: SMTP", {1020}) {
    // Mail submission ports only; port 25 is left to the local network.
    const auto submission = AddProcess(std::make_shared<filter::Process>(Filter::REDIRECT));
    submission->AddPort(465);
    submission->AddPort(587);
  }
};

}  // namespace

RuleCatalogue BuildRuleCatalogue() {
  return BuildCatalogue<Rule, WatchBBCiPlayer, RedirectAllComputer, RedirectGoogleChrome,
                        RedirectMozillaFirefox, RedirectMicrosoftInternetExplorer,
                        RedirectMicrosoftEdge, RedirectTorrentApplications, RedirectSkype,
                        RedirectSmtp>();
}

}  // namespace zudere
