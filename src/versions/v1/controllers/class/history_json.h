// A class's recorded operations as the history and the change feed show them (JSON).
#pragma once

#include <string>
#include <vector>

#include "versions/v1/models/history/history_model.h"

namespace rollbook::v1 {

// The history's page: an array of operations, each with its changes.
std::string HistoryJson(const std::vector<HistoryOperation>& ops);

// One entry of the change feed: its operation as the history shows it, with the entry's changes only, and
// "counts" of what they did.
std::string FeedEntryJson(const FeedEntry& entry);

}  // namespace rollbook::v1
