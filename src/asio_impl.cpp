// The one translation unit that compiles Asio's and Beast's non-template code
// (separate compilation keeps every other file light).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
