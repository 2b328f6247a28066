#ifndef ZUDERE_CATALOGUE_H_
#define ZUDERE_CATALOGUE_H_

#include <cstdint>
#include <map>
#include <memory>

namespace zudere {

// Builds one shared object of every entry class and keys it by the id it reports. Should two
// entries report the same id, the first one stays.
template <typename Base, typename... Entries>
std::map<int32_t, std::shared_ptr<Base>> BuildCatalogue() {
  std::map<int32_t, std::shared_ptr<Base>> catalogue;
  (
      [&catalogue] {
        std::shared_ptr<Base> entry = std::make_shared<Entries>();
        catalogue.emplace(entry->GetId(), std::move(entry));
      }(),
      ...);
  return catalogue;
}

}  // namespace zudere

#endif  // ZUDERE_CATALOGUE_H_
