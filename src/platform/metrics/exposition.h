// The Prometheus text exposition format, version 0.0.4: what GET /metrics answers. Families are written one
// at a time, each as its HELP and TYPE lines followed by all of its samples.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace rollbook::metrics {

// The content type of the text this writer makes.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

struct Label {
  std::string_view name;
  std::string_view value;
};

using Labels = std::initializer_list<Label>;

class Exposition {
 public:
  // Starts a family: `type` is "counter", "gauge" or "histogram". Names and label names are the caller's
  // constants (letters, digits and "_"); only label values and help text are escaped.
  void Family(std::string_view name, std::string_view type, std::string_view help);

  void Sample(std::string_view name, Labels labels, std::uint64_t value);
  void Sample(std::string_view name, Labels labels, std::int64_t value);
  void Sample(std::string_view name, Labels labels, double value);

  // A histogram's samples: `counts` holds each bucket's own count, one per bound and one more for the
  // observations above the last bound. Written as cumulative `_bucket` samples (the last `le="+Inf"`), then
  // `_sum` and `_count`.
  void Histogram(std::string_view name, Labels labels, std::span<const double> bounds,
                 std::span<const std::uint64_t> counts, double sum);

  const std::string& Text() const { return text_; }

 private:
  // The name and the `{...}` part, `extra` last when it has a name.
  void begin(std::string_view name, Labels labels, Label extra = {});

  std::string text_;
};

// A label value as the format wants it: backslash, double quote and line feed escaped.
void AppendLabelValue(std::string& out, std::string_view value);
// A sample value: the shortest decimal that reads back the same; +Inf, -Inf and NaN by name.
void AppendValue(std::string& out, double value);

}  // namespace rollbook::metrics
