// The standard process_* families, read from /proc/self when scraped: CPU time, memory, descriptors and the
// start time, with the names every Prometheus dashboard knows.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/metrics/exposition.h"

namespace rollbook::metrics {

// The fields of /proc/<pid>/stat that the families need, in the kernel's units.
struct ProcStat {
  std::uint64_t user_ticks = 0;
  std::uint64_t system_ticks = 0;
  std::uint64_t start_ticks = 0;  // since boot
  std::uint64_t virtual_bytes = 0;
  std::uint64_t resident_pages = 0;
};

// Reads /proc/<pid>/stat's text. The command name (field 2) may hold spaces and parentheses: the fields are
// counted from its last ")".
std::optional<ProcStat> ParseProcStat(std::string_view text);
// The boot time, in seconds since the epoch, from /proc/stat's "btime" line.
std::optional<std::uint64_t> ParseBootTime(std::string_view text);

// process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds and process_start_time_seconds of this process. A family whose source
// cannot be read is left out.
void CollectProcess(Exposition& out);

}  // namespace rollbook::metrics
