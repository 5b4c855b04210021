#pragma once
// The local group catalogue: this member's prepared songs, one per occurrence of a track in a queue, so
// that a later queue holding the same occurrence finds its song without the front end sending it again.

#include <span>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "native_group/records/group_records.h"

namespace gw::native_group_plan {

// At most 256 records, each (trackId, occurrence) once, each song fitting its record, and at most 4 MiB
// of songs as compact JSON.
Status validate_local_catalog(std::span<const native_group::Resource> records);

// Replaces or adds the record of every song's queue occurrence. The plan and songs must already have
// passed validate_group_resource_plan.
Result<std::vector<native_group::Resource>> register_catalog_resources(std::vector<native_group::Resource> catalog,
                                                                       const json::Value& plan,
                                                                       std::span<const json::Value> songs);

}  // namespace gw::native_group_plan
