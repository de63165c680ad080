/*
 * Builds the metrics text by appending to one string. Family writes the two header lines; Sample
 * and Histogram write whole sample lines through begin, which puts down name and labels and leaves
 * the value and line feed to them. Nothing here tracks which family is open, so the caller must
 * add a family's samples right after its Family call.
 */
#include "platform/metrics/exposition.h"

#include <cmath>

#include <fmt/format.h>

namespace rollbook::metrics {

void AppendLabelValue(std::string& out, std::string_view value) {
  // A single pass, so a backslash added as an escape is not escaped again.
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

void AppendValue(std::string& out, double value) {
  // Special values are spelled out because fmt would print "nan" and "inf".
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

namespace {

// Help text: backslash and line feed escaped (a double quote stays as it is).
void appendHelp(std::string& out, std::string_view help) {
  for (char c : help) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
}

}  // namespace

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  appendHelp(text_, help);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

void Exposition::begin(std::string_view name, Labels labels, Label extra) {
  text_ += name;
  // Without labels the braces are left out altogether.
  if (labels.size() == 0 && extra.name.empty()) return;
  // The first label opens the brace and later ones follow a comma, as in {a="1",b="2"}.
  char separator = '{';
  auto append = [&](const Label& label) {
    text_ += separator;
    separator = ',';
    text_ += label.name;
    text_ += "=\"";
    AppendLabelValue(text_, label.value);
    text_ += '"';
  };
  for (const Label& label : labels) append(label);
  if (!extra.name.empty()) append(extra);
  text_ += '}';
}

void Exposition::Sample(std::string_view name, Labels labels, std::uint64_t value) {
  begin(name, labels);
  fmt::format_to(std::back_inserter(text_), " {}\n", value);
}

void Exposition::Sample(std::string_view name, Labels labels, std::int64_t value) {
  begin(name, labels);
  fmt::format_to(std::back_inserter(text_), " {}\n", value);
}

void Exposition::Sample(std::string_view name, Labels labels, double value) {
  begin(name, labels);
  text_ += ' ';
  AppendValue(text_, value);
  text_ += '\n';
}

// Bounds must ascend for the running total to make sense. Bounds {1, 5} with counts {2, 3, 4} give
// buckets 2, 5 and, for +Inf, 9; `_count` is 9 as well.
void Exposition::Histogram(std::string_view name, Labels labels, std::span<const double> bounds,
                           std::span<const std::uint64_t> counts, double sum) {
  const std::string bucket = std::string(name) + "_bucket";
  std::uint64_t below = 0;  // cumulative: every observation at or under the bound
  std::string le;
  // Runs one step past the bounds, for the +Inf bucket.
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    // A count missing at the end of `counts` is taken as zero instead of being read out of range.
    below += i < counts.size() ? counts[i] : 0;
    le.clear();
    AppendValue(le, i < bounds.size() ? bounds[i] : INFINITY);
    // The label only views `le`, so the string must stay unchanged until begin has copied it.
    begin(bucket, labels, Label{"le", le});
    fmt::format_to(std::back_inserter(text_), " {}\n", below);
  }
  begin(std::string(name) + "_sum", labels);
  text_ += ' ';
  AppendValue(text_, sum);
  text_ += '\n';
  begin(std::string(name) + "_count", labels);
  fmt::format_to(std::back_inserter(text_), " {}\n", below);
}

}  // namespace rollbook::metrics
