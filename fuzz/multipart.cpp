// The multipart reader fed in pieces, and the Content-Type rule that finds its boundary. The input is four
// piece lengths (see pieces.h), a Content-Type value up to the first line feed, then the body. A value that
// names no valid multipart boundary is itself used as the boundary. Whatever the pieces, the reader must
// tell the same parts, ranges and errors as when it is given the body whole.
#include "platform/form/multipart_reader.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pieces.h"

namespace {

using namespace rollbook;

// Writes down what the reader reports; a field named "stop" is refused, as a handler's sink may refuse.
class Recorder : public form::PartSink {
 public:
  explicit Recorder(std::uint64_t body_size) : body_size_(body_size) {}

  Status Field(std::string_view name, std::string_view value) override {
    events.push_back("field " + std::string(name) + "=" + std::string(value));
    if (name == "stop") return Fail("stopped by the sink");
    return {};
  }
  Status File(std::string_view name, std::string_view filename, form::BodyRange range) override {
    FUZZ_CHECK(range.offset <= body_size_ && range.length <= body_size_ - range.offset);
    events.push_back("file " + std::string(name) + ":" + std::string(filename) + "@" +
                     std::to_string(range.offset) + "+" + std::to_string(range.length));
    return {};
  }

  std::vector<std::string> events;

 private:
  std::uint64_t body_size_;
};

struct Outcome {
  std::vector<std::string> events;
  std::string error;  // empty when the body was read to its close delimiter
};

template <class FeedAll>
Outcome read(std::string_view boundary, std::uint64_t body_size, FeedAll feed_all) {
  form::MultipartReader reader(boundary);
  Recorder sink(body_size);
  Status status = feed_all(reader, sink);
  if (status) status = reader.Finish(sink);
  // After an error every call gives the same error.
  if (!status) {
    Status again = reader.Finish(sink);
    FUZZ_CHECK(!again && again.error().text == status.error().text);
  }
  return {std::move(sink.events), status ? std::string() : status.error().text};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  fuzz::Framed frame = fuzz::SplitFrame(bytes, size);
  const std::size_t cut = frame.data.find('\n');
  if (cut == std::string_view::npos) {
    (void)form::MultipartBoundary(frame.data);
    return 0;
  }
  const std::string_view content_type = frame.data.substr(0, cut);
  frame.data.remove_prefix(cut + 1);
  const std::optional<std::string> found = form::MultipartBoundary(content_type);
  if (found) FUZZ_CHECK(form::IsValidBoundary(*found));
  const std::string boundary = found ? *found : std::string(content_type);

  const Outcome pieces =
      read(boundary, frame.data.size(), [&](form::MultipartReader& reader, Recorder& sink) {
        Status status;
        fuzz::ForEachPiece(frame, [&](std::string_view piece, std::size_t offset) {
          status = reader.Feed(piece, offset, sink);
          return status.has_value();
        });
        return status;
      });
  const Outcome whole = read(boundary, frame.data.size(), [&](form::MultipartReader& reader, Recorder& sink) {
    return reader.Feed(frame.data, 0, sink);
  });
  FUZZ_CHECK(pieces.events == whole.events);
  FUZZ_CHECK(pieces.error == whole.error);
  return 0;
}
