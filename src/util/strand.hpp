#pragma once
// A strand of its own for a long-lived task, wherever its starter runs.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace relay::util {

// A new strand over the executor beneath `executor`: a task started from a
// request's strand gets one of its own, not one nested in (and serialised
// with) the request's.
inline boost::asio::strand<boost::asio::any_io_executor> own_strand(const boost::asio::any_io_executor& executor) {
  namespace asio = boost::asio;
  if (auto* s = executor.target<asio::strand<asio::io_context::executor_type>>())
    return asio::make_strand(asio::any_io_executor(s->get_inner_executor()));
  if (auto* s = executor.target<asio::strand<asio::any_io_executor>>()) return asio::make_strand(s->get_inner_executor());
  return asio::make_strand(executor);
}

}  // namespace relay::util
