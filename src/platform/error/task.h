// The coroutine type of handlers, services, models and the pool.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace rollbook {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace rollbook
