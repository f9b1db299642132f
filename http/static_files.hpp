// The content server, shared by the embedded assets, single-file downloads and share links.
//
// serve_content answers a request for one piece of content (an open file, or bytes in memory with a
// fixed modification time): content type by extension else by sniffing, Last-Modified, the
// conditional requests If-Modified-Since (304), If-Unmodified-Since (412), If-Match/If-None-Match
// (no entity tags are sent, so only "*" can match) and If-Range, byte ranges (one: 206 with
// Content-Range; several: 206 multipart/byteranges; none satisfiable: 416), HEAD without a body.
// The bytes are streamed in fixed-size chunks.
//
// serve_files answers a request path from a tree of files (a directory on disk, or files in
// memory): a directory path without its "/" and a file path with one are redirected,
// ".../index.html" is redirected to its directory, a directory answers with its index.html or else
// a list of its entries, and a missing file with 404 "404 page not found".
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/content_type.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace vd::http {

// Random-access content of a known size.
class Content {
 public:
  virtual ~Content() = default;
  virtual std::uint64_t size() const = 0;
  // Reads up to out.size() bytes at `offset`; 0 at the end.
  virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<char> out) = 0;
};

// An open file; the descriptor is closed with the object.
class FileContent : public Content {
 public:
  static Result<std::unique_ptr<FileContent>> open(const std::string& path);
  // Takes ownership of `fd`.
  FileContent(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileContent() override;
  FileContent(const FileContent&) = delete;
  FileContent& operator=(const FileContent&) = delete;

  std::uint64_t size() const override { return size_; }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<char> out) override;
  // For fstat and the like; stays owned by the object.
  int fd() const { return fd_; }

 private:
  int fd_;
  std::uint64_t size_;
};

// Bytes that outlive the object (embedded assets).
class MemoryContent : public Content {
 public:
  explicit MemoryContent(std::string_view data) : data_(data) {}
  std::uint64_t size() const override { return data_.size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<char> out) override;

 private:
  std::string_view data_;
};

struct ContentOptions {
  TypeByExtension type_by_extension = default_type_by_extension;
  SniffContentType sniff = sniff_content_type;
};

// Answers `r` with `content`, named `name` (for its type) and modified at `mod_time` (the zero time
// or the Unix epoch mean unknown). A Content-Type set on `w` beforehand is kept.
void serve_content(ResponseWriter& w, const Request& r, std::string_view name, const Time& mod_time,
                   Content& content, const ContentOptions& options = {});

struct TreeEntry {
  std::string name;  // base name
  bool is_dir = false;
  std::uint64_t size = 0;
  Time mod_time;
};

// A tree of files addressed by cleaned absolute slash paths ("/", "/static/app.js").
class FileTree {
 public:
  virtual ~FileTree() = default;
  virtual Result<TreeEntry> stat(std::string_view path) = 0;
  virtual Result<std::unique_ptr<Content>> open(std::string_view path) = 0;
  // The entries of a directory, in any order.
  virtual Result<std::vector<TreeEntry>> list(std::string_view path) = 0;
};

// A directory of the disk; symbolic links are followed.
class DiskTree : public FileTree {
 public:
  explicit DiskTree(std::string root) : root_(std::move(root)) {}
  Result<TreeEntry> stat(std::string_view path) override;
  Result<std::unique_ptr<Content>> open(std::string_view path) override;
  Result<std::vector<TreeEntry>> list(std::string_view path) override;

 private:
  std::string real_path(std::string_view path) const;
  std::string root_;
};

// Files held in memory (the embedded web client), all with one modification time; directories
// exist wherever a file path passes through them.
class MemoryTree : public FileTree {
 public:
  // Paths with or without their leading "/"; the bytes must outlive the tree.
  MemoryTree(std::vector<std::pair<std::string, std::string_view>> files, Time mod_time);
  Result<TreeEntry> stat(std::string_view path) override;
  Result<std::unique_ptr<Content>> open(std::string_view path) override;
  Result<std::vector<TreeEntry>> list(std::string_view path) override;

 private:
  std::vector<std::pair<std::string, std::string_view>> files_;  // sorted by path
  Time mod_time_;
};

// Answers `r` from `tree` by the request path.
void serve_files(ResponseWriter& w, Request& r, FileTree& tree, const ContentOptions& options = {});

}  // namespace vd::http
