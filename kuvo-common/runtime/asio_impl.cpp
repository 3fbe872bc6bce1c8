// asio's implementation, compiled once for the whole engine (ASIO_SEPARATE_COMPILATION).
#include <asio/impl/src.hpp>
