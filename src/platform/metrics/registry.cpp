/*
 * Runs collectors while holding the mutex that guards their list, so a collector must not call
 * back into its registry.
 */
#include "platform/metrics/registry.h"

namespace rollbook::metrics {

void Registry::Add(Collector collector) {
  std::lock_guard lock(mutex_);
  collectors_.push_back(std::move(collector));
}

std::string Registry::Scrape() const {
  Exposition out;
  std::lock_guard lock(mutex_);
  for (const Collector& collector : collectors_) collector(out);
  return out.Text();
}

}  // namespace rollbook::metrics
