// The one translation unit that compiles Asio's TLS implementation (separate compilation).
#include <boost/asio/ssl/impl/src.hpp>
