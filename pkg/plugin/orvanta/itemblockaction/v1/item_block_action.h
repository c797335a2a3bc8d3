// The item block action interface: names the items that must be backed up
// together with an item. Served by the "v1.ItemBlockAction" service.
#pragma once

#include <string>
#include <vector>

#include "pkg/plugin/orvanta/shared.h"
#include "platform/errors/errors.h"

namespace pkg::plugin::orvanta::itemblockaction::v1 {

class ItemBlockAction : public virtual Plugin {
 public:
  virtual ~ItemBlockAction() = default;
  virtual platform::errors::Result<ResourceSelector> AppliesTo() = 0;
  virtual platform::errors::Result<std::vector<ResourceIdentifier>> GetRelatedItems(
      const Item& item, const Backup& backup) = 0;
  virtual std::string Name() = 0;
};

}  // namespace pkg::plugin::orvanta::itemblockaction::v1
