/*
 * Implements the database admin commands: dumping every bucket and pair as text lines, loading
 * such lines into a fresh file, and running the consistency check. dump walks the root bucket
 * depth first through dump_bucket, writing each bucket's line before its contents and buffering
 * the output in Out. load relies on that order, because a line's parent path must name a bucket an
 * earlier line created. Names and values travel as hex, written by append_hex and read back by
 * decode_hex. run picks the command, opens the file and returns exit status 2 for usage, 1 for
 * failures and 0 for success.
 */
#include "tools/kv/kv_tool.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>

namespace vd::kvtool {

namespace {

const char kHex[] = "0123456789abcdef";

// Grows out once, then writes two digits per byte, high nibble first, so byte 0x3c becomes 3c.
void append_hex(std::string& out, std::string_view bytes) {
  size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  for (unsigned char c : bytes) {
    out[at++] = kHex[c >> 4];
    out[at++] = kHex[c & 15];
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Odd lengths and any non-hex digit fail, while upper-case digits are accepted. On failure, out
// holds a partly decoded value.
bool decode_hex(std::string_view hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  out->resize(hex.size() / 2);
  for (size_t i = 0; i < out->size(); ++i) {
    int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*out)[i] = static_cast<char>(hi << 4 | lo);
  }
  return true;
}

// Turns a bad input line into an invalid_argument error carrying the given text.
Error usage_error(std::string text) {
  return Error(std::make_error_code(std::errc::invalid_argument), std::move(text));
}

// Buffered output: one fwrite per large chunk.
class Out {
 public:
  explicit Out(std::FILE* f) : f_(f) { buf_.reserve(kChunk * 2); }
  std::string& buf() { return buf_; }
  // Writes only once kChunk (64 KiB) has gathered, so most dumped lines cost no write call.
  Error maybe_flush() { return buf_.size() >= kChunk ? flush() : Error(); }
  Error flush() {
    if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size()) {
      // fwrite need not set errno, so EIO is used when errno is zero.
      return os_error(errno ? errno : EIO, "write", "");
    }
    // The buffer is cleared only after a full write; if the write fails, its contents stay.
    buf_.clear();
    return {};
  }

 private:
  static constexpr size_t kChunk = 1 << 16;
  std::FILE* f_;
  std::string buf_;
};

// Writes one line per item of bucket under prefix, recursing into nested buckets, and returns the
// first error it meets.
Error dump_bucket(kv::Bucket bucket, const std::string& prefix, Out& out, int depth) {
  // A damaged file can make buckets refer to each other in a cycle.
  if (depth > 2000) {
    return Error(make_error_code(kv::Errc::corrupted), "buckets nested too deeply at " + prefix);
  }
  kv::Cursor c = bucket.cursor();
  std::string path;
  for (kv::Item item = c.first(); item; item = c.next()) {
    // Each path is the parent's path, a dot and the key's hex, so key 02 inside bucket 01 gives
    // 01.02; top-level paths have no leading dot.
    path = prefix;
    if (!path.empty()) path += '.';
    append_hex(path, item.key);
    std::string& buf = out.buf();
    if (item.is_bucket) {
      auto nested = bucket.bucket(item.key);
      if (!nested) return nested.error();
      // A bucket item whose bucket cannot be opened means the file is inconsistent.
      if (!*nested) return Error(make_error_code(kv::Errc::corrupted), "bucket " + path + " vanished");
      auto seq = nested->sequence();
      if (!seq) return seq.error();
      buf += "b ";
      buf += path;
      buf += ' ';
      buf += std::to_string(*seq);
      buf += '\n';
      if (Error e = out.maybe_flush()) return e;
      // The bucket line is written before the recursion, so load finds the parent before its
      // contents.
      if (Error e = dump_bucket(*nested, path, out, depth + 1)) return e;
    } else {
      buf += "k ";
      buf += path;
      buf += ' ';
      // An empty value would leave nothing after the last space, so it is written as a dash.
      if (item.value.empty()) {
        buf += '-';
      } else {
        append_hex(buf, item.value);
      }
      buf += '\n';
      if (Error e = out.maybe_flush()) return e;
    }
  }
  // The loop ends on a null item, either at the end or on a failure, and c.error() reports which.
  return c.error();
}

// lstat counts a symbolic link as existing even when it points nowhere, so load does not write
// through such a link.
bool file_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Error dump(kv::Tx& tx, std::FILE* out) {
  Out o(out);
  if (Error e = dump_bucket(tx.root(), "", o, 0)) return e;
  if (Error e = o.flush()) return e;
  // Data handed to fwrite may still sit in the stdio buffer; fflush surfaces write errors before
  // success is reported.
  if (std::fflush(out) != 0) return os_error(errno ? errno : EIO, "write", "");
  return {};
}

// Stops at the first bad line; every earlier line has already been applied in tx.
Error load(kv::Tx& tx, std::FILE* in) {
  // std::less<> lets find take the string_view parent path without building a string.
  std::map<std::string, kv::Bucket, std::less<>> buckets;  // by hex path
  char* line = nullptr;
  size_t cap = 0;
  ssize_t len;
  size_t number = 0;
  Error err;
  std::string name, value;
  while ((len = ::getline(&line, &cap, in)) >= 0) {
    ++number;
    std::string_view text(line, static_cast<size_t>(len));
    // Both LF and CRLF endings are stripped, and blank lines are skipped.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.empty()) continue;
    auto bad = [&](const std::string& why) {
      return usage_error("line " + std::to_string(number) + ": " + why);
    };
    size_t s1 = text.find(' ');
    size_t s2 = s1 == std::string_view::npos ? s1 : text.find(' ', s1 + 1);
    // A valid line has exactly two spaces, the first right after the one-letter kind, so k 01.02 -
    // splits into kind k, path 01.02 and value -.
    if (s1 != 1 || s2 == std::string_view::npos || text.find(' ', s2 + 1) != std::string_view::npos) {
      err = bad("expected \"b <path> <sequence>\" or \"k <path> <value>\"");
      break;
    }
    char kind = text[0];
    std::string_view path = text.substr(2, s2 - 2);
    std::string_view last = text.substr(s2 + 1);
    // The last dot splits the path: the part before it names the parent bucket, and the part after
    // it is this item's hex name.
    size_t dot = path.rfind('.');
    std::string_view parent_path = dot == std::string_view::npos ? std::string_view() : path.substr(0, dot);
    std::string_view leaf = dot == std::string_view::npos ? path : path.substr(dot + 1);
    if (leaf.empty() || !decode_hex(leaf, &name)) {
      err = bad("invalid path");
      break;
    }
    // A path without a dot places the item in the root bucket.
    kv::Bucket parent = tx.root();
    if (!parent_path.empty()) {
      auto it = buckets.find(parent_path);
      if (it == buckets.end()) {
        err = bad("bucket " + std::string(parent_path) + " not loaded before its contents");
        break;
      }
      parent = it->second;
    }
    if (kind == 'b') {
      char* end = nullptr;
      std::string seq_text(last);
      errno = 0;
      // strtoull accepts a leading minus and wraps the value, so the dash is refused explicitly.
      // end must reach the end of the string, and errno catches overflow.
      unsigned long long seq = std::strtoull(seq_text.c_str(), &end, 10);
      if (seq_text.empty() || *end != '\0' || errno != 0 || seq_text[0] == '-') {
        err = bad("invalid sequence");
        break;
      }
      auto created = parent.create_bucket(name);
      if (!created) {
        err = created.error().wrap("line " + std::to_string(number));
        break;
      }
      // A zero sequence leaves the new bucket as created; only nonzero values are set.
      if (seq != 0) {
        if (Error e = created->set_sequence(seq)) {
          err = e.wrap("line " + std::to_string(number));
          break;
        }
      }
      // Registering the path lets later lines place items inside this bucket.
      buckets.emplace(std::string(path), *created);
    } else if (kind == 'k') {
      value.clear();
      // A lone dash stands for the empty value that dump writes.
      if (last != "-" && !decode_hex(last, &value)) {
        err = bad("invalid value");
        break;
      }
      if (Error e = parent.put(name, value)) {
        err = e.wrap("line " + std::to_string(number));
        break;
      }
    } else {
      err = bad("unknown line kind");
      break;
    }
  }
  std::free(line);
  // getline returns -1 both at end of file and on a read error, and ferror tells them apart. An
  // error from an earlier line takes precedence.
  if (!err && std::ferror(in)) err = os_error(EIO, "read", "standard input");
  return err;
}

// Returns exit status 2 for a bad command line, 1 for any failure or found problem, and 0 on
// success.
int run(const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* errf) {
  auto complain = [&](const std::string& text) {
    std::fprintf(errf, "veldrun-kv: %s\n", text.c_str());
    return 1;
  };
  if (args.size() != 2 || (args[0] != "dump" && args[0] != "check" && args[0] != "load")) {
    std::fprintf(errf, "usage: veldrun-kv dump FILE | check FILE | load FILE < DUMP\n");
    return 2;
  }
  const std::string& command = args[0];
  const std::string& path = args[1];

  if (command == "load") {
    // load only ever creates a new file, so an existing path, even a dangling link, is refused
    // before opening.
    if (file_exists(path)) return complain(path + ": file exists; refusing to overwrite it");
    auto db = kv::DB::open(path);
    if (!db) return complain(db.error().text());
    Error e = (*db)->update([&](kv::Tx& tx) { return load(tx, in); });
    // A failed close counts as a failure too, so the file is removed in that case as well.
    if (!e) e = (*db)->close();
    if (e) {
      // The database handle is released before unlink removes the partial file.
      db->reset();
      ::unlink(path.c_str());
      return complain(e.text());
    }
    return 0;
  }

  // dump and check never create a file.
  if (!file_exists(path)) return complain(os_error(ENOENT, "open", path).text());
  auto db = kv::DB::open(path);
  if (!db) return complain(db.error().text());
  // begin(false) opens a read-only transaction, since dump and check only read.
  auto tx = (*db)->begin(false);
  if (!tx) return complain(tx.error().text());
  if (command == "dump") {
    if (Error e = dump(*tx, out)) return complain(e.text());
    return 0;
  }
  // Problems go to the output stream, not the error stream, so they are captured together with the
  // ok line.
  std::vector<std::string> problems = kv::check(*tx);
  for (const std::string& p : problems) std::fprintf(out, "%s\n", p.c_str());
  if (!problems.empty()) return 1;
  std::fprintf(out, "ok\n");
  return 0;
}

}  // namespace vd::kvtool
