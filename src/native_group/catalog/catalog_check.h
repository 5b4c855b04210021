#pragma once
// The songs a group command's native preparation uses: the bound songs when the command still stands on
// the bound queue at an entry they cover, otherwise songs built from the local catalogue for the command's
// entry (and every later one of an automatic queue), checked against the group's timing and converted to
// the entry's rate. Pure; a refusal is one short English text.

#include <span>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "native_group/records/group_records.h"

namespace gw::native_group_catalog {

struct CatalogMatch {
  json::Value queue;               // the queue plan the songs are for
  std::vector<json::Value> songs;  // set-list songs, one per entry from the command's on
};

// `songs` and `plan` are the binding's songs and accepted queue, `catalog` its local catalogue and
// `transport` the command's action.
Result<CatalogMatch> validate_against_catalog(std::span<const json::Value> songs, const json::Value& plan,
                                              std::span<const native_group::Resource> catalog,
                                              const json::Value& transport);

}  // namespace gw::native_group_catalog
