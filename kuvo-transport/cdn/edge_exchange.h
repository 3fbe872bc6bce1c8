#pragma once
// What the cdn channel's uploads and downloads need of an HTTP/2 connection to the CDN
// edge: send one request, get its status and read its body. The edge connection
// implements it over HTTP/2; tests script the edge behind it.
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kuvo-common/engine_error.h"
#include "kuvo-transport/cdn/record.h"

namespace kuvo_transport::cdn {

using EdgeHeaders = std::vector<std::pair<std::string, std::string>>;

struct EdgeRequest {
  std::string method;   // "POST" or "GET"
  std::string url;      // "https://host/path"
  EdgeHeaders headers;  // in the order they leave
  SharedRecord body;    // null: no body
};

class EdgeBody {
 public:
  virtual ~EdgeBody() = default;
  // The next bytes of the body (at most `max`); empty at its end.
  virtual asio::awaitable<kuvo_common::EngineResult<std::vector<std::uint8_t>>> read(std::size_t max) = 0;
};

struct EdgeResponse {
  int status = 0;
  std::unique_ptr<EdgeBody> body;  // dropping it releases the response
};

class EdgeSender {
 public:
  virtual ~EdgeSender() = default;
  // Sends the request and waits for the response head. A failure means the connection
  // could not carry it: the caller forgets the connection.
  virtual asio::awaitable<kuvo_common::EngineResult<EdgeResponse>> send(EdgeRequest request) = 0;
};

// Opens a new connection to the edge.
using EdgeConnect = std::function<asio::awaitable<kuvo_common::EngineResult<std::shared_ptr<EdgeSender>>>()>;

}  // namespace kuvo_transport::cdn
