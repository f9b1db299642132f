// The raw connection under a request, for protocols that take the socket over after the HTTP
// request head (websockets: boost::beast::websocket::stream<tcp::socket&> ws(c->socket);
// ws.accept(c->request)). Only the translation units of such protocols include this header.
#pragma once

#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>

#include "http/response.hpp"

namespace vd::http {

struct TakenConnection {
  boost::asio::ip::tcp::socket& socket;
  // Bytes already read from the socket after the request head.
  boost::beast::flat_buffer& buffer;
  const boost::beast::http::request<boost::beast::http::buffer_body>& request;
};

// Hands the connection of a server request over to the caller. From then on the server writes
// nothing on it and closes it when the handler returns. Empty when `w` is not a server response or
// a response has already been started.
std::optional<TakenConnection> take_over(ResponseWriter& w);

}  // namespace vd::http
