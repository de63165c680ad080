// The two ways the engine takes a request body from Beast's parser: stored in a RequestBody (memory, then
// disk), or read and dropped.
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include "platform/http/request_body.h"

namespace rollbook::http {

// Lets Beast's parser store the body in a RequestBody, which moves to disk once it grows large.
struct SpoolBody {
  using value_type = RequestBody;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      ec = {};
      if (length && !body_.Expect(*length)) ec = make_error_code(boost::beast::errc::io_error);
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t total = 0;
      for (auto buffer : boost::beast::buffers_range_ref(buffers)) {
        if (!body_.Append({static_cast<const char*>(buffer.data()), buffer.size()})) {
          ec = make_error_code(boost::beast::errc::io_error);
          return total;
        }
        total += buffer.size();
      }
      ec = {};
      return total;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// The body of a request that no route takes: read and dropped, so that it costs neither memory nor disk.
struct DiscardBody {
  struct value_type {};

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      return boost::beast::buffer_bytes(buffers);
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }
  };
};

}  // namespace rollbook::http
