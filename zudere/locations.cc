/*
 * Declares the built-in tunnel servers, one subclass each, whose constructor fixes the id, the
 * label and the IPv4 text, and gathers them into the catalogue. Every address goes through the
 * checking text constructor, so a malformed one ends the process as soon as the catalogue is
 * built. The locations file can replace any of these ids by id and can add new ones.
 */
#include "zudere/catalogue.h"
#include "zudere/location.h"

namespace zudere {
namespace {

// Servers live in the documentation range 203.0.113.0/24, which only the lab routes.

class AustraliaSydney : public Location {
 public:
  // The city servers take ids 1 to 22. The catalogue is a map, so it is ordered by id and not by
  // the order of declaration.
  AustraliaSydney() : Location(1, "Australia, Sydney", "203.0.113.1") {}
};

class CanadaToronto : public Location {
 public:
  CanadaToronto() : Location(2, "Canada, Toronto", "203.0.113.2") {}
};

class CanadaVancouver : public Location {
 public:
  CanadaVancouver() : Location(3, "Canada, Vancouver", "203.0.113.3") {}
};

class FinlandHelsinki : public Location {
 public:
  FinlandHelsinki() : Location(4, "Finland, Helsinki", "203.0.113.4") {}
};

class FranceParis : public Location {
 public:
  FranceParis() : Location(5, "France, Paris", "203.0.113.5") {}
};

class GermanyFrankfurt : public Location {
 public:
  GermanyFrankfurt() : Location(6, "Germany, Frankfurt", "203.0.113.6") {}
};

class JapanTokyo : public Location {
 public:
  JapanTokyo() : Location(7, "Japan, Tokyo", "203.0.113.7") {}
};

class NewZealandAuckland : public Location {
 public:
  NewZealandAuckland() : Location(8, "New Zealand, Auckland", "203.0.113.8") {}
};

class NetherlandsAmsterdam : public Location {
 public:
  NetherlandsAmsterdam() : Location(9, "Netherlands, Amsterdam", "203.0.113.9") {}
};

class SingaporeSingapore : public Location {
 public:
  SingaporeSingapore() : Location(10, "Singapore, Singapore", "203.0.113.10") {}
};

class SwitzerlandGeneva : public Location {
 public:
  SwitzerlandGeneva() : Location(11, "Switzerland, Geneva", "203.0.113.11") {}
};

class UKLondon : public Location {
 public:
  UKLondon() : Location(12, "UK, London", "203.0.113.12") {}
};

class USAAtlanta : public Location {
 public:
  USAAtlanta() : Location(13, "USA, Atlanta", "203.0.113.13") {}
};

class USAChicago : public Location {
 public:
  USAChicago() : Location(14, "USA, Chicago", "203.0.113.14") {}
};

class USADallas : public Location {
 public:
  USADallas() : Location(15, "USA, Dallas", "203.0.113.15") {}
};

class USALosAngeles : public Location {
 public:
  USALosAngeles() : Location(16, "USA, Los Angeles", "203.0.113.16") {}
};

// Carries the Los Angeles label, but is a server of its own.
class USAMiami : public Location {
 public:
  USAMiami() : Location(17, "USA, Los Angeles", "203.0.113.17") {}
};

class USASeattle : public Location {
 public:
  USASeattle() : Location(18, "USA, Seattle", "203.0.113.18") {}
};

class USANewYork : public Location {
 public:
  USANewYork() : Location(19, "USA, New York", "203.0.113.19") {}
};

class HongKongHongKong : public Location {
 public:
  HongKongHongKong() : Location(20, "Hong Kong, Hong Kong", "203.0.113.20") {}
};

class SwedenStockholm : public Location {
 public:
  SwedenStockholm() : Location(21, "Sweden, Stockholm", "203.0.113.21") {}
};

class ItalyRome : public Location {
 public:
  ItalyRome() : Location(22, "Italy, Rome", "203.0.113.22") {}
};

// This is not a city. Preset 1 names id 1019 as its own location, so applying that preset sends
// its traffic here whatever location is requested.
class WatchBBCiPlayer : public Location {
 public:
  WatchBBCiPlayer() : Location(1019, "Watch BBC iPlayer", "203.0.113.119") {}
};

// Preset 9 names id 1020 as its own location. Preset 2 applies preset 9 first, so this server also
// receives mail submission traffic under the all-computer preset.
class RedirectSmtp : public Location {
 public:
  RedirectSmtp() : Location(1020, "Redirect: SMTP", "203.0.113.120") {}
};

}  // namespace

LocationCatalogue BuildLocationCatalogue() {
  // Only the classes listed here reach the catalogue; a class that is declared above but left out
  // of this list is never built.
  return BuildCatalogue<Location, AustraliaSydney, CanadaToronto, CanadaVancouver, FinlandHelsinki,
                        FranceParis, GermanyFrankfurt, JapanTokyo, NewZealandAuckland,
                        NetherlandsAmsterdam, SingaporeSingapore, SwitzerlandGeneva, UKLondon,
                        USAAtlanta, USAChicago, USADallas, USALosAngeles, USAMiami, USASeattle,
                        USANewYork, HongKongHongKong, SwedenStockholm, ItalyRome, WatchBBCiPlayer,
                        RedirectSmtp>();
}

}  // namespace zudere
