/*
 * Reads the process's own figures from /proc and from system calls and writes them as metric
 * families. CollectProcess fetches the text, passes it to ParseProcStat and ParseBootTime, which
 * need no system access themselves, and converts ticks and pages to seconds and bytes. A source
 * that cannot be read or parsed costs only the families that depend on it; the others are still
 * written.
 */
#include "platform/metrics/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace rollbook::metrics {
namespace {

// The whole text must be digits: "12a", "-1" and an empty text give no value.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Runs of separators yield no empty words. The views point into `text`, which must outlive the
// result.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    at = text.find_first_not_of(" \n", at);
    if (at == std::string_view::npos) break;
    std::size_t end = text.find_first_of(" \n", at);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  // Reads until the stream ends, since files under /proc commonly report a size of 0.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Entries of /proc/self/fd, less the one open to read the directory itself.
std::optional<std::uint64_t> openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and ".."; the descriptors themselves are named by number.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // The test keeps the unsigned count from wrapping round when nothing was listed.
  return count > 0 ? count - 1 : 0;
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  // The process name stands in parentheses and may itself hold spaces or ")", so only the last ")"
  // marks its end.
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  // Field 3 (the state) is the first after the name; the kernel's numbering starts at 1.
  const std::vector<std::string_view> fields = words(text.substr(name_end + 1));
  auto field = [&](std::size_t kernel_number) -> std::optional<std::uint64_t> {
    // Field 14 is at index 11. A line too short for the field gives no value.
    if (kernel_number - 3 >= fields.size()) return std::nullopt;
    return number(fields[kernel_number - 3]);
  };
  auto user = field(14), system = field(15), start = field(22), vsize = field(23), rss = field(24);
  // All or nothing: one bad field discards the record, so no figure is reported as a false zero.
  if (!user || !system || !start || !vsize || !rss) return std::nullopt;
  return ProcStat{*user, *system, *start, *vsize, *rss};
}

std::optional<std::uint64_t> ParseBootTime(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // The space is part of the match, so only the exact key counts: "btime 1700000000" gives
    // 1700000000.
    if (line.starts_with("btime ")) return number(line.substr(6));
    at = end + 1;
  }
  return std::nullopt;
}

void CollectProcess(Exposition& out) {
  const auto ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  auto stat_text = readFile("/proc/self/stat");
  auto stat = stat_text ? ParseProcStat(*stat_text) : std::nullopt;
  // sysconf returns -1 on failure; this keeps such a value out of the divisions below.
  if (stat && ticks > 0) {
    out.Family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    // At 100 ticks per second, 250 user and 50 system ticks give 3 seconds.
    out.Sample("process_cpu_seconds_total", {},
               static_cast<double>(stat->user_ticks + stat->system_ticks) / ticks);
    out.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    out.Sample("process_resident_memory_bytes", {}, stat->resident_pages * page);
    out.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    out.Sample("process_virtual_memory_bytes", {}, stat->virtual_bytes);
    auto boot_text = readFile("/proc/stat");
    if (auto boot = boot_text ? ParseBootTime(*boot_text) : std::nullopt) {
      out.Family("process_start_time_seconds", "gauge",
                 "Start time of the process since unix epoch in seconds.");
      // `start_ticks` counts from boot, so the boot time is added: boot 1000 and 250 ticks at 100
      // per second give 1002.5.
      out.Sample("process_start_time_seconds", {},
                 static_cast<double>(*boot) + static_cast<double>(stat->start_ticks) / ticks);
    }
  }
  if (auto open = openDescriptors()) {
    out.Family("process_open_fds", "gauge", "Number of open file descriptors.");
    out.Sample("process_open_fds", {}, *open);
  }
  rlimit limit{};
  // This is the soft limit, the one in force. When it is unlimited there is no number to report
  // and the family is left out.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    out.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    out.Sample("process_max_fds", {}, static_cast<std::uint64_t>(limit.rlim_cur));
  }
}

}  // namespace rollbook::metrics
