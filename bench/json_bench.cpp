// The cost of writing a roster answer: 40 members, the shape GET /v1/student sends, with ASCII text as most
// names and addresses are, and with accented names.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "platform/json/json_writer.h"

namespace {

using rollbook::json::JsonWriter;

std::string roster(std::string_view name) {
  JsonWriter out(16 * 1024);
  out.BeginArray();
  for (int i = 0; i < 40; ++i) {
    out.BeginObject().Key("user_id").Int(100000 + i).Key("name").String(name);
    out.Key("email").String("alexandra.richardson@students.uni.example");
    out.Key("picture").String(
        "https://pictures.example.com/a/ACg8ocJxQ3kz7YpL0vN2mT5rW8bF1dH4sK6uE9gA2cX0jZ=s96-c");
    out.Key("student_id").String("6512345678").Key("withdrawn").Bool(false).Key("max_score").Int(100);
    out.EndObject();
  }
  return out.EndArray().Take();
}

void BM_RosterJson(benchmark::State& state, std::string_view name) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = roster(name);
    bytes += body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK_CAPTURE(BM_RosterJson, ascii, "Alexandra Richardson");
BENCHMARK_CAPTURE(BM_RosterJson, accented, "Ángela Müller-Sørensen");

}  // namespace
