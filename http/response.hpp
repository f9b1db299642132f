// The response side of a handler, shaped like a Go-style response writer: header() to prepare the
// header fields, write_header(status) once, write(bytes) any number of times. The server streams
// what is written: with the handler's Content-Length when it set one, else chunked (or, for a short
// response that ends before the first buffer fills, with a Content-Length of its own).
//
// ResponseRecorder keeps everything in memory, for tests of handlers.
#pragma once

#include <string>
#include <string_view>

#include "http/headers.hpp"
#include "util/error.hpp"

namespace vd::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The fields to send; changes after write_header (or the first write) have no effect.
  virtual Headers& header() = 0;
  // Fixes the status. Only the first call counts; write() without it means 200.
  virtual void write_header(int status) = 0;
  // Appends body bytes. Fails when the connection is gone, when the status or the method allows
  // no body, or when more bytes than the declared Content-Length are written.
  virtual Error write(std::string_view bytes) = 0;
  // Sends what is buffered so far to the client.
  virtual Error flush() = 0;
  // True once the status is fixed (by write_header or write).
  virtual bool written() const = 0;
  // The status fixed so far, 0 before.
  virtual int status() const = 0;
};

class ResponseRecorder : public ResponseWriter {
 public:
  Headers& header() override { return headers_; }
  void write_header(int status) override {
    if (status_ != 0) return;
    status_ = status;
    sent_headers_ = headers_;
  }
  Error write(std::string_view bytes) override {
    if (status_ == 0) write_header(200);
    body_.append(bytes);
    return {};
  }
  Error flush() override { return {}; }
  bool written() const override { return status_ != 0; }
  int status() const override { return status_; }

  // The fields as they were when the status was fixed (the live ones before that).
  const Headers& sent_headers() const { return status_ != 0 ? sent_headers_ : headers_; }
  const std::string& body() const { return body_; }

 private:
  Headers headers_;
  Headers sent_headers_;
  int status_ = 0;
  std::string body_;
};

}  // namespace vd::http
