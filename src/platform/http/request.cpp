#include "platform/http/request.h"

#include <boost/url/parse_query.hpp>

#include "platform/http/text.h"

namespace rollbook::http {

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

std::string Request::Query(std::string_view name) const {
  auto params = boost::urls::parse_query(raw_query_);
  if (!params) return {};
  for (auto param : *params) {
    if (param.key.decoded_size() != name.size()) continue;
    std::string key;
    param.key.decode({}, boost::urls::string_token::assign_to(key));
    if (key == name) {
      std::string value;
      boost::urls::encoding_opts opts;
      opts.space_as_plus = true;
      param.value.decode(opts, boost::urls::string_token::assign_to(value));
      return value;
    }
  }
  return {};
}

}  // namespace rollbook::http
